// What both headless programs share around their core: the devices a run's command line names
// (for this run only: the stored ones are put back before the settings are stored), the stop
// order with its log lines, the log of the core's reports and of a serial line's status.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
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
    // The line's last state is logged, however soon after the one before it came.
    FlushKeyLog();
    FKeyLogTimer.stop();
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
    FKeyLogTimer.setSingleShot(true);
    QObject::connect(&FKeyLogTimer, &QTimer::timeout, [this] { FlushKeyLog(); });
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
  // Key changes (on to off and back) are logged at most once
  // per KeyLogIntervalMs: those in between are counted, and the state at the end of the
  // interval is logged with their number.
  static constexpr int KeyLogIntervalMs = 1000;
  void LogLineStatus(const QString& Prefix, TPTTStatus Status, const QString& Reason) {
    const auto IsKey = [](TPTTStatus S) {
      return S == TPTTStatus::pttOn || S == TPTTStatus::pttOff;
    };
    if (IsKey(Status) && FKeyLogTimer.isActive()) {
      if (Status != FHeldStatus)
        ++FHeldChanges;
      FHeldStatus = Status;
      return;
    }
    FlushKeyLog();
    if (FLastLineStatus == Status &&
        (Status != TPTTStatus::pttWaiting || FLastLineReason == Reason))
      return;
    // Only a key change starts the interval: the first "off" after the port opens does not.
    const bool Toggle = IsKey(Status) && FLastLineStatus && IsKey(*FLastLineStatus);
    WriteLineStatus(Prefix, Status, Reason, 0);
    if (Toggle) {
      FKeyLogPrefix = Prefix;
      FHeldStatus = Status;
      FHeldChanges = 0;
      FKeyLogTimer.start(KeyLogIntervalMs);
    }
  }

  TKRCodec& InCodec() { return FCore.DM().KRAudioIn.GetCodec(); }
  TKRCodec& OutCodec() { return FCore.DM().KRAudioOut.GetCodec(); }

  TKRLog& FLog;
  TCore FCore;
  bool FSettingsRead = false;  // nothing is stored over settings that were never read
  bool FStopped = false;       // the stop order has begun

 private:
  void WriteLineStatus(const QString& Prefix, TPTTStatus Status, const QString& Reason, int Held) {
    FLastLineStatus = Status;
    FLastLineReason = Reason;
    QString Text = Prefix + PTTStatusText(Status);
    if (Status == TPTTStatus::pttWaiting && !Reason.isEmpty())
      Text += QStringLiteral(" (%1)").arg(Reason);
    if (Held > 0)
      Text += QStringLiteral(" after %1 key %2 within %3 s")
                  .arg(Held)
                  .arg(Held == 1 ? QStringLiteral("change") : QStringLiteral("changes"))
                  .arg(KeyLogIntervalMs / 1000);
    FLog.Line(Text);
  }

  // The end of an interval: the state it ended in, if anything changed; the next interval
  // starts only then.
  void FlushKeyLog() {
    FKeyLogTimer.stop();
    if (FHeldChanges == 0)
      return;
    const int Held = std::exchange(FHeldChanges, 0);
    WriteLineStatus(FKeyLogPrefix, FHeldStatus, QString(), Held);
    FKeyLogTimer.start(KeyLogIntervalMs);
  }

  TRunDevices FRunDevices;
  std::optional<TPTTStatus> FLastLineStatus;
  QString FLastLineReason;
  QTimer FKeyLogTimer;
  QString FKeyLogPrefix;
  TPTTStatus FHeldStatus = TPTTStatus::pttNone;
  int FHeldChanges = 0;
};
