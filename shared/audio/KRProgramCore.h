// What both programs' cores share: the sound devices' notification routing with its teardown
// order, and the one ordered stream of reports that their windows and runners show or log.
#pragma once

#include <QString>
#include <memory>

#include "KRCallbackRouter.h"
#include "KRTypes.h"

class TKRAudio;

class TProgramCore {
 public:
  static inline const QString CaptureSource = QStringLiteral("Capture device");
  static inline const QString PlaybackSource = QStringLiteral("Playback device");
  static inline const QString NetworkSource = QStringLiteral("Network");
  static inline const QString AudioSource = QStringLiteral("Audio");

  TProgramCore(const TProgramCore&) = delete;
  TProgramCore& operator=(const TProgramCore&) = delete;

  // The devices' notification target while started; null otherwise.
  TKRCallbackRouter* Router() const { return FRouter.get(); }
  bool GetStarted() const { return FRouter != nullptr; }

  // Everything that went wrong below, and what came right again, in order.
  TReportEvent OnReport;

 protected:
  // In and Out: the program's audio components, which outlive this object.
  TProgramCore(TKRAudio& In, TKRAudio& Out) : FIn(In), FOut(Out) {}
  // Devices post to the router until they are gone, and the router refers to the audio
  // components: OwnsDevices (the components go with the core) closes the devices first, then
  // the router goes; the components go last, with their owner.
  void EndRouting(bool OwnsDevices);

  // False when routing runs already (a second start).
  bool StartRouting();
  // True the first time only: the stop order runs once.
  bool FirstStop();
  void Report(const QString& Source, const QString& Text, TSeverity Severity);
  // The reporter of one source, for the components' error events.
  TExceptionEvent ErrorsOf(const QString& Source);

 private:
  TKRAudio& FIn;
  TKRAudio& FOut;
  std::unique_ptr<TKRCallbackRouter> FRouter;
  bool FStopped = false;
};
