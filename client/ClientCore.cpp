#include "ClientCore.h"

TClientCore::TClientCore(std::unique_ptr<TKRSerialPort> Port)
    : TClientCore(THeld<TDMClient>(std::make_unique<TDMClient>(std::move(Port)))) {}

TClientCore::TClientCore(TDMClient& DM) : TClientCore(THeld<TDMClient>(DM)) {}

TClientCore::TClientCore(THeld<TDMClient>&& Module)
    : TProgramCore(Module.Get().KRAudioIn, Module.Get().KRAudioOut), FDM(std::move(Module)) {
  Wire(true);
}

TClientCore::~TClientCore() {
  Wire(false);
  EndRouting(FDM.Owned());
}

// The capture component reports through its exception event, the playback component through
// its message event; both reach the user the same way. So do the transport's failures (a
// write refused, a handler that threw) and the engine's and data module's.
void TClientCore::Wire(bool On) {
  TDMClient& DM = FDM.Get();
  const auto Errors = [this, On](const QString& Source) {
    return On ? ErrorsOf(Source) : TExceptionEvent();
  };
  const auto Messages = [this, On](const QString& Source) -> TErrorMessageEvent {
    if (!On)
      return nullptr;
    return [this, Source](const QString& Text, const QString&) {
      Report(Source, Text, TSeverity::Error);
    };
  };
  DM.KRAudioIn.OnException = Errors(CaptureSource);
  DM.KRAudioIn.OnErrorMessage = Messages(CaptureSource);
  DM.KRAudioOut.OnException = Errors(PlaybackSource);
  DM.KRAudioOut.OnErrorMessage = Messages(PlaybackSource);
  DM.KRClient.KRClientNetwork.OnNetworkException = Errors(NetworkSource);
  DM.KRClient.OnException = Errors(ClientSource);
  DM.OnException = Errors(ClientSource);
}

void TClientCore::Start(const QString& ConnectionName) {
  if (!StartRouting())
    return;
  DM().SetConnectionName(ConnectionName);
  DM().Open();
  FSettingsRead = true;
}

void TClientCore::OpenPorts() {
  DM().PTTOpen();
}

void TClientCore::SettingsApplied() {
  DM().PTTClose();
  DM().PTTOpen();
}

bool TClientCore::Stop(const std::function<void()>& BeforeStore) {
  if (!FirstStop())
    return true;
  TDMClient& DM = FDM.Get();
  DM.RuntimeTimer.stop();
  // Disconnect releases the transmission (and the radio's PTT) before the connection goes.
  DM.KRClient.Disconnect();
  DM.PTTClose();
  if (!FSettingsRead)
    return true;
  if (BeforeStore)
    BeforeStore();
  // A failure is the caller's to show, with the data module's text: it ends the program.
  return DM.Close();
}
