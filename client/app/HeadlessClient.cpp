/*
 * Runs the client without a window on top of THeadlessRunner, logging instead of showing. Start
 * reads the settings through the core and opens the ports. It then applies the command-line
 * overrides of devices, codec and PTT, wires the engine's callbacks to logging handlers and
 * connects, either to a host given on the command line or to the stored active server. Connection
 * statuses and the first codec change decide when the run has logged in and when it ends, and with
 * which exit code. Values changed only for this run are remembered so that RestoreStoredValues
 * puts them back. An optional latency log gathers lines in a byte buffer that is written out on
 * every stats tick and at stop.
 */
#include "HeadlessClient.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "CheckInstallation.h"
#include "KRCodec.h"
#include "KRCommandLine.h"
#include "KRSettings.h"
#include "KRTrafficRate.h"
#include "PlayoutText.h"
#include "wave/KRWaveStream.h"

// The echo timer fires once if no response arrives within EchoTimeoutMs, and DoResponseTime stops
// it. The stats timer repeats. Both connect with FContext as the context object, so their handlers
// stop being called once FContext is gone.
THeadlessClient::THeadlessClient(TKRLog& Log, const TClientRunOptions& Options)
    : THeadlessRunner(Log), FOptions(Options) {
  FEchoTimer.setSingleShot(true);
  FEchoTimer.setInterval(EchoTimeoutMs);
  QObject::connect(&FEchoTimer, &QTimer::timeout, &FContext, [this] {
    FLog.Line(QStringLiteral("Echo test: no echo within %1 s").arg(EchoTimeoutMs / 1000));
  });
  FStatsTimer.setInterval(StatsIntervalMs);
  QObject::connect(&FStatsTimer, &QTimer::timeout, &FContext, [this] { DoStatsTick(); });
}

THeadlessClient::~THeadlessClient() {
  // The core outlives this part of the runner: nothing it raises may reach it any more.
  FDM.OnPTTStatus = nullptr;
  FDM.KRClient.OnConnectionStatus = nullptr;
  // The devices go first (the core keeps their router until it goes itself).
  FDM.KRAudioIn.KRWaveIn.reset();
  FDM.KRAudioOut.KRWaveOut.reset();
  // The blocks played in the goodbye grace time, and those the device's close handed back.
  FlushLatencyLog(true);
}

// Order matters here: the overrides are applied only after the core has read the stored settings
// and opened the ports. The stats timer runs before the connection starts, so the first ticks
// cover the connect phase too.
bool THeadlessClient::Start() {
  LogSettingsCheck(FLog, CheckClientInstallation);

  FDM.OnPTTStatus = [this](TPTTStatus Status) { DoPTTStatus(Status); };
  FCore.Start(FOptions.ConnectionName);
  FSettingsRead = true;
  FCore.OpenPorts();
  // The latency log must be open before WireEvents, which hooks the played-block callback only for
  // an open file.
  if (!ApplyRunOptions() || !OpenLatencyLog())
    return false;
  WireEvents();
  FStatsTimer.start();
  if (!StartConnection())
    return false;
  // With Seconds 30 the run finishes normally after 30000 ms unless a status ends it sooner; 0
  // sets no limit.
  if (FOptions.Seconds > 0)
    QTimer::singleShot(FOptions.Seconds * 1000, &FContext, [this] { Finish(TClientExit::Normal); });
  return true;
}

void THeadlessClient::BeforeStop() {
  FEchoTimer.stop();
  FStatsTimer.stop();
  FlushLatencyLog(false);
}

// The stored codec values are captured before any override so that RestoreStoredValues can write
// them back. A device that cannot be applied fails the start before the codec is touched.
bool THeadlessClient::ApplyRunOptions() {
  TKRCodec& Out = FDM.KRAudioOut.GetCodec();
  FStoredCodec = Out.GetCodec();
  FStoredChannels = Out.GetChannels();
  FStoredBits = Out.GetBitsPerSample();
  if (!ApplyRunDevices(FOptions.InputDevice, FOptions.OutputDevice))
    return false;
  // The same order as the settings read: the codec settles what the others may be.
  if (FOptions.Bits)
    Out.SetBitsPerSample(*FOptions.Bits);
  if (FOptions.Channels)
    Out.SetChannels(*FOptions.Channels);
  if (FOptions.Codec)
    Out.SetCodec(*FOptions.Codec);
  // The option can only switch PTT on; without it, the stored choice stands.
  if (FOptions.UsePTT)
    FDM.KRClient.UsePTT = true;
  return true;
}

// Puts back the server slot changed for --secure, and the codec values only when an option changed
// one of them.
void THeadlessClient::RestoreStoredValues() {
  THeadlessRunner::RestoreStoredValues();
  if (FStoredEntry)
    FDM.SetRemoteBase(FStoredEntry->first, FStoredEntry->second);
  TKRCodec& Out = OutCodec();
  if (FOptions.Codec || FOptions.Channels || FOptions.Bits) {
    Out.SetBitsPerSample(FStoredBits);
    Out.SetChannels(FStoredChannels);
    Out.SetCodec(FStoredCodec);
  }
}

// With --host the stored server list is left untouched and the options alone give host, port,
// user, password and TLS. Otherwise the stored active slot is used.
bool THeadlessClient::StartConnection() {
  TKRClient& Client = FDM.KRClient;
  if (!FOptions.Host.isEmpty()) {
    Client.SetHost(FOptions.Host);
    Client.SetAudioPort(FOptions.Port);
    Client.SetUser(FOptions.User);
    Client.SetPassword(FOptions.Password);
    Client.Secure = FOptions.Secure;
    Client.TlsFingerprint = FOptions.TlsFingerprint;
    FLog.Line(QStringLiteral("Connecting to %1:%2 as %3%4")
                  .arg(Client.GetHost())
                  .arg(Client.GetAudioPort())
                  .arg(Client.GetUser(), Client.Secure ? QStringLiteral(" with TLS") : QString()));
    Client.Connect();
    return true;
  }
  const int Active = FDM.GetActiveRemoteBase();
  const TRemoteBaseParameter Entry =
      Active >= 0 ? FDM.GetRemoteBase(Active) : TRemoteBaseParameter{};
  // A name given with -c must match the active slot's lower-cased display name: an active "Home"
  // matches the name "home".
  if (!FOptions.ConnectionName.isEmpty() &&
      (Active < 0 || Entry.Hostname.toLower() != FOptions.ConnectionName)) {
    FLog.Error(QStringLiteral("No usable stored server named \"%1\"").arg(FOptions.ConnectionName));
    return false;
  }
  if (!FDM.GetValidConnection() || Active < 0) {
    FLog.Error(QStringLiteral("No active stored server; name one with -c NAME or use --host"));
    return false;
  }
  // TLS is forced on a copy of the entry, and the original is kept in FStoredEntry so that the
  // stored slot gets its own values back at the end. The log line below shows the original entry
  // and says "with TLS" if either the option or the entry asks for it.
  if (FOptions.Secure) {
    TRemoteBaseParameter RunEntry = Entry;
    RunEntry.Secure = true;
    if (!FOptions.TlsFingerprint.isEmpty())
      RunEntry.TlsFingerprint = FOptions.TlsFingerprint;
    FStoredEntry.emplace(Active, Entry);
    FDM.SetRemoteBase(Active, RunEntry);
  }
  FLog.Line(QStringLiteral("Connecting to %1 (%2:%3) as %4%5")
                .arg(Entry.Hostname, Entry.Host)
                .arg(Entry.AudioPort & 0xFFFF)
                .arg(Entry.Username,
                     FOptions.Secure || Entry.Secure ? QStringLiteral(" with TLS") : QString()));
  FDM.Connect();
  return true;
}

void THeadlessClient::WireEvents() {
  TKRClient& Client = FDM.KRClient;
  Client.OnConnectionStatus = [this](TConnectionStatus Value, const QString& Text) {
    DoConnectionStatus(Value, Text);
  };
  Client.KRClientNetwork.OnMessage = [this](const QString& Msg) { DoMessage(Msg); };
  Client.OnCodecChange = [this](void*) { DoCodecChange(); };
  Client.OnResponseTime = [this](void*) { DoResponseTime(); };
  Client.OnTransmitting = [this](bool Active) { DoTransmitting(Active); };
  Client.OnNetworkTraffic = [this](const QString& Received, const QString& Transmitted) {
    DoNetworkTraffic(Received, Transmitted);
  };
  if (FLatencyFile.isOpen() && FDM.KRAudioOut.KRWaveOut)
    FDM.KRAudioOut.KRWaveOut->OnBlockPlayed = [this](const uint8_t* Data, uint32_t Size,
                                                     int64_t ArrivalNs, int64_t PlayedNs) {
      DoBlockPlayed(Data, Size, ArrivalNs, PlayedNs);
    };
}

// Only the first call counts: a refusal followed by a disconnect finishes with NotConnected.
void THeadlessClient::Finish(TClientExit Exit) {
  if (FFinished)
    return;
  FFinished = true;
  // Whatever reported the end (a status, a goodbye) finishes its own handling first, so its
  // message is still logged.
  QTimer::singleShot(0, &FContext, [this, Exit] { Raise(OnFinished, Exit); });
}

// Changes are still logged after the stop, but only a running client turns a status into an exit
// code.
void THeadlessClient::DoConnectionStatus(TConnectionStatus Value, const QString& Text) {
  // The transport reports most changes several times over; log each change once.
  if (FLastStatus != Value) {
    FLastStatus = Value;
    if (!Text.isEmpty())
      FLog.Line(QStringLiteral("Status: %1").arg(Text));
  }
  if (FStopped)
    return;
  switch (Value) {
    case TConnectionStatus::cRefused:
    case TConnectionStatus::cNoRespone:
      Finish(TClientExit::NotConnected);
      break;
    case TConnectionStatus::cDisconnected:
      // FLoggedIn is set by the first codec change, so a disconnect before it counts as a refused
      // login and a disconnect after it as a lost connection.
      Finish(FLoggedIn ? TClientExit::ConnectionLost : TClientExit::LoginRefused);
      break;
    default:
      break;
  }
}

void THeadlessClient::DoMessage(const QString& Msg) {
  if (!Msg.isEmpty())
    FLog.Line(QStringLiteral("Server: %1").arg(Msg));
}

// The first codec change is taken as the end of the login. Transmit and the echo test start only
// then, and only once. Reading GetTransmit back shows whether SetTransmit could start the capture
// device.
void THeadlessClient::DoCodecChange() {
  FLog.Line(QStringLiteral("Codec: %1").arg(FDM.KRAudioOut.GetCodec().GetCodecText()));
  if (FLoggedIn || FStopped)
    return;
  FLoggedIn = true;
  TKRClient& Client = FDM.KRClient;
  if (FOptions.Transmit) {
    Client.SetTransmit(true);
    if (!Client.GetTransmit())
      FLog.Error(QStringLiteral("Cannot transmit: the capture device did not start"));
  }
  if (FOptions.EchoTest) {
    FLog.Line(QStringLiteral("Echo test"));
    FEchoTimer.start();
    Client.EchoTest();
  }
}

void THeadlessClient::DoResponseTime() {
  FEchoTimer.stop();
  FLog.Line(QStringLiteral("Response time: %1 ms").arg(FDM.KRClient.GetResponseTime()));
}

void THeadlessClient::DoTransmitting(bool Active) {
  if (FLastTransmitting == Active)
    return;
  FLastTransmitting = Active;
  FLog.Line(Active ? QStringLiteral("Transmitting") : QStringLiteral("Not transmitting"));
}

void THeadlessClient::DoNetworkTraffic(const QString& Received, const QString& Transmitted) {
  // Without --verbose, only when audio starts or stops flowing.
  // The engine's own text for nothing.
  const QString Zero = KRNet::FormatRate(0);
  // Without --verbose only the changes are logged: of three busy seconds and one idle second, only
  // the first busy line and the idle line appear.
  const bool Flowing = Received != Zero || Transmitted != Zero;
  if (!FOptions.Verbose && Flowing == FTrafficFlowing)
    return;
  FTrafficFlowing = Flowing;
  QString Text = QStringLiteral("RX: %1 TX: %2").arg(Received, Transmitted);
  const TPlayoutStats Stats = FDM.KRAudioOut.GetPlayoutStats();
  if (FOptions.Verbose && Stats.Active)
    Text += QStringLiteral(", buffer %1/%2 ms, concealed %3 ms, drained %4 ms")
                .arg(std::llround(Stats.DelayMs))
                .arg(std::llround(Stats.TargetMs))
                .arg(std::llround(Stats.ConcealedMs))
                .arg(std::llround(Stats.DrainedMs));
  if (FOptions.Verbose)
    Text += QStringLiteral(", ") + KRUi::LinkFigures(FDM.KRClient.RoundTripEstimateMs(),
                                                     FDM.KRClient.ReceiveLevel.Take(),
                                                     FDM.KRClient.TransmitLevel.Take());
  FLog.Line(Text);
}

void THeadlessClient::DoPTTStatus(TPTTStatus Status) {
  LogLineStatus(QStringLiteral("Foot switch: "), Status, FDM.GetPTTErrorText());
}

// --- playback buffer diagnostics -----------------------------------------------------------

bool THeadlessClient::OpenLatencyLog() {
  // No path means no log and no failure. An existing file is truncated, and a file that cannot be
  // opened fails the start.
  if (FOptions.LatencyLog.isEmpty())
    return true;
  FLatencyFile.setFileName(FOptions.LatencyLog);
  if (!FLatencyFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    FLog.Error(QStringLiteral("Cannot write the latency log %1: %2")
                   .arg(FOptions.LatencyLog, FLatencyFile.errorString()));
    return false;
  }
  return true;
}

// The buffer is cleared even after a short write, so those lines are dropped rather than written
// twice. On close the block callback is unhooked first, so no line arrives for a closed file.
void THeadlessClient::FlushLatencyLog(bool Close) {
  if (!FLatencyFile.isOpen())
    return;
  if (!FLatencyLines.isEmpty()) {
    if (FLatencyFile.write(FLatencyLines) != FLatencyLines.size())
      FLog.Error(QStringLiteral("Cannot write the latency log %1: %2")
                     .arg(FOptions.LatencyLog, FLatencyFile.errorString()));
    FLatencyLines.clear();
  }
  FLatencyFile.flush();
  if (Close) {
    if (FDM.KRAudioOut.KRWaveOut)
      FDM.KRAudioOut.KRWaveOut->OnBlockPlayed = nullptr;
    FLatencyFile.close();
  }
}

// B <stamp_ns> <arrival_ns> <played_ns>: the stamp is the block's first 8 bytes (little
// endian; a server capturing from virtual:probe puts its steady-clock capture time there),
// played 0 means the block was left out whole.
void THeadlessClient::DoBlockPlayed(const uint8_t* Data, uint32_t Size, int64_t ArrivalNs,
                                    int64_t PlayedNs) {
  // Blocks shorter than 8 bytes carry no stamp and are skipped.
  if (!FLatencyFile.isOpen() || !Data || Size < 8)
    return;
  uint64_t Stamp = 0;
  // Reads from byte 7 down to byte 0, so byte 0 ends up lowest: bytes 01 00 00 00 00 00 00 00 give
  // 1.
  for (int I = 7; I >= 0; --I) Stamp = (Stamp << 8) | Data[I];
  // The longest line is "B ", three 20-character numbers, two spaces and a newline: 65 characters,
  // well within 96.
  char Line[96];
  const int N = std::snprintf(Line, sizeof(Line), "B %" PRId64 " %" PRId64 " %" PRId64 "\n",
                              static_cast<int64_t>(Stamp), ArrivalNs, PlayedNs);
  FLatencyLines.append(Line, N);
}

void THeadlessClient::DoStatsTick() {
  const TPlayoutStats Stats = FDM.KRAudioOut.GetPlayoutStats();
  if (FLatencyFile.isOpen()) {
    char Line[160];
    const int N = std::snprintf(Line, sizeof(Line),
                                "S %" PRId64 " %.1f %.1f %.1f %.1f %" PRIu32 " %" PRId32 "\n",
                                SteadyNowNs(), Stats.TargetMs, Stats.DelayMs, Stats.ConcealedMs,
                                Stats.DrainedMs, Stats.Gaps, Stats.RatePpm);
    FLatencyLines.append(Line, N);
    // Flushing on every tick keeps the file on disk at most one stats interval behind.
    FlushLatencyLog(false);
  }
  // The count starts again with every device open; a smaller one is a new baseline. Only a
  // gap within a stream that goes on counts (the end of a stream leaves the buffer dry too);
  // with --verbose the figures are in the traffic line every second instead.
  const bool NewGap = Stats.Gaps > FLastGaps;
  // With FLastGaps 2 and a new count of 3 on a stream that is still playing, this logs "3 gaps so
  // far".
  if (NewGap && Stats.Active && !FOptions.Verbose)
    FLog.Line(QStringLiteral("Playback buffer ran dry: %1 %2 so far, %3 ms concealed")
                  .arg(Stats.Gaps)
                  .arg(Stats.Gaps == 1 ? QStringLiteral("gap") : QStringLiteral("gaps"))
                  .arg(std::llround(Stats.ConcealedMs)));
  FLastGaps = Stats.Gaps;
}
