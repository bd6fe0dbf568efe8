/*
 * Creates and tears down the devices' notification router, lets the stop order run once, and turns
 * component errors into reports tagged with their source.
 */
#include "KRProgramCore.h"

#include "KRAudio.h"

void TProgramCore::EndRouting(bool OwnsDevices) {
  if (OwnsDevices) {
    FIn.KRWaveIn.reset();
    FOut.KRWaveOut.reset();
  }
  FRouter.reset();
}

bool TProgramCore::StartRouting() {
  if (FRouter)
    return false;
  FRouter = std::make_unique<TKRCallbackRouter>(&FIn, &FOut);
  FRouter->OnException = ErrorsOf(AudioSource);
  return true;
}

bool TProgramCore::FirstStop() {
  // The exchange yields the old flag, which is false only on the first call.
  return !std::exchange(FStopped, true);
}

void TProgramCore::Report(const QString& Source, const QString& Text, TSeverity Severity) {
  Raise(OnReport, TReport{Source, Text, Severity});
}

TExceptionEvent TProgramCore::ErrorsOf(const QString& Source) {
  // The handler captures this, so it must not fire after the core is gone.
  return [this, Source](const QString& Text) { Report(Source, Text, TSeverity::Error); };
}
