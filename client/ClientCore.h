// The client program without its face: owns the data module (and with it the engine, the
// audio components and the foot switch), routes the sound devices' notifications, keeps the
// start and stop orders, and turns every failure anywhere below it into one ordered stream of
// reports. The window and the headless runner show or log that stream and turn the user's
// input into calls; what a connection means is decided here and in the engine (which ends a
// transmission with its connection).
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "DataModuleClient.h"
#include "KRProgramCore.h"

class TClientCore : public TProgramCore {
 public:
  static inline const QString ClientSource = QStringLiteral("Client");

  // Owns a data module of its own; Port: the foot switch's port (a real one unless given).
  explicit TClientCore(std::unique_ptr<TKRSerialPort> Port = nullptr);
  // Works on a data module held elsewhere, which must outlive it.
  explicit TClientCore(TDMClient& DM);
  ~TClientCore();

  TDMClient& DM() const { return FDM.Get(); }

  // Routes the devices' notifications and reads the settings (ConnectionName: a stored
  // server's display name from the command line). Then OpenPorts opens the foot switch.
  void Start(const QString& ConnectionName = QString());
  void OpenPorts();
  // After the settings dialog: the foot switch's port opened afresh with its new settings.
  void SettingsApplied();
  // Transmission (and the radio's PTT) released, disconnected, foot switch closed, settings
  // stored when they were read; once. BeforeStore runs right before the settings are stored
  // (a runner puts back what its command line changed for the run). False when they could
  // not be stored (DM().GetSettingsErrorText() says why).
  bool Stop(const std::function<void()>& BeforeStore = nullptr);

 private:
  explicit TClientCore(THeld<TDMClient>&& Module);
  void Wire(bool On);

  THeld<TDMClient> FDM;
  bool FSettingsRead = false;  // nothing is stored over settings that were never read
};
