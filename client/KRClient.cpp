#include "KRClient.h"

#include <cmath>
#include <cstring>

#include "KRAudio.h"
#include "KRCodec.h"
#include "KRProtocol.h"

TKRClient::TKRClient() {
  FElapsedTime.start();
  InitializeAudioVolume();
  KRClientNetwork.Host = FHost;
  KRClientNetwork.AudioPort = FAudioPort;
  KRClientNetwork.OnAudioStream = [this](void* Buffer, uint32_t Size) {
    DoNetworkAudioStream(Buffer, Size);
  };
  KRClientNetwork.OnConnectCommand = [this](TKRClientNetwork* Sender, QString& Command) {
    DoNetworkConnectCommand(Sender, Command);
  };
  KRClientNetwork.OnConnectionStatus = [this](TConnectionStatus Value, const QString& Text) {
    DoNetworkConnectionStatus(Value, Text);
  };
  KRClientNetwork.OnLoginRequest = [this](const QString& Command, bool& ValidLogin, QString& User,
                                          QString& CodecMessage) {
    DoNetworkCodecRequest(Command, ValidLogin, User, CodecMessage);
  };
  TrafficTimer.setInterval(TrafficIntervalMs);
  QObject::connect(&TrafficTimer, &QTimer::timeout, &FContext, [this] { DoTrafficTimer(); });
}

TKRClient::~TKRClient() {
  TrafficTimer.stop();
  // The transport may still report a last status while it goes; nobody is listening then.
  KRClientNetwork.OnAudioStream = nullptr;
  KRClientNetwork.OnConnectCommand = nullptr;
  KRClientNetwork.OnConnectionStatus = nullptr;
  KRClientNetwork.OnLoginRequest = nullptr;
  if (FAudioInput)
    FAudioInput->OnAudioData = nullptr;
}

void TKRClient::InitializeAudioVolume() {
  const uint32_t count = AudioVolume.GetAudioDeviceCount();
  if (!AudioVolume.GetReady() || count == 0)
    return;
  AudioVolume.SelectAudioDevice(AudioVolume.GetWindowXPMode() ? 0 : count - 1);
}

// ---------------------------------------------------------------------------------------------
// Properties

void TKRClient::SetAudioInput(TKRAudio* Value) {
  if (FAudioInput && FAudioInput != Value)
    FAudioInput->OnAudioData = nullptr;
  FAudioInput = Value;
  if (FAudioInput)
    FAudioInput->OnAudioData = [this](void* Buffer, uint32_t Size) {
      DoAudioInputData(Buffer, Size);
    };
}

void TKRClient::SetAudioPort(uint16_t Value) {
  if (Value > MaxAudioPort)
    Value = MaxAudioPort;
  FAudioPort = Value;
}

void TKRClient::SetHost(const QString& Value) {
  FHost = Value.isEmpty() ? QStringLiteral("localhost") : Value;
}

void TKRClient::SetChannelLeft(bool Value) {
  if (!FAudioOutput)
    return;
  if (FAudioOutput->GetCodec().GetChannels() == 1)
    FChannelLeft = true;
  else
    FChannelLeft = Value || !FChannelRight;
  Raise(OnChannelChange, static_cast<void*>(this));
}

void TKRClient::SetChannelRight(bool Value) {
  if (!FAudioOutput)
    return;
  if (FAudioOutput->GetCodec().GetChannels() == 1)
    FChannelRight = true;
  else
    FChannelRight = Value || !FChannelLeft;
  Raise(OnChannelChange, static_cast<void*>(this));
}

QString TKRClient::ConnectionStatusText(TConnectionStatus Value) {
  // The transport knows every status it reports; only the engine says parameters are invalid.
  if (Value == TConnectionStatus::cInvalid)
    return QStringLiteral("invalid connection parameters");
  return TKRClientNetwork::ConnectionStatusText(Value);
}

void TKRClient::SetConnectionStatus(TConnectionStatus Value) {
  FConnectionStatus = Value;
  Raise(OnConnectionStatus, Value, ConnectionStatusText(Value));
}

void TKRClient::SetTransmit(bool Value) {
  if (Value == FTransmit)
    return;
  try {
    if (!KRClientNetwork.GetConnected())
      Value = false;
    if (FAudioInput && FAudioInput->GetEnabled()) {
      FAudioInput->SetActive(Value);
      // A capture device that would not open sends nothing: that is not transmitting.
      FTransmit = Value && FAudioInput->GetActive();
    } else {
      FTransmit = false;
    }
    // The radio follows what is really sent; a key request without audio behind it would
    // leave the radio keyed with no later release to undo it.
    if (UsePTT)
      KRClientNetwork.SendCommand(KRProtocol::PTTCommand(FTransmit));
  } catch (...) {
    FTransmit = false;
    Raise(OnException, CurrentExceptionText());
  }
  KRClientNetwork.SetKeyed(FTransmit);
  Raise(OnTransmitting, FTransmit);
}

void TKRClient::SetTransmitEnabled(bool Value) {
  if (Value == FTransmitEnabled)
    return;
  FTransmitEnabled = Value;
  if (!Value)
    SetTransmit(false);
  Raise(OnTransmitting, FTransmit);
}

// ---------------------------------------------------------------------------------------------
// Operations

void TKRClient::Connect() {
  if (KRClientNetwork.GetConnectionStatus() == TConnectionStatus::cConnected)
    return;
  KRClientNetwork.Host = FHost;
  KRClientNetwork.AudioPort = FAudioPort;
  KRClientNetwork.Secure = Secure;
  KRClientNetwork.PinnedFingerprint = TlsFingerprint;
  KRClientNetwork.UseUdp = UseUdp;
  // Until this server says it speaks Opus, an Opus microphone setting sends PCM8: an
  // existing server would play Opus packets into the radio as noise.
  if (FAudioInput)
    FAudioInput->GetCodec().SetOpusAllowed(false);
  try {
    KRClientNetwork.Connect();
    TrafficTimer.start();
  } catch (...) {
    TrafficTimer.stop();
    Raise(OnException, CurrentExceptionText());
  }
}

void TKRClient::Disconnect() {
  SetTransmit(false);
  KRClientNetwork.Disconnect();
  ++FPlaybackGeneration;
  FLastCodecAnswer.clear();
  if (FAudioInput)
    FAudioInput->Close();
  if (FAudioOutput)
    FAudioOutput->Close();
  FBytesReceived = 0;
  FBytesTransmitted = 0;
  TrafficTimer.stop();
  DoTrafficTimer();
}

void TKRClient::CodecRequest() {
  if (FAudioOutput)
    KRClientNetwork.SendCommand(FAudioOutput->GetCodec().GetNewCodecMessage());
}

QString TKRClient::LoginCommand() const {
  if (!FAudioOutput)
    return QString();
  const TKRCodec& codec = FAudioOutput->GetCodec();
  const bool opus = IsOpusCodec(codec.GetCodec());
  return KRProtocol::LoginCommand(FUser, FPassword, CodecToString(codec.GetCodec()),
                                  opus ? 1 : codec.GetChannels(), codec.GetBitsPerSample(),
                                  opus ? KRProtocol::RateField(codec.GetOpusKbps()) : QString());
}

QByteArray TKRClient::EchoTone(uint32_t SamplesPerSec, uint8_t BitsPerSample, uint8_t Channels) {
  const uint32_t count = (EchoToneMs * SamplesPerSec / 1000) * Channels;
  const bool eightBit = BitsPerSample == 8;
  QByteArray tone(static_cast<qsizetype>(count) * (eightBit ? 1 : 2), Qt::Uninitialized);
  auto* out = reinterpret_cast<uint8_t*>(tone.data());
  const double step = 2.0 * M_PI * EchoToneHz / SamplesPerSec;
  for (uint32_t i = 0; i < count; ++i) {
    const double value = std::sin(i * step);
    if (eightBit) {
      *out++ = static_cast<uint8_t>(static_cast<int>(std::trunc(value * 127)) + 127);
    } else {
      const auto sample = static_cast<int16_t>(std::trunc(value * 32767));
      *out++ = static_cast<uint8_t>(sample & 0xFF);
      *out++ = static_cast<uint8_t>((static_cast<uint16_t>(sample) >> 8) & 0xFF);
    }
  }
  return tone;
}

void TKRClient::EchoTest() {
  const bool wasTransmitting = FTransmit;
  try {
    if (!wasTransmitting)
      SetTransmit(true);
    KRClientNetwork.SendCommand(KRProtocol::EchoCommand(true));
    if (FAudioOutput) {
      const TKRCodec& codec = FAudioOutput->GetCodec();
      FEchoTone = EchoTone(codec.GetSamplesPerSec(), codec.GetBitsPerSample(), codec.GetChannels());
      FEcho = true;
      FResponseTime = 0;
      FElapsedTime.start();
      KRClientNetwork.SendStream(FEchoTone);
      FAudioOutput->Play(FEchoTone.constData(), static_cast<uint32_t>(FEchoTone.size()));
    }
    KRClientNetwork.SendCommand(KRProtocol::EchoCommand(false));
  } catch (...) {
    Raise(OnException, CurrentExceptionText());
  }
  if (!wasTransmitting)
    SetTransmit(false);
}

// ---------------------------------------------------------------------------------------------
// Transport and audio events

void TKRClient::DoNetworkConnectCommand(TKRClientNetwork*, QString& ConnectCommand) {
  ConnectCommand = LoginCommand();
}

void TKRClient::DoNetworkConnectionStatus(TConnectionStatus Value, const QString&) {
  // A connection that ended (goodbye, refusal, a dropped link) takes the transmission with
  // it: the microphone closes and, with PTT, the release still goes out while the socket can
  // take it. Whoever drives the engine, nothing stays keyed behind a connection that is gone.
  if (Value != TConnectionStatus::cConnected && Value != TConnectionStatus::cConnecting) {
    SetTransmit(false);
    FLastCodecAnswer.clear();
  }
  SetConnectionStatus(Value);
}

void TKRClient::DoNetworkCodecRequest(const QString& Command, bool&, QString&,
                                      QString& CodecMessage) {
  CodecMessage.clear();
  // Takes effect at the microphone's next open, that is the next transmission: the answer
  // comes with the login, before anything is sent.
  if (FAudioInput)
    FAudioInput->GetCodec().SetOpusAllowed(KRProtocol::ConfirmsOpus(Command));
  // The same answer again while the device plays it is no news: a server repeating it before
  // every frame must not close and reopen playback (and tell so) a hundred times a second.
  if (Command == FLastCodecAnswer && FAudioOutput && FAudioOutput->GetActive())
    return;
  FLastCodecAnswer = Command;
  const uint64_t generation = ++FPlaybackGeneration;
  if (FAudioOutput) {
    try {
      FPlayedFormat = FAudioOutput->GetCodec();
      FAudioOutput->GetCodec().CodecRequest(Command, true);
      FAudioOutput->Close();
    } catch (...) {
      Raise(OnException, CurrentExceptionText());
    }
  }
  // The device counts as open until its close notification has been handled, so the reopen
  // waits one turn of the event loop and hands on what the device posted before it.
  QTimer::singleShot(0, &FContext, [this, generation] { ReopenPlayback(generation); });
}

void TKRClient::ReopenPlayback(uint64_t Generation) {
  // A later codec answer reopens for itself, and a disconnect in between keeps playback shut.
  if (Generation == FPlaybackGeneration && FAudioOutput) {
    try {
      // Device notifications wake the loop through their own channel, which a zero timer may
      // overtake: the close must be handled first, or the open finds the device still open.
      if (TWaveMessageQueue* queue = FAudioOutput->GetWindowHandle())
        queue->DeliverPending();
      FAudioOutput->Open();
      if (FAudioOutput->GetOpenFailed())
        RefuseFormat();
    } catch (...) {
      Raise(OnException, CurrentExceptionText());
    }
  }
  Raise(OnCodecChange, static_cast<void*>(this));
}

void TKRClient::RefuseFormat() {
  // The format stays the one that played before, so it is neither shown nor stored as ours;
  // nothing plays until the user picks another format or connects again (asking for this
  // one). The connection itself goes on: transmitting, echo tests and a new choice work.
  TKRCodec& Codec = FAudioOutput->GetCodec();
  const QString Refused = Codec.GetCodecText();
  Codec.SetCodec(FPlayedFormat.GetCodec());
  Codec.SetBitsPerSample(FPlayedFormat.GetBitsPerSample());
  Codec.SetChannels(FPlayedFormat.GetChannels());
  Raise(OnException, QStringLiteral("The playback device cannot play %1; kept %2")
                         .arg(Refused, Codec.GetCodecText()));
}

bool TKRClient::IsEchoedTone(const void* Buffer, uint32_t Size) const {
  return Size == static_cast<uint32_t>(FEchoTone.size()) &&
         std::memcmp(Buffer, FEchoTone.constData(), Size) == 0;
}

void TKRClient::DoNetworkAudioStream(void* Buffer, uint32_t Size) {
  if (!FAudioOutput)
    return;
  // Checked before mixing rewrites the block. The server keeps sending the radio's audio
  // during a test, so only the tone itself coming back measures the round trip.
  const bool echoed = FEcho && IsEchoedTone(Buffer, Size);
  const bool silenced = Mute || (UsePTT && !FPlaybackOnTX && FTransmit);
  if (!silenced) {
    FAudioOutput->ChannelMixer(Buffer, Size, FChannelLeft, FChannelRight);
    ReceiveLevel.Add(FAudioOutput->GetCodec(), Buffer, Size);
    Raise(OnDSPAudioData, Buffer, Size);
    FAudioOutput->SetLinkLateness(KRClientNetwork.ResendLatenessMs());
    FAudioOutput->Play(Buffer, Size);
    FBytesReceived += Size;
    Raise(OnFFTAudioData, Buffer, Size);
  }
  if (echoed) {
    FEcho = false;
    FEchoTone.clear();
    FResponseTime = static_cast<int>(FElapsedTime.elapsed());
    Raise(OnResponseTime, static_cast<void*>(this));
  }
}

void TKRClient::DoAudioInputData(void* Buffer, uint32_t Size) {
  if (!FTransmit)
    return;
  KRClientNetwork.SendStream(Buffer, Size);
  FBytesTransmitted += Size;
  if (FAudioInput)
    TransmitLevel.Add(FAudioInput->GetCodec(), Buffer, Size);
}

void TKRClient::DoTrafficTimer() {
  if (OnNetworkTraffic)
    OnNetworkTraffic(FormatRate(FBytesReceived), FormatRate(FBytesTransmitted));
  FBytesReceived = 0;
  FBytesTransmitted = 0;
  if (OnBufferCount) {
    QString text;
    if (FAudioOutput && FAudioOutput->GetAudioComponent() == TAudioComponentType::actWaveOut)
      text = QString::number(FAudioOutput->GetBufferCount());
    OnBufferCount(text);
  }
}
