// The server program without its face: owns the data module (and with it the engine, the
// audio components and the PTT port), routes the sound devices' notifications, applies the
// connection rules that need the settings (the login check is fed the user list and the
// password at every start and stop; a new capture buffer length restarts a running capture),
// keeps the start and stop orders, and turns every failure below it into one ordered stream
// of reports. The window and the headless runner show or log that stream and turn input into
// calls.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "DataModuleServer.h"
#include "KRProgramCore.h"

class TServerCore : public TProgramCore {
 public:
  static inline const QString ServerSource = QStringLiteral("Server");

  // Owns a data module of its own; Port: the PTT port (a real one unless given).
  explicit TServerCore(std::unique_ptr<TKRSerialPort> Port = nullptr);
  // Works on a data module held elsewhere, which must outlive it.
  explicit TServerCore(TDMServer& DM);
  ~TServerCore();

  TDMServer& DM() const { return FDM.Get(); }

  // Routes the devices' notifications, prepares the audio components and reads the settings.
  // Then OpenPorts opens the PTT port.
  void Start();
  void OpenPorts();
  // Starts or stops listening; the login check takes the user list and password as they are
  // now, so a changed list counts from the next start.
  void SetServerActive(bool Active);
  // After the settings dialog: a new buffer length reaches a running capture at once, and the
  // PTT port is opened afresh with its new settings.
  void SettingsApplied(bool BufferLengthChanged);
  // PTT released, a goodbye to every client, both devices closed, settings stored when they
  // were read; once. BeforeStore runs right before the settings are stored (a runner puts
  // back what its command line changed for the run). False when they could not be stored
  // (DM().GetSettingsErrorText() says why).
  bool Stop(const std::function<void()>& BeforeStore = nullptr);

 private:
  explicit TServerCore(THeld<TDMServer>&& Module);
  void Wire(bool On);

  THeld<TDMServer> FDM;
  bool FSettingsRead = false;
};
