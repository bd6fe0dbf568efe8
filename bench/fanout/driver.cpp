// Fan-out benchmark: the real KavrelServer (headless, capturing from virtual:probe) and the
// minimal relay, each fed to 1..500 listeners by fanout_load, at the two formats the server is
// most often run with. Every (format, N) pair runs Kavrel and the relay in turns, a few short
// rounds each (K R, R K, K R, ...), so their ratio is taken under the same load of the machine
// even when that load drifts; the rounds of each side are added up. With --tls a third side
// joins the turns: the same server with its listeners on its TLS port (T), to set against the
// plain port (K). With --udp another joins: the same server with its listeners taking their
// audio by datagram (U: logged in over TLS, keyed, pinging, as the client does), again set
// against the plain port. Writes the figures as JSON and prints Markdown tables.
//   fanout_bench [--seconds S] [--rounds R] [--counts 1,10,100,500] [--tls] [--udp]
//                [--out FILE.json]
// KAVREL_SERVER=path runs that server program instead of the one built beside.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct TFormat {
  const char* Name;
  const char* Login;
  int BodyBytes;  // 10 ms of audio
};

const TFormat Formats[] = {
    {"PCM8 8-bit mono", "KAVREL||U:TEST||P:qoxa||C:PCM8||M:1||B:8||", 80},
    {"PCM44 16-bit stereo", "KAVREL||U:TEST||P:qoxa||C:PCM44||M:2||B:16||", 1764},
};

constexpr int WarmUpMs = 1000;

void Say(const QString& text) {
  std::fprintf(stderr, "%s\n", qPrintable(text));
}

int FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// The output goes to a file: a pipe nobody reads would stall a process that keeps logging.
bool WaitForOutput(QProcess& p, const QString& file, const QByteArray& text, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms && p.state() != QProcess::NotRunning) {
    QFile f(file);
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
      return true;
    QThread::msleep(20);
  }
  return false;
}

void Stop(QProcess& p) {
  p.terminate();
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished(2000);
  }
}

// One side's rounds, added up.
struct TSide {
  std::vector<QJsonObject> Runs;
  std::vector<int64_t> Latencies;  // ns, every frame of every round
};

std::optional<QJsonObject> Load(int port, int clients, const TFormat& f, qint64 pid, int measureMs,
                                std::vector<int64_t>& latencies, const QString& mode = {}) {
  QTemporaryDir dir;
  const QString file = dir.filePath("latencies");
  QProcess load;
  load.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList args = {
      QString::number(port),     QString::number(clients),   f.Login, QString::number(pid),
      QString::number(WarmUpMs), QString::number(measureMs), file};
  if (!mode.isEmpty())
    args.prepend(mode);
  load.start(QCoreApplication::applicationDirPath() + "/fanout_load", args);
  if (!load.waitForFinished(400000) || load.exitCode() != 0) {
    Stop(load);
    return std::nullopt;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(load.readAllStandardOutput());
  QFile raw(file);
  if (!doc.isObject() || !raw.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QByteArray bytes = raw.readAll();
  const auto* at = reinterpret_cast<const int64_t*>(bytes.constData());
  latencies.insert(latencies.end(), at, at + bytes.size() / qsizetype(sizeof(int64_t)));
  return doc.object();
}

double Num(const QJsonObject& o, const char* key) {
  return o.value(key).toDouble();
}

// The rounds of one side as one run: totals added, peaks the highest, latency percentiles over
// every frame of every round.
QJsonObject Combine(TSide& side) {
  double cpuNs = 0, statUs = 0, delivered = 0, segments = 0, missing = 0, sent = 0, bad = 0,
         disconnected = 0, rss = 0, byDatagram = 0, worst = 0;
  QJsonValue dropped = QJsonValue::Null;
  for (const QJsonObject& r : side.Runs) {
    cpuNs += Num(r, "cpu_ns");
    statUs += Num(r, "stat_cpu_us");
    delivered += Num(r, "frames_delivered");
    segments += Num(r, "segments");
    missing += Num(r, "frames_missing");
    sent += Num(r, "frames_sent");
    bad += Num(r, "bad_frames");
    disconnected += Num(r, "disconnected");
    byDatagram += Num(r, "frames_by_datagram");
    worst = std::max(worst, Num(r, "worst_listener_missing"));
    rss = std::max(rss, Num(r, "peak_rss_kb"));
    if (!r.value("server_dropped").isNull())
      dropped = (dropped.isNull() ? 0.0 : dropped.toDouble()) + Num(r, "server_dropped");
  }
  std::vector<int64_t>& l = side.Latencies;
  const auto pick = [&l](double q) {
    if (l.empty())
      return 0.0;
    const auto at = l.begin() + static_cast<std::ptrdiff_t>(q * double(l.size() - 1));
    std::nth_element(l.begin(), at, l.end());
    return double(*at) / 1e3;
  };
  const double per = delivered > 0 ? 1.0 / delivered : 0.0;
  return {
      {"rounds", int(side.Runs.size())},
      {"clients", side.Runs.empty() ? 0 : side.Runs[0].value("clients").toInt()},
      {"frames_sent", sent},
      {"frames_delivered", delivered},
      {"frames_missing", missing},
      {"bad_frames", bad},
      {"disconnected", disconnected},
      {"frames_by_datagram", byDatagram},
      {"worst_listener_missing", worst},
      {"server_dropped", dropped},
      {"latency_us", QJsonObject{{"median", pick(0.5)}, {"p99", pick(0.99)}, {"max", pick(1.0)}}},
      {"cpu_us_per_frame", cpuNs / 1e3 * per},
      {"stat_cpu_us_per_frame", statUs * per},
      {"peak_rss_kb", rss},
      {"segments_per_frame", segments * per}};
}

// With a mode (--tls, --udp) the server also listens on a TLS port (its own certificate made
// at the start), and the listeners use that one; its UDP port has the plain port's number.
std::optional<QJsonObject> RunKavrel(const TFormat& f, int clients, int measureMs,
                                     std::vector<int64_t>& latencies, const QString& mode = {}) {
  const bool tls = !mode.isEmpty();
  QTemporaryDir dir;
  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", dir.path());  // nothing of the run reaches the user's settings
  server.setProcessEnvironment(env);
  const QString log = dir.filePath("server.log");
  server.setStandardErrorFile(log);
  const int port = FreePort();
  const int tlsPort = tls ? FreePort() : 0;
  // KAVREL_SERVER: another build of the server (one from before a change, say).
  server.start(qEnvironmentVariable("KAVREL_SERVER", KAVREL_SERVER_PROGRAM),
               {"--headless", "--config", dir.filePath("Kavrel.ini"), "--port",
                QString::number(port), "--tls-port", QString::number(tlsPort), "--input-device",
                "virtual:probe", "--output-device", "virtual:null"});
  if (!WaitForOutput(server, log, "Server active", 15000)) {
    Say("KavrelServer did not start");
    Stop(server);
    return std::nullopt;
  }
  auto result =
      Load(tls ? tlsPort : port, clients, f, server.processId(), measureMs, latencies, mode);
  Stop(server);
  if (result)
    result->insert("server_dropped", QJsonValue::Null);  // the server does not log its count
  return result;
}

std::optional<QJsonObject> RunRelay(const TFormat& f, int clients, int measureMs,
                                    std::vector<int64_t>& latencies) {
  QTemporaryDir dir;
  const QString log = dir.filePath("relay.log");
  QProcess relay;
  relay.setStandardOutputFile(log);
  const int port = FreePort();
  relay.start(QCoreApplication::applicationDirPath() + "/fanout_relay",
              {QString::number(port), QString::number(f.BodyBytes)});
  if (!WaitForOutput(relay, log, "listening", 5000)) {
    Say("fanout_relay did not start");
    Stop(relay);
    return std::nullopt;
  }
  auto result = Load(port, clients, f, relay.processId(), measureMs, latencies);
  Stop(relay);
  QFile logFile(log);
  logFile.open(QIODevice::ReadOnly);
  const QByteArray out = logFile.readAll();
  const qsizetype at = out.indexOf("dropped ");
  if (result)
    result->insert("server_dropped", at < 0 ? QJsonValue(QJsonValue::Null)
                                            : QJsonValue(out.mid(at + 8).trimmed().toLongLong()));
  return result;
}

// The machine is shared: its load beside the figures says how far they can be trusted.
QString LoadAverage() {
  QFile f("/proc/loadavg");
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return QString::fromLatin1(f.readAll()).section(' ', 0, 2);
}

double Lat(const QJsonObject& o, const char* key) {
  return o.value("latency_us").toObject().value(key).toDouble();
}
double Ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int measureMs = 8000;
  int rounds = 3;
  QList<int> counts = {1, 10, 100, 500};
  QString out = "fanout.json";
  bool tls = false;
  QStringList args = app.arguments();
  tls = args.removeAll("--tls") > 0;
  const bool udp = args.removeAll("--udp") > 0;
  const QString loadBefore = LoadAverage();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds")
      measureMs = args[i + 1].toInt() * 1000;
    else if (args[i] == "--rounds")
      rounds = std::max(1, args[i + 1].toInt());
    else if (args[i] == "--out")
      out = args[i + 1];
    else if (args[i] == "--counts") {
      counts.clear();
      for (const QString& n : args[i + 1].split(',')) counts << n.toInt();
    }
  }

  QJsonArray runs;
  QString table =
      "| format | N | p50 µs K / R | p99 µs K / R | max µs K / R | p99 ratio | CPU µs/frame K / R "
      "| CPU ratio | missing K / R | segs/frame K / R | peak RSS MiB K / R |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n";
  QString udpTable =
      "| format | N | CPU µs/frame U / K | CPU ratio U/K | by datagram | missing U / K | "
      "worst listener missing U / K | p99 µs U / K |\n|---|---|---|---|---|---|---|---|\n";
  QString tlsTable =
      "| format | N | p99 µs T / K | p99 ratio T/K | CPU µs/frame T / K | CPU ratio T/K | "
      "missing T / K |\n|---|---|---|---|---|---|---|\n";
  bool ok = true;
  for (const TFormat& f : Formats) {
    for (int n : counts) {
      Say(QString("%1, %2 clients").arg(f.Name).arg(n));
      // Each side measures measureMs in all, in rounds taken in turns, the first of a round
      // alternating, so a drift of the machine's load weighs on both alike.
      TSide kavrel, relay, secure, datagram;
      const int roundMs = std::max(1000, measureMs / rounds);
      std::vector<int> sides = {0, 1};  // K, R; T and U when asked for
      if (tls)
        sides.push_back(2);
      if (udp)
        sides.push_back(3);
      const int count = int(sides.size());
      bool failed = false;
      for (int round = 0; round < rounds && !failed; ++round) {
        for (int turn = 0; turn < count && !failed; ++turn) {
          // Each round starts with the next side: K R T, R T K, T K R (K R, R K without TLS).
          const int side = sides[size_t((turn + round) % count)];
          TSide& s = side == 0 ? kavrel : side == 1 ? relay : side == 2 ? secure : datagram;
          auto result = side == 0   ? RunKavrel(f, n, roundMs, s.Latencies)
                        : side == 1 ? RunRelay(f, n, roundMs, s.Latencies)
                        : side == 2 ? RunKavrel(f, n, roundMs, s.Latencies, "--tls")
                                    : RunKavrel(f, n, roundMs, s.Latencies, "--udp");
          failed = !result;
          if (result)
            s.Runs.push_back(*result);
        }
      }
      if (failed) {
        Say("  run failed");
        ok = false;
        continue;
      }
      const QJsonObject k = Combine(kavrel), r = Combine(relay);
      QJsonObject run{{"format", f.Name},
                      {"frame_bytes", f.BodyBytes + 4},
                      {"clients", n},
                      {"kavrel", k},
                      {"relay", r},
                      {"p99_ratio", Ratio(Lat(k, "p99"), Lat(r, "p99"))},
                      {"median_ratio", Ratio(Lat(k, "median"), Lat(r, "median"))},
                      {"cpu_ratio", Ratio(Num(k, "cpu_us_per_frame"), Num(r, "cpu_us_per_frame"))}};
      if (tls) {
        const QJsonObject t = Combine(secure);
        run.insert("kavrel_tls", t);
        run.insert("tls_p99_ratio", Ratio(Lat(t, "p99"), Lat(k, "p99")));
        run.insert("tls_cpu_ratio", Ratio(Num(t, "cpu_us_per_frame"), Num(k, "cpu_us_per_frame")));
        const QString tlsLine = QString("| %1 | %2 | %3 / %4 | %5 | %6 / %7 | %8 | %9 / %10 |\n")
                                    .arg(f.Name)
                                    .arg(n)
                                    .arg(Lat(t, "p99"), 0, 'f', 0)
                                    .arg(Lat(k, "p99"), 0, 'f', 0)
                                    .arg(run["tls_p99_ratio"].toDouble(), 0, 'f', 2)
                                    .arg(Num(t, "cpu_us_per_frame"), 0, 'f', 2)
                                    .arg(Num(k, "cpu_us_per_frame"), 0, 'f', 2)
                                    .arg(run["tls_cpu_ratio"].toDouble(), 0, 'f', 2)
                                    .arg(Num(t, "frames_missing"))
                                    .arg(Num(k, "frames_missing"));
        Say(tlsLine.trimmed());
        tlsTable += tlsLine;
      }
      if (udp) {
        const QJsonObject u = Combine(datagram);
        run.insert("kavrel_udp", u);
        run.insert("udp_cpu_ratio", Ratio(Num(u, "cpu_us_per_frame"), Num(k, "cpu_us_per_frame")));
        const QString udpLine =
            QString("| %1 | %2 | %3 / %4 | %5 | %6 % | %7 / %8 | %9 / %10 | %11 / %12 |\n")
                .arg(f.Name)
                .arg(n)
                .arg(Num(u, "cpu_us_per_frame"), 0, 'f', 2)
                .arg(Num(k, "cpu_us_per_frame"), 0, 'f', 2)
                .arg(run["udp_cpu_ratio"].toDouble(), 0, 'f', 2)
                .arg(100 * Ratio(Num(u, "frames_by_datagram"), Num(u, "frames_delivered")), 0, 'f',
                     1)
                .arg(Num(u, "frames_missing"))
                .arg(Num(k, "frames_missing"))
                .arg(Num(u, "worst_listener_missing"))
                .arg(Num(k, "worst_listener_missing"))
                .arg(Lat(u, "p99"), 0, 'f', 0)
                .arg(Lat(k, "p99"), 0, 'f', 0);
        Say(udpLine.trimmed());
        udpTable += udpLine;
      }
      runs.append(run);
      const QString line =
          QString(
              "| %1 | %2 | %3 / %4 | %5 / %6 | %7 / %8 | %9 | %10 / %11 | %12 | %13 / %14 | "
              "%15 / %16 | %17 / %18 |\n")
              .arg(f.Name)
              .arg(n)
              .arg(Lat(k, "median"), 0, 'f', 0)
              .arg(Lat(r, "median"), 0, 'f', 0)
              .arg(Lat(k, "p99"), 0, 'f', 0)
              .arg(Lat(r, "p99"), 0, 'f', 0)
              .arg(Lat(k, "max"), 0, 'f', 0)
              .arg(Lat(r, "max"), 0, 'f', 0)
              .arg(run["p99_ratio"].toDouble(), 0, 'f', 2)
              .arg(Num(k, "cpu_us_per_frame"), 0, 'f', 2)
              .arg(Num(r, "cpu_us_per_frame"), 0, 'f', 2)
              .arg(run["cpu_ratio"].toDouble(), 0, 'f', 2)
              .arg(Num(k, "frames_missing"))
              .arg(Num(r, "frames_missing"))
              .arg(Num(k, "segments_per_frame"), 0, 'f', 3)
              .arg(Num(r, "segments_per_frame"), 0, 'f', 3)
              .arg(Num(k, "peak_rss_kb") / 1024, 0, 'f', 1)
              .arg(Num(r, "peak_rss_kb") / 1024, 0, 'f', 1);
      Say(line.trimmed());
      table += line;
    }
  }

  QJsonObject doc{{"date", QDateTime::currentDateTime().toString(Qt::ISODate)},
                  {"host", QSysInfo::machineHostName()},
                  {"kernel", QSysInfo::kernelVersion()},
                  {"cpus", QThread::idealThreadCount()},
                  {"measure_ms", measureMs},
                  {"rounds", rounds},
                  {"buffer_ms", 10},
                  {"load_average_before", loadBefore},
                  {"load_average_after", LoadAverage()},
                  {"runs", runs}};
  QFile file(out);
  if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(doc).toJson()) < 0) {
    Say("cannot write " + out);
    return 1;
  }
  std::printf("%s", qPrintable(table));
  if (tls)
    std::printf("\nTLS (T) against the plain port (K), the same server:\n\n%s",
                qPrintable(tlsTable));
  if (udp)
    std::printf("\nListeners by datagram (U) against the plain port (K), the same server:\n\n%s",
                qPrintable(udpTable));
  std::printf("\nLoad average (1, 5, 15 min) before: %s; after: %s\n", qPrintable(loadBefore),
              qPrintable(doc["load_average_after"].toString()));
  return ok ? 0 : 1;
}
