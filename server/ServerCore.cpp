#include "ServerCore.h"

TServerCore::TServerCore(std::unique_ptr<TKRSerialPort> Port)
    : TServerCore(THeld<TDMServer>(std::make_unique<TDMServer>(std::move(Port)))) {}

TServerCore::TServerCore(TDMServer& DM) : TServerCore(THeld<TDMServer>(DM)) {}

TServerCore::TServerCore(THeld<TDMServer>&& Module)
    : TProgramCore(Module.Get().KRAudioIn, Module.Get().KRAudioOut), FDM(std::move(Module)) {
  Wire(true);
}

TServerCore::~TServerCore() {
  Wire(false);
  EndRouting(FDM.Owned());
}

// The engine reports the capture device's failures and its own as exceptions, the playback
// device's once per failure episode; the components' own events catch what bypasses it.
void TServerCore::Wire(bool On) {
  TDMServer& DM = FDM.Get();
  TKRServer& Server = DM.KRServer;
  Server.OnException = On ? ErrorsOf(ServerSource) : nullptr;
  Server.OnNetworkException = On ? ErrorsOf(NetworkSource) : nullptr;
  const TReportEvent Forward = [this](const TReport& R) { Raise(OnReport, R); };
  Server.OnPlaybackReport = On ? Forward : nullptr;
  Server.OnKeyingReport = On ? Forward : nullptr;
  DM.KRAudioOut.OnException = On ? ErrorsOf(PlaybackSource) : nullptr;
  const auto Messages = [this, On](const QString& Source) -> TErrorMessageEvent {
    if (!On)
      return nullptr;
    return [this, Source](const QString& Text, const QString&) {
      Report(Source, Text, TSeverity::Error);
    };
  };
  DM.KRAudioIn.OnErrorMessage = Messages(CaptureSource);
  DM.KRAudioOut.OnErrorMessage = Messages(PlaybackSource);
}

void TServerCore::Start() {
  if (!StartRouting())
    return;
  DM().Open();
  DM().IniRead();
  FSettingsRead = true;
}

void TServerCore::OpenPorts() {
  DM().PTTOpen();
}

// With TLS on, the identity is read (or made) at every start, so new files count from the
// next start; a server that cannot have its TLS port does not start on the plain one alone.
void TServerCore::SetServerActive(bool Active) {
  TKRServer& Server = DM().KRServer;
  Server.GetAuthentication().SetCredentials(DM().GetUsers(), DM().GetPasswordVerifier());
  const bool Tls = Active && Server.TlsPort != 0 && !Server.GetServerSocket().GetActive();
  if (Tls) {
    QString Error;
    if (!DM().PrepareTls(&Error)) {
      Report(ServerSource, QStringLiteral("Not started: no TLS certificate: %1").arg(Error),
             TSeverity::Error);
      return;
    }
    if (DM().GetTlsCreated())
      Report(ServerSource,
             QStringLiteral("Made a new TLS certificate; give its fingerprint to the operators"),
             TSeverity::Info);
  }
  Server.SetActive(Active);
  if (Tls && Server.GetServerSocket().GetActive())
    Report(ServerSource,
           QStringLiteral("TLS on port %1, certificate %2")
               .arg(Server.GetServerSocket().GetBoundTlsPort())
               .arg(DM().GetTlsFingerprint()),
           TSeverity::Info);
}

void TServerCore::SettingsApplied(bool BufferLengthChanged) {
  TDMServer& DM = FDM.Get();
  if (DM.KRServer.GetActive() && BufferLengthChanged && DM.KRAudioIn.GetActive()) {
    // The close's own notifications settle the new length; nothing else is run meanwhile.
    DM.KRAudioIn.Close();
    if (Router())
      Router()->DeliverPending();
    DM.KRAudioIn.Open();
  }
  DM.PTTClose();
  DM.PTTOpen();
}

bool TServerCore::Stop(const std::function<void()>& BeforeStore) {
  if (!FirstStop())
    return true;
  TDMServer& DM = FDM.Get();
  DM.PTTClose();
  DM.KRServer.Shutdown();
  if (!FSettingsRead)
    return true;
  if (BeforeStore)
    BeforeStore();
  // A failure is the caller's to show, with the data module's text: it ends the program.
  return DM.Close();
}
