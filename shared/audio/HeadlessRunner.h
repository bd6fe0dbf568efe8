// What both headless programs share around their core: the devices a run's command line names
// (for this run only: the stored ones are put back before the settings are stored), the stop
// order with its log lines, the log of the core's reports and of a serial line's status.
#pragma once

#include <QString>
#include <optional>
#include <utility>

#include "KRCodec.h"
#include "KRLog.h"
#include "KRTypes.h"
#include "RunDevices.h"

template <typename TCore>
class THeadlessRunner {
 public:
  THeadlessRunner(const THeadlessRunner&) = delete;
  THeadlessRunner& operator=(const THeadlessRunner&) = delete;

  // The program's own stop (BeforeStop), then the core's, with the run's values put back right
  // before the settings are stored; once. False (logged) when the settings could not be
  // stored.
  bool Stop() {
    if (std::exchange(FStopped, true))
      return true;
    BeforeStop();
    const bool Stored = FCore.Stop([this] { RestoreStoredValues(); });
    if (!FSettingsRead)
      return true;
    if (!Stored) {
      FLog.Error(QStringLiteral("Settings not stored: %1").arg(FCore.DM().GetSettingsErrorText()));
      return false;
    }
    FLog.Line(QStringLiteral("Settings stored"));
    return true;
  }

 protected:
  explicit THeadlessRunner(TKRLog& Log) : FLog(Log) {
    FCore.OnReport = [this](const TReport& Report) { FLog.Report(Report); };
  }
  virtual ~THeadlessRunner() = default;

  virtual void BeforeStop() {}
  // Puts back what the run changed; the base puts back the devices.
  virtual void RestoreStoredValues() { FRunDevices.Restore(InCodec(), OutCodec()); }

  // The devices named for this run replace the stored ones (an empty text keeps one); false
  // (logged) when a text names no device.
  bool ApplyRunDevices(const QString& InText, const QString& OutText) {
    QString Error;
    if (FRunDevices.Apply(InCodec(), OutCodec(), InText, OutText, Error))
      return true;
    FLog.Error(Error);
    return false;
  }

  // A serial line's status, logged when it changes (it is raised on every switch as well),
  // with the reason while it waits; a new reason while it still waits is logged too (a radio
  // reached over the network is first being connected to, then refuses, then does not answer).
  void LogLineStatus(const QString& Prefix, TPTTStatus Status, const QString& Reason) {
    if (FLastLineStatus == Status &&
        (Status != TPTTStatus::pttWaiting || FLastLineReason == Reason))
      return;
    FLastLineStatus = Status;
    FLastLineReason = Reason;
    QString Text = Prefix + PTTStatusText(Status);
    if (Status == TPTTStatus::pttWaiting && !Reason.isEmpty())
      Text += QStringLiteral(" (%1)").arg(Reason);
    FLog.Line(Text);
  }

  TKRCodec& InCodec() { return FCore.DM().KRAudioIn.GetCodec(); }
  TKRCodec& OutCodec() { return FCore.DM().KRAudioOut.GetCodec(); }

  TKRLog& FLog;
  TCore FCore;
  bool FSettingsRead = false;  // nothing is stored over settings that were never read
  bool FStopped = false;       // the stop order has begun

 private:
  TRunDevices FRunDevices;
  std::optional<TPTTStatus> FLastLineStatus;
  QString FLastLineReason;
};
