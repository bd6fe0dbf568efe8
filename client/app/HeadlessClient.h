// KavrelClient without windows: the program's start-up and close orders around one
// connection, with a log line for everything the main window would show.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>

#include "ClientCore.h"
#include "DataModuleClient.h"
#include "KRLog.h"
#include "KRProtocol.h"
#include "HeadlessRunner.h"
#include "KRTypes.h"

// How a run ended; the numbers are the program's exit status.
enum class TClientExit : int {
  Normal = 0,
  Failure = 1,         // cannot run: a device text that names nothing, settings not stored
  Usage = 2,           // bad command line
  NotConnected = 3,    // connection refused or not answered
  LoginRefused = 4,    // the server refused the login (or closed before answering it)
  ConnectionLost = 5,  // the server ended the connection (shutdown, network)
};

// What the command line changes for this run only; never stored.
struct TClientRunOptions {
  QString ConnectionName;  // -c/-C: a stored server's display name
  // --host: connect to this server instead of a stored one.
  QString Host;
  uint16_t Port = KRProtocol::DefaultPort;
  QString User;
  QString Password;
  // --tls: TLS to the server's TLS port; --tls-fingerprint (implies it): the certificate to
  // trust, in the written form. For a stored server they stand in for its own for this run.
  bool Secure = false;
  QString TlsFingerprint;

  QString InputDevice;   // device text; empty: the stored device
  QString OutputDevice;  // device text; empty: the stored device
  std::optional<TCodec> Codec;
  std::optional<uint8_t> Channels;
  std::optional<uint8_t> Bits;

  bool Transmit = false;  // from the codec answer until the end
  bool UsePTT = false;
  bool EchoTest = false;
  int Seconds = 0;  // 0: until a signal or the connection ends
  bool Verbose = false;
  // Diagnostics: one line per block the playback device hands back and one for the playback
  // buffer every second (see WriteBlockLine, WriteStatsLine); empty: none.
  QString LatencyLog;
};

// Stop (the base's): transmission and PTT released, disconnected, foot-switch port closed,
// settings stored. False (logged) when the settings could not be stored.
class THeadlessClient : public THeadlessRunner<TClientCore> {
 public:
  // How long an echo test may take before it is reported as lost.
  static constexpr int EchoTimeoutMs = 5000;
  // The playback buffer is looked at (gaps, the latency log's S line) this often.
  static constexpr int StatsIntervalMs = 1000;

  THeadlessClient(TKRLog& Log, const TClientRunOptions& Options);
  ~THeadlessClient() override;

  // Migration, settings, foot-switch port, run options, then the connection attempt. False
  // (logged) when the program cannot run at all.
  bool Start();

  // Raised once, on the main loop, when the run has come to an end of its own.
  std::function<void(TClientExit Exit)> OnFinished;

 protected:
  void BeforeStop() override;
  void RestoreStoredValues() override;

 private:
  bool ApplyRunOptions();
  bool StartConnection();
  void WireEvents();
  void Finish(TClientExit Exit);

  void DoConnectionStatus(TConnectionStatus Value, const QString& Text);
  void DoMessage(const QString& Msg);
  void DoCodecChange();
  void DoResponseTime();
  void DoTransmitting(bool Active);
  void DoNetworkTraffic(const QString& Received, const QString& Transmitted);
  void DoPTTStatus(TPTTStatus Status);
  void DoBlockPlayed(const uint8_t* Data, uint32_t Size, int64_t ArrivalNs, int64_t PlayedNs);
  void DoStatsTick();

  bool OpenLatencyLog();
  // Hands the lines gathered so far to the file; Close: and closes it.
  void FlushLatencyLog(bool Close);

  TClientRunOptions FOptions;
  TDMClient& FDM = FCore.DM();
  QTimer FEchoTimer;
  QTimer FStatsTimer;
  QObject FContext;

  // Lines gather here and reach the file once a second, so a slow disk never holds up the
  // loop at every block.
  QFile FLatencyFile;
  QByteArray FLatencyLines;
  uint32_t FLastGaps = 0;

  // The stored server entry while this run's TLS options stand in for its own.
  std::optional<std::pair<int, TRemoteBaseParameter>> FStoredEntry;
  // The stored format that the run options cover, put back before the settings are stored.
  TCodec FStoredCodec = TCodec::PCM8;
  uint8_t FStoredChannels = 1;
  uint8_t FStoredBits = 8;

  std::optional<TConnectionStatus> FLastStatus;
  std::optional<bool> FLastTransmitting;
  bool FLoggedIn = false;
  bool FTrafficFlowing = false;
  bool FFinished = false;
};
