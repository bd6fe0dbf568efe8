#include "HeadlessServer.h"

#include <algorithm>
#include <cmath>

#include "CheckInstallation.h"
#include "KRCodec.h"
#include "KRCommandLine.h"
#include "KRSettings.h"
#include "KRTrafficRate.h"
#include "PlayoutText.h"
#include "wave/KRWaveDevice.h"

namespace {

// "buffer 62/60 ms, concealed 120 ms, drained 340 ms", in whole milliseconds.
QString PlayoutFigures(const TPlayoutStats& Playout) {
  return QStringLiteral("buffer %1/%2 ms, concealed %3 ms, drained %4 ms")
      .arg(std::llround(Playout.DelayMs))
      .arg(std::llround(Playout.TargetMs))
      .arg(std::llround(Playout.ConcealedMs))
      .arg(std::llround(Playout.DrainedMs));
}

}  // namespace

THeadlessServer::THeadlessServer(TKRLog& Log, const TRunOptions& Options)
    : THeadlessRunner(Log), FOptions(Options) {}

THeadlessServer::~THeadlessServer() {
  // The core outlives this part of the runner: nothing it raises may reach it any more.
  FDM.OnPTTStatus = nullptr;
  FDM.OnRigState = nullptr;
  FDM.KRServer.OnServerActive = nullptr;
  FDM.KRServer.OnConnectedUsers = nullptr;
}

bool THeadlessServer::Start() {
  LogSettingsCheck(FLog, CheckServerInstallation);

  FDM.OnPTTStatus = [this](TPTTStatus Status) { DoPTTStatus(Status); };
  // What the radio is tuned to, with --verbose, when it changes.
  FDM.OnRigState = [this](const TRigState& State) {
    const QString Text = RigStateText(State);
    if (!FOptions.Verbose || Text == FLastRigText)
      return;
    FLastRigText = Text;
    FLog.Line(Text.isEmpty() ? QStringLiteral("Radio: not known")
                             : QStringLiteral("Radio: %1").arg(Text));
  };
  FCore.Start();
  FSettingsRead = true;
  for (const QString& Note : FDM.GetSettingsNotes()) FLog.Line(Note);
  FDM.OnSettingsReloaded = [this](const QString& Text) { FLog.Line(Text); };
  if (!ApplyRunOptions())
    return false;
  FCore.OpenPorts();
  WireEvents();
  // Naming the devices also brings the sound system up now, which can take seconds, rather
  // than at the first login.
  LogDevice(TWaveDirection::Input, FDM.KRAudioIn.GetCodec().GetDeviceID());
  LogDevice(TWaveDirection::Output, FDM.KRAudioOut.GetCodec().GetDeviceID());

  TKRServer& Server = FDM.KRServer;
  if (Server.PlainPortOff && Server.TlsPort != 0)
    FLog.Line(QStringLiteral("Plain port off"));
  else
    FLog.Line(QStringLiteral("Port %1").arg(Server.AudioPort));
  if (Server.TlsPort != 0)
    FLog.Line(QStringLiteral("TLS port %1").arg(Server.TlsPort));
  FLog.Line(QStringLiteral("Codec %1").arg(FDM.KRAudioIn.GetCodec().GetCodecText()));
  FLog.Line(QStringLiteral("Buffer length %1 ms").arg(FDM.KRAudioIn.GetCodec().GetBufferLength()));

  if (!FDM.GetAutoStart()) {
    FLog.Line(QStringLiteral("Server not started: auto-start is off in the settings"));
    return true;
  }
  if (Server.AudioPort == 0) {
    FLog.Line(QStringLiteral("Server not started: the port is 0"));
    return true;
  }
  StartServer();
  if (!Server.GetServerSocket().GetActive()) {
    FLog.Error(Server.TlsPort != 0
                   ? QStringLiteral("Cannot listen on port %1 and TLS port %2")
                         .arg(Server.AudioPort)
                         .arg(Server.TlsPort)
                   : QStringLiteral("Cannot listen on port %1").arg(Server.AudioPort));
    return false;
  }
  return true;
}

void THeadlessServer::LogDevice(TWaveDirection Direction, uint32_t DeviceID) {
  const QString Kind = Direction == TWaveDirection::Input ? QStringLiteral("Capture device")
                                                          : QStringLiteral("Playback device");
  TWaveDeviceCaps Caps;
  if (KRWave::GetDeviceCaps(Direction, DeviceID, Caps))
    FLog.Line(QStringLiteral("%1 %2 (%3)").arg(Kind, Caps.ProductName).arg(DeviceID));
  else
    FLog.Line(QStringLiteral("%1 %2 (not present)").arg(Kind).arg(DeviceID));
}

void THeadlessServer::StartServer() {
  FCore.SetServerActive(true);
}

bool THeadlessServer::ApplyRunOptions() {
  FStoredPort = FDM.KRServer.AudioPort;
  if (FOptions.Port)
    FDM.KRServer.AudioPort = *FOptions.Port;
  FStoredTlsPort = FDM.KRServer.TlsPort;
  if (FOptions.TlsPort)
    FDM.KRServer.TlsPort = *FOptions.TlsPort;
  FStoredPTTMethod = FDM.GetPTTMethod();
  FStoredRigModel = FDM.GetRigModel();
  FStoredRigPort = FDM.GetRigPort();
  FStoredRigSpeed = FDM.GetRigSpeed();
  FStoredRigctld = FDM.GetRigctld();
  if (FOptions.PTTMethod)
    FDM.SetPTTMethod(*FOptions.PTTMethod);
  if (FOptions.RigModel)
    FDM.SetRigModel(*FOptions.RigModel);
  if (FOptions.RigPort)
    FDM.SetRigPort(*FOptions.RigPort);
  if (FOptions.RigSpeed)
    FDM.SetRigSpeed(*FOptions.RigSpeed);
  if (FOptions.Rigctld)
    FDM.SetRigctld(*FOptions.Rigctld);
  // A stored method this build cannot use leaves PTT waiting, with the reason, and the
  // server running; asked for on the command line it was refused before this.
  if (FDM.GetPTTMethod() != TPTTMethod::pmSerialLines)
    FLog.Line(QStringLiteral("PTT by %1").arg(PTTMethodText(FDM.GetPTTMethod())));
  return ApplyRunDevices(FOptions.InputDevice, FOptions.OutputDevice);
}

void THeadlessServer::RestoreStoredValues() {
  if (FOptions.Port)
    FDM.KRServer.AudioPort = FStoredPort;
  if (FOptions.TlsPort)
    FDM.KRServer.TlsPort = FStoredTlsPort;
  FDM.SetPTTMethod(FStoredPTTMethod);
  FDM.SetRigModel(FStoredRigModel);
  FDM.SetRigPort(FStoredRigPort);
  FDM.SetRigSpeed(FStoredRigSpeed);
  FDM.SetRigctld(FStoredRigctld);
  THeadlessRunner::RestoreStoredValues();
}

void THeadlessServer::WireEvents() {
  TKRServer& Server = FDM.KRServer;
  Server.OnServerActive = [this](bool Active) {
    // The transport reports each start and stop twice.
    if (FLastServerActive == Active)
      return;
    FLastServerActive = Active;
    FLog.Line(Active ? QStringLiteral("Server active") : QStringLiteral("Server not active"));
  };
  Server.OnAudioActive = [this](bool Active) {
    FLog.Line(Active ? QStringLiteral("Audio capture running")
                     : QStringLiteral("Audio capture stopped"));
  };
  Server.OnCodecChange = [this](void*) {
    FLog.Line(QStringLiteral("Codec %1").arg(FDM.KRAudioIn.GetCodec().GetCodecText()));
  };
  Server.OnConnectedUsers = [this](int, const QString& Text) { FLog.Line(Text); };
  Server.OnNetworkTraffic = [this](const QString& Received, const QString& Transmitted) {
    DoNetworkTraffic(Received, Transmitted);
  };
}

void THeadlessServer::DoPTTStatus(TPTTStatus Status) {
  LogLineStatus(QString(), Status, FDM.GetPTTErrorText());
}

QString THeadlessServer::LinkFigures() {
  // The slowest connection's round trip, and the peaks of the second gone by.
  int Longest = -1;
  for (const auto& Trip : FDM.KRServer.GetServerSocket().RoundTrips())
    Longest = std::max(Longest, Trip.second);
  return KRUi::LinkFigures(Longest, FDM.KRServer.ReceiveLevel.Take(),
                           FDM.KRServer.TransmitLevel.Take());
}

void THeadlessServer::DoNetworkTraffic(const QString& Received, const QString& Transmitted) {
  // Comes once a second while the server is active: the playback buffer is looked at here too.
  const TPlayoutStats Playout = FDM.KRAudioOut.GetPlayoutStats();
  // Without --verbose, only when audio starts or stops flowing: rates move by a frame or so
  // every second, and a line per second would bury everything else.
  // The engine's own text for nothing.
  const QString Zero = KRNet::FormatRate(0);
  const bool Flowing = Received != Zero || Transmitted != Zero;
  // The playback device stays open after a transmission: its figures count while audio comes.
  const bool Receiving = Received != Zero;
  if (FOptions.Verbose || Flowing != FTrafficFlowing) {
    FTrafficFlowing = Flowing;
    QString Line = QStringLiteral("RX: %1 TX: %2").arg(Received, Transmitted);
    if (FOptions.Verbose && Playout.Active && Receiving)
      Line += QStringLiteral(", ") + PlayoutFigures(Playout);
    if (FOptions.Verbose)
      Line += QStringLiteral(", ") + LinkFigures();
    FLog.Line(Line);
  }
  LogPlayoutGap(Playout, Receiving);
}

void THeadlessServer::LogPlayoutGap(const TPlayoutStats& Playout, bool Receiving) {
  // The count starts again with every device open; a smaller one is a new baseline.
  const bool NewGap = Playout.Gaps > FPlayoutGaps;
  FPlayoutGaps = Playout.Gaps;
  if (!Playout.Active) {
    FPendingGap.reset();
    FPlayoutSettled = false;
    return;
  }
  // A gap is told once audio arrives after it: the end of a transmission leaves the buffer dry
  // too, and is no fault. A stall of a few seconds is still told when the audio comes back;
  // one line a second at most.
  constexpr int MaxPendingGapAge = 5;
  if (FPendingGap) {
    if (Receiving) {
      if (!FOptions.Verbose)
        FLog.Line(QStringLiteral("Playback buffer ran dry: %1 %2 so far, %3 ms concealed")
                      .arg(FPendingGap->Gaps)
                      .arg(FPendingGap->Gaps == 1 ? QStringLiteral("gap") : QStringLiteral("gaps"))
                      .arg(std::llround(FPendingGap->ConcealedMs)));
      FPendingGap.reset();
    } else if (++FPendingGapAge > MaxPendingGapAge) {
      FPendingGap.reset();
    }
  }
  // The buffer fills in its first second of audio (also after a stall): no gap counts then.
  if (NewGap && FPlayoutSettled) {
    FPendingGap = Playout;
    FPendingGapAge = 0;
  }
  FPlayoutSettled = Receiving;
}
