#include "KRServer.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "KRAudio.h"
#include "KRCodec.h"
#include "KRProtocol.h"

namespace {

bool NamesOpus(const QString& Command) {
  const auto name = KRProtocol::ReadField(Command, u"C");
  return name && IsOpusCodec(StringToCodec(*name));
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TKRServer::TKRServer() {
  FServerSocket.OnActive = [this](bool Active) { DoNetworkActive(Active); };
  FServerSocket.OnAudioStream = [this](void* Buffer, uint32_t Size) {
    DoNetworkAudioStream(Buffer, Size);
  };
  FServerSocket.OnConnectedUsers = [this](int Count, const QString& Text) {
    DoNetworkConnectedUsers(Count, Text);
  };
  FServerSocket.OnCodecRequest = [this](const QString& Command, bool& ValidLogin, QString& User,
                                        QString& CodecMessage) {
    DoNetworkCodecRequest(Command, ValidLogin, User, CodecMessage);
  };
  FServerSocket.OnException = [this](const QString& Message) { DoNetworkException(Message); };
  FServerSocket.OnLoginRequest = [this](const QString& Command, bool& ValidLogin, QString& User,
                                        QString& CodecMessage) {
    DoNetworkLoginRequest(Command, ValidLogin, User, CodecMessage);
  };
  FServerSocket.OnPTT = [this](bool Active) { DoNetworkPTT(Active); };
  FServerSocket.OnKeyingEnded = [this](const QString& Text) {
    Raise(OnKeyingReport, TReport{KeyingSource, Text, TSeverity::Warning});
  };
  // The password is checked on a worker; the credentials are locked and live longer than the
  // transport.
  FServerSocket.SetLoginCheck([this](const QString& Command, QString& User) {
    return FAuthentication.CheckLogin(Command, User);
  });

  FTrafficTimer.setInterval(TrafficIntervalMs);
  QObject::connect(&FTrafficTimer, &QTimer::timeout, [this] { DoTrafficTimer(); });
  FCodecHoldTimer.setSingleShot(true);
  QObject::connect(&FCodecHoldTimer, &QTimer::timeout, [this] { DoCodecHoldTimer(); });
  FClock = SteadyMs;
}

void TKRServer::SetClock(TClock Clock) {
  FClock = Clock ? std::move(Clock) : TClock(SteadyMs);
}

TKRServer::~TKRServer() {
  FTrafficTimer.stop();
  FCodecHoldTimer.stop();
  // The transport goes before the audio references do; keep it from calling back into a
  // half-destroyed engine while it closes its connections.
  FServerSocket.OnActive = nullptr;
  FServerSocket.OnAudioStream = nullptr;
  FServerSocket.OnConnectedUsers = nullptr;
  FServerSocket.OnCodecRequest = nullptr;
  FServerSocket.OnException = nullptr;
  FServerSocket.OnLoginRequest = nullptr;
  FServerSocket.OnPTT = nullptr;
  FServerSocket.OnKeyingEnded = nullptr;
  if (FAudioInput) {
    FAudioInput->OnAudioData = nullptr;
    FAudioInput->OnException = nullptr;
  }
}

void TKRServer::SetAudioInput(TKRAudio* Value) {
  FAudioInput = Value;
  if (!FAudioInput)
    return;
  FAudioInput->OnAudioData = [this](void* Buffer, uint32_t Size) {
    DoAudioInputData(Buffer, Size);
  };
  FAudioInput->OnException = [this](const QString& Message) { DoAudioInputException(Message); };
}

void TKRServer::SetActive(bool Value) {
  try {
    if (!FServerSocket.GetActive()) {
      FServerSocket.SetPort(AudioPort);
      FServerSocket.SetTlsEnabled(TlsPort != 0);
      FServerSocket.SetTlsPort(TlsPort);
      FServerSocket.SetPlainEnabled(!PlainPortOff);
    }
    // A failed start is reported by the transport itself (exception text, then inactive).
    FServerSocket.SetActive(Value);
    if (!Value) {
      FAudioInput->Close();
      FAudioOutput->Close();
      FBytesReceived = 0;
      FBytesTransmitted = 0;
      DoTrafficTimer();
    }
    FActive = Value;
    if (OnNetworkTraffic) {
      if (Value)
        FTrafficTimer.start();
      else
        FTrafficTimer.stop();
    }
  } catch (const std::exception& e) {
    FActive = false;
    Raise(OnException, QString::fromUtf8(e.what()));
  }
}

void TKRServer::Shutdown() {
  try {
    FServerSocket.Shutdown();
    FAudioInput->Close();
    FAudioOutput->Close();
  } catch (const std::exception& e) {
    Raise(OnException, QString::fromUtf8(e.what()));
  }
}

void TKRServer::SetAudioActive(bool Value) {
  if (Value == FAudioActive)
    return;
  FAudioActive = Value;
  Raise(OnAudioActive, Value);
}

void TKRServer::OpenCapture() {
  // The capture component reports a failed open through OnException and stays inactive;
  // AudioActive tells what the device actually does.
  try {
    FAudioInput->Open();
    SetAudioActive(FAudioInput->GetActive());
  } catch (const std::exception& e) {
    SetAudioActive(false);
    Raise(OnException, QString::fromUtf8(e.what()));
  }
}

void TKRServer::DoAudioInputData(void* Buffer, uint32_t Size) {
  if (!Buffer || Size == 0)
    return;
  if (BroadcastAudioOnTX || !FTransmitting) {
    FollowCaptureFormat(Size);
    // The buffer is lent for this call; the transport copies it once into the frame that
    // every connection shares, so no copy of ours is needed.
    FServerSocket.Broadcast(Buffer, Size);
    FBytesTransmitted += Size;
    TransmitLevel.Add(FAudioInput->GetCodec(), Buffer, Size);
  }
  // Capture runs whenever someone listens, so its buffers also tell when a return to Opus
  // has come due; the switch itself waits until this buffer's notification is over.
  if (FOpusWaitSince && FClock() >= OpusReturnDue())
    FCodecHoldTimer.start(0);
}

// The transport bounds each client's backlog by time and needs the stream's byte rate for it.
// A reopened capture device (a codec request here, a new buffer length from the settings
// window) shows in the buffers' size or the codec's current rate or length; only then is the
// rate worked out again. The format is read from the codec's pending values, which a reopen
// has just made the device's own (settings changed later without a reopen leave the shape,
// and so the rate, alone), and from a copy, as reading it also stores it in the codec.
void TKRServer::FollowCaptureFormat(uint32_t BufferSize) {
  const TKRCodec& Codec = FAudioInput->GetCodec();
  const TCaptureShape Shape{BufferSize, Codec.GetSamplesPerSec(), Codec.GetBufferLength()};
  if (Shape == FCaptureShape)
    return;
  FCaptureShape = Shape;
  TKRCodec Format = Codec;
  FServerSocket.SetAudioByteRate(Format.GetACMWaveFormat().wfx.nAvgBytesPerSec);
}

void TKRServer::DoAudioInputException(const QString& Message) {
  Raise(OnException, Message);
}

void TKRServer::DoNetworkActive(bool Active) {
  Raise(OnServerActive, Active);
}

void TKRServer::DoNetworkAudioStream(void* Buffer, uint32_t Size) {
  FollowOpusTalker();
  // A frame the device cannot take is lost and not counted.
  if (!OpenPlayback())
    return;
  // Another voice is another encoder, with a packet length of its own.
  if (const TClientInfo* Sender = FServerSocket.GetCommandSender(); Sender != FTalker) {
    FTalker = Sender;
    FAudioOutput->KRWaveOut->NewStream();
  }
  FAudioOutput->SetLinkLateness(FServerSocket.AudioResendLatenessMs());
  FAudioOutput->Play(Buffer, Size);
  FBytesReceived += Size;
  ReceiveLevel.Add(FAudioOutput->GetCodec(), Buffer, Size);
}

// The component turns active only when the device's open notification arrives; the device
// itself takes blocks from a successful open on. A device that would not open is not asked
// again at every frame (a hundred a second while a client transmits): once per retry
// interval, and only its first failure and its recovery are told.
bool TKRServer::OpenPlayback() {
  const TKRWaveOut* Device = FAudioOutput->KRWaveOut.get();
  if (!FAudioOutput->GetActive() && !(Device && Device->GetActive())) {
    if (FPlaybackFailed && FPlaybackTried.isValid() && !FPlaybackTried.hasExpired(PlaybackRetryMs))
      return false;
    FPlaybackTried.start();
    FPlaybackError.clear();
    // The component hands its device's complaint to its handler, which is ours.
    const TErrorMessageEvent Shown = FAudioOutput->OnErrorMessage;
    FAudioOutput->OnErrorMessage = [this](const QString& Text, const QString&) {
      FPlaybackError = Text;
    };
    FAudioOutput->Open();
    FAudioOutput->OnErrorMessage = Shown;
    Device = FAudioOutput->KRWaveOut.get();
  }
  const bool Open = Device && Device->GetActive();
  if (Open == !FPlaybackFailed)
    return Open;
  FPlaybackFailed = !Open;
  if (FPlaybackFailed) {
    const QString Text = FPlaybackError.isEmpty()
                             ? QStringLiteral("Cannot open Audio Output Device!")
                             : FPlaybackError;
    Raise(OnPlaybackReport, TReport{PlaybackSource, Text, TSeverity::Error});
  } else {
    Raise(
        OnPlaybackReport,
        TReport{PlaybackSource, QStringLiteral("Audio Output Device open again"), TSeverity::Info});
  }
  return Open;
}

// A client that does not speak Opus is played as PCM8; the device reopens when the kind of
// client talking changes (at its next frame: the one that finds the device closing is lost).
void TKRServer::FollowOpusTalker() {
  TKRCodec& Codec = FAudioOutput->GetCodec();
  const TClientInfo* Sender = FServerSocket.GetCommandSender();
  const bool Allowed = Sender && Sender->SpeaksOpus;
  if (!IsOpusCodec(Codec.GetCodec()) || Allowed == Codec.GetOpusAllowed())
    return;
  try {
    FAudioOutput->Close();
  } catch (const std::exception& e) {
    Raise(OnException, QString::fromUtf8(e.what()));
  }
  Codec.SetOpusAllowed(Allowed);
}

bool TKRServer::FollowOpusListeners(const TClientInfo* Newcomer) {
  bool Allowed = !Newcomer || Newcomer->SpeaksOpus;
  for (const auto& Info : FServerSocket.GetClientInfos())
    if (Info->IsAuthenticated && !Info->SpeaksOpus)
      Allowed = false;
  TKRCodec& Codec = FAudioInput->GetCodec();
  if (!Allowed || Codec.GetOpusAllowed())
    StopOpusWait();
  if (Allowed == Codec.GetOpusAllowed())
    return false;
  const bool Changes = IsOpusCodec(Codec.GetCodec());
  const int64_t Now = FClock();
  // Away from Opus at once (the newcomer understands nothing else); back only when the
  // hold-off has passed, as every listener can play PCM8 meanwhile.
  if (Allowed && Changes) {
    if (!FOpusWaitSince)
      FOpusWaitSince = Now;
    const int64_t Due = OpusReturnDue();
    if (Now < Due) {
      FCodecHoldTimer.start(static_cast<int>(std::min<int64_t>(Due - Now, INT32_MAX)));
      return false;
    }
    StopOpusWait();
  }
  const bool WasOpen = FAudioInput->GetActive();
  if (Changes && WasOpen)
    FAudioInput->Close();
  Codec.SetOpusAllowed(Allowed);
  if (!Changes)
    return false;
  FCodecSwitchedAt = Now;
  if (WasOpen)
    OpenCapture();
  for (const auto& Info : FServerSocket.GetClientInfos())
    if (Info->IsAuthenticated && Info.get() != Newcomer)
      FServerSocket.SendCommandTo(Info.get(), CodecAnswer(Info.get()));
  return true;
}

int64_t TKRServer::OpusReturnDue() const {
  return std::max(FOpusWaitSince.value_or(0), FCodecSwitchedAt) + CodecHoldOffMs;
}

void TKRServer::StopOpusWait() {
  FOpusWaitSince.reset();
  FCodecHoldTimer.stop();
}

void TKRServer::DoCodecHoldTimer() {
  if (FServerSocket.GetConnectedUsersCount() > 0 && FollowOpusListeners(nullptr))
    Raise(OnCodecChange, static_cast<void*>(this));
}

// Only a client that named Opus learns that this server speaks it.
QString TKRServer::CodecAnswer(const TClientInfo* Client) const {
  const QString Answer = FAudioInput->GetCodec().GetCodecMessage();
  if (!Client || !Client->SpeaksOpus)
    return Answer;
  return Answer.trimmed() + KRProtocol::OpusSpokenField();
}

void TKRServer::DoNetworkConnectedUsers(int Count, const QString& Text) {
  if (Count == 0) {
    FAudioInput->Close();
    SetAudioActive(false);
    StopOpusWait();  // the next first login settles the codec afresh
  } else if (FollowOpusListeners(nullptr)) {
    Raise(OnCodecChange, static_cast<void*>(this));
  }
  Raise(OnConnectedUsers, Count, Text);
}

void TKRServer::DoNetworkLoginRequest(const QString& Command, bool& ValidLogin, QString& /*User*/,
                                      QString& CodecMessage) {
  // The transport has checked the name and password already (off the event loop).
  if (!ValidLogin) {
    CodecMessage.clear();
    return;
  }
  TKRCodec& Codec = FAudioInput->GetCodec();
  TClientInfo* Sender = FServerSocket.GetCommandSender();
  if (Sender && NamesOpus(Command))
    Sender->SpeaksOpus = true;
  // The transport counts the new user only after this returns: 0 means the first user.
  if (FServerSocket.GetConnectedUsersCount() == 0) {
    StopOpusWait();
    Codec.CodecRequest(Command, true);
    Codec.SetOpusAllowed(Sender && Sender->SpeaksOpus);
    OpenCapture();
    Raise(OnCodecChange, static_cast<void*>(this));
  } else if (FollowOpusListeners(Sender)) {
    Raise(OnCodecChange, static_cast<void*>(this));
  }
  CodecMessage = CodecAnswer(Sender);
}

void TKRServer::DoNetworkCodecRequest(const QString& Command, bool& /*ValidLogin*/,
                                      QString& /*User*/, QString& CodecMessage) {
  // With several users the format is shared, so nobody may change it.
  if (FServerSocket.GetConnectedUsersCount() != 1) {
    CodecMessage.clear();
    return;
  }
  try {
    FAudioInput->Close();
    FAudioOutput->Close();
  } catch (const std::exception& e) {
    Raise(OnException, QString::fromUtf8(e.what()));
  }
  TKRCodec& Codec = FAudioInput->GetCodec();
  TClientInfo* Sender = FServerSocket.GetCommandSender();
  if (Sender && NamesOpus(Command))
    Sender->SpeaksOpus = true;
  StopOpusWait();
  Codec.CodecRequest(Command, true);
  Codec.SetOpusAllowed(Sender && Sender->SpeaksOpus);
  OpenCapture();
  Raise(OnCodecChange, static_cast<void*>(this));
  CodecMessage = CodecAnswer(Sender);
}

void TKRServer::DoNetworkException(const QString& Message) {
  Raise(OnNetworkException, Message);
}

void TKRServer::DoNetworkPTT(bool Active) {
  Raise(OnPTT, Active);
  FTransmitting = Active;
  // A key starts a transmission: the keyer's encoder may have been set anew since its last.
  if (Active)
    FTalker = nullptr;
}

void TKRServer::DoTrafficTimer() {
  if (OnNetworkTraffic)
    OnNetworkTraffic(FormatRate(FBytesReceived), FormatRate(FBytesTransmitted));
  FBytesReceived = 0;
  FBytesTransmitted = 0;
  ReportDrops();
}

// A flood drops thousands of frames a second: the owner learns that it happens and how much,
// in a line now and then, not a line per frame.
void TKRServer::ReportDrops() {
  const int64_t Now = FClock();
  const auto Report = [&](TDropReport& Last, uint64_t Count, const QString& Text) {
    if (Count <= Last.Count || (Last.At && Now - *Last.At < DropReportMs))
      return;
    Raise(OnPlaybackReport,
          TReport{PlaybackSource, Text.arg(Count - Last.Count), TSeverity::Warning});
    Last = {Count, Now};
  };
  Report(FOffFloorReport, FServerSocket.GetSessions().GetDroppedAudio(),
         QStringLiteral("%1 audio frames not played: their users did not have the transmitter"));
  if (const TKRWaveOut* Device = FAudioOutput ? FAudioOutput->KRWaveOut.get() : nullptr)
    Report(FUnfitReport, Device->GetDroppedBlocks() + Device->GetMisfitBlocks(),
           QStringLiteral("%1 audio frames not played: beyond what the playback buffer holds, "
                          "or Opus packets of another length than their stream's"));
}
