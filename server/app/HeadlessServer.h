// KavrelServer without windows: the program's start-up and close orders, with a log line for
// everything the main window would show.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "HeadlessRunner.h"
#include "KRLog.h"
#include "KRTypes.h"
#include "ServerCore.h"
#include "wave/KRWaveTypes.h"

// What the command line changes for this run only; never stored.
struct TRunOptions {
  std::optional<uint16_t> Port;
  std::optional<uint16_t> TlsPort;  // 0: TLS off
  std::optional<uint16_t> UdpPort;  // 0: voice datagrams off
  QString InputDevice;              // device text; empty: the stored device
  QString OutputDevice;             // device text; empty: the stored device
  bool Verbose = false;             // traffic and the playback buffer's figures every second
  // How PTT is keyed, and the CAT radio; unset: as stored.
  std::optional<TPTTMethod> PTTMethod;
  std::optional<int> RigModel;
  std::optional<QString> RigPort;
  std::optional<int> RigSpeed;
  std::optional<QString> Rigctld;
};

// Stop (the base's): PTT released, goodbye to every client, settings stored. False (logged)
// when the settings could not be stored.
class THeadlessServer : public THeadlessRunner<TServerCore> {
 public:
  THeadlessServer(TKRLog& Log, const TRunOptions& Options);
  ~THeadlessServer() override;

  // Migration, settings, PTT port, and the server when auto-start is on. False (logged) when
  // the program cannot run: a device text that names no device, a port that cannot be bound.
  bool Start();

 protected:
  void RestoreStoredValues() override;

 private:
  void WireEvents();
  bool ApplyRunOptions();
  void StartServer();
  void LogDevice(TWaveDirection Direction, uint32_t DeviceID);
  void DoPTTStatus(TPTTStatus Status);
  QString LinkFigures();
  void DoNetworkTraffic(const QString& Received, const QString& Transmitted);
  void LogPlayoutGap(const TPlayoutStats& Playout, bool Receiving);

  TRunOptions FOptions;
  TDMServer& FDM = FCore.DM();

  // The stored port and PTT method settings, put back before the settings are stored.
  uint16_t FStoredPort = 0;
  uint16_t FStoredTlsPort = 0;
  int FStoredUdpPort = -1;
  TPTTMethod FStoredPTTMethod = TPTTMethod::pmSerialLines;
  int FStoredRigModel = 0;
  QString FStoredRigPort;
  int FStoredRigSpeed = 0;
  QString FStoredRigctld;
  QString FLastRigText;

  std::optional<bool> FLastServerActive;
  bool FTrafficFlowing = false;
  uint32_t FPlayoutGaps = 0;     // the playback buffer's gap count at the last look
  bool FPlayoutSettled = false;  // audio arrived in the last second, after the first one
  std::optional<TPlayoutStats> FPendingGap;  // a gap not told yet: did the stream go on?
  int FPendingGapAge = 0;                    // seconds without audio since that gap
};
