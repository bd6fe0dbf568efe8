// Fan-out cost of the server transport: for 1, 10 and 100 logged-in loopback clients, the
// time from Broadcast to each client's receipt of the frame, and the server's CPU time per
// delivered frame. The clients run on a second thread and read every frame.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "KRServerNetwork.h"
#include "KRProtocol.h"
#include "KRWire.h"

namespace {

// At 5 ms pacing, 1000 frames take at least 5 s per client count, plus the time Broadcast itself
// takes.
constexpr int FrameCount = 1000;
constexpr int FrameIntervalMs = 5;
constexpr int FrameBytes = 882;  // 10 ms of 16-bit mono at 44.1 kHz / 2

// The steady clock is shared across threads: the main thread stamps SentAt and each client
// subtracts that stamp from its own reading.
int64_t NowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Counts only the calling thread, which is the main thread running the server, so the clients' CPU
// is left out.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// State shared between the server thread and the client thread; SentAt has one slot per sequence
// number, and Stop is the only signal that ends the client loop.
struct TShared {
  // A vector of atomics cannot be copied, so it is built directly with its size.
  std::vector<std::atomic<int64_t>> SentAt = std::vector<std::atomic<int64_t>>(FrameCount);
  std::atomic<int> Connected{0};
  std::atomic<int64_t> Delivered{0};
  std::atomic<bool> Stop{false};
};

// One client: logs in, then times every audio frame it reads.
struct TClient {
  // Buffer keeps readAll's bytes alive while Reader parses them; Latencies is per client and
  // merged only after the loop ends.
  QTcpSocket Socket;
  KRWire::TFrameReader Reader;
  QByteArray Frame;
  QByteArray Buffer;
  std::vector<int64_t> Latencies;
};

void RunClients(int count, int port, TShared& shared, std::vector<int64_t>& latencies) {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<TClient>();
    TClient* c = client.get();
    c->Latencies.reserve(FrameCount);
    // Each client logs in with its own user name, B followed by its index, so the server counts
    // them as separate users.
    QObject::connect(&c->Socket, &QTcpSocket::connected, [c, i, &shared] {
      c->Socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
      c->Socket.write(KRWire::BuildCommandFrame(
          KRWire::Prefix() + QStringLiteral("U:B%1||P:x||C:PCM44||M:1||B:16||").arg(i)));
      ++shared.Connected;
    });
    QObject::connect(&c->Socket, &QTcpSocket::readyRead, [c, &shared] {
      // Taken once per readyRead, so all frames parsed from one read share this stamp, and the
      // measured latency includes any time a frame waited in the socket.
      const int64_t now = NowNs();
      c->Buffer = c->Socket.readAll();
      const char* data = c->Buffer.constData();
      qsizetype size = c->Buffer.size();
      while (c->Reader.Read(data, size, c->Frame) == KRWire::TFrameReader::TResult::Frame) {
        // Frames exactly CommandBlockSize long are taken as command replies and skipped; the audio
        // bodies here are FrameBytes long.
        if (c->Frame.size() == KRWire::CommandBlockSize)
          continue;
        // Run writes the sequence number big-endian into the body's first four bytes; it indexes
        // the send stamp.
        const int seq = qFromBigEndian<qint32>(c->Frame.constData());
        c->Latencies.push_back(now - shared.SentAt[seq].load(std::memory_order_acquire));
        shared.Delivered.fetch_add(1, std::memory_order_relaxed);
      }
    });
    c->Socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    clients.push_back(std::move(client));
  }
  QEventLoop loop;
  QTimer poll;
  // The sockets live in this thread's event loop, which checks Stop every 20 ms because nothing
  // else tells it to quit.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (shared.Stop)
      loop.quit();
  });
  poll.start(20);
  loop.exec();
  // Merged on the client thread; the main thread reads latencies only after thread->wait returns.
  for (auto& c : clients)
    latencies.insert(latencies.end(), c->Latencies.begin(), c->Latencies.end());
}

// Runs the event loop for ms milliseconds, sleeping in it rather than spinning, so the
// server thread's CPU time counts only real work.
void RunLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Keeps the event loop running so the server can accept and serve while waiting; returns done() as
// it stands at the end.
bool Spin(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) RunLoopFor(2);
  return done();
}

double Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty())
    return 0;
  // Nearest rank with rounding: with 1000 samples and p = 0.99, 0.99 * 999 + 0.5 = 989.51 picks
  // index 989; nanoseconds become microseconds.
  const size_t i = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
  return double(sorted[i]) / 1000.0;
}

void Run(int clientCount) {
  TKRServerNetwork server;
  // Port 0 lets the system choose a free port, which GetBoundPort reports to the clients.
  server.SetPort(0);
  // Accepts every login, takes the user from the U field and answers with the same PCM44 mono
  // 16-bit codec the clients ask for.
  server.OnLoginRequest = [](const QString& command, bool& valid, QString& user, QString& codec) {
    valid = true;
    user = KRProtocol::ReadField(command, u"U").value_or(QString());
    codec = QStringLiteral("KAVREL||C:PCM44||M:1||B:16||");
  };
  server.SetActive(true);
  if (!server.GetActive()) {
    std::printf("cannot listen\n");
    return;
  }

  TShared shared;
  std::vector<int64_t> latencies;
  latencies.reserve(size_t(clientCount) * FrameCount);
  QThread* thread =
      QThread::create([&] { RunClients(clientCount, server.GetBoundPort(), shared, latencies); });
  thread->start();
  if (!Spin([&] { return server.GetConnectedUsersCount() == clientCount; }, 30000)) {
    std::printf("%3d clients: only %d logged in\n", clientCount, server.GetConnectedUsersCount());
    shared.Stop = true;
    thread->wait();
    delete thread;
    return;
  }

  QByteArray body(FrameBytes, '\x55');
  int64_t broadcastCpu = 0;
  // serverCpu spans the broadcasts and the wait for delivery, time the event loop spends sending
  // queued data; broadcastCpu counts only the Broadcast calls.
  const int64_t cpuStart = ThreadCpuNs();
  for (int seq = 0; seq < FrameCount; ++seq) {
    qToBigEndian<qint32>(seq, body.data());
    const int64_t before = ThreadCpuNs();
    // The release store comes before Broadcast, so a client that reads the frame sees its send
    // time through the acquire load.
    shared.SentAt[seq].store(NowNs(), std::memory_order_release);
    server.Broadcast(body);
    broadcastCpu += ThreadCpuNs() - before;
    RunLoopFor(FrameIntervalMs);  // paced like a capture device
  }
  const int64_t expected = int64_t(clientCount) * FrameCount;
  // Waits up to 30 s for every client to receive every frame, then reports whatever arrived.
  Spin([&] { return shared.Delivered.load() >= expected; }, 30000);
  const int64_t serverCpu = ThreadCpuNs() - cpuStart;
  shared.Stop = true;
  thread->wait();
  delete thread;

  std::sort(latencies.begin(), latencies.end());
  const double delivered = double(latencies.size());
  std::printf(
      "%3d clients: %7zu of %7lld frames delivered, %llu dropped | latency us: median %7.1f  "
      "p99 %7.1f  max %8.1f | server CPU per delivered frame: %5.2f us (Broadcast alone %5.2f "
      "us)\n",
      clientCount, latencies.size(), static_cast<long long>(expected),
      static_cast<unsigned long long>(server.GetDroppedFrames()), Percentile(latencies, 0.5),
      Percentile(latencies, 0.99), latencies.empty() ? 0.0 : double(latencies.back()) / 1000.0,
      delivered > 0 ? double(serverCpu) / 1000.0 / delivered : 0.0,
      delivered > 0 ? double(broadcastCpu) / 1000.0 / delivered : 0.0);
  server.Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::printf(
      "net_fanout: %d frames of %d bytes every %d ms, loopback, clients on a second "
      "thread\n",
      FrameCount, FrameBytes, FrameIntervalMs);
  // Each client count gets its own server, client thread and shared state.
  for (int clients : {1, 10, 100}) Run(clients);
  return 0;
}
