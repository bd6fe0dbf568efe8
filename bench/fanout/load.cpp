// The listeners of the fan-out benchmark, in a process of their own: N loopback connections,
// each logs in with the real login bytes and reads every frame. Over the measuring window it
// notes, per frame, the time from the capture stamp (first 8 bytes, little endian, steady
// clock) to its arrival, and around the window the server's CPU time, its peak RSS and the data
// segments each connection received (TCP_INFO: the server's segments per connection, free of
// ACKs and of whatever else runs on the machine). Prints one JSON object, with the raw totals
// beside the figures so that several runs can be added up; with LATENCY_FILE it also writes
// every latency there (native int64 nanoseconds). With --tls each connection speaks TLS
// (OpenSSL, any certificate taken): the same frames, decrypted here. With --udp (TLS implied)
// each listener then does what the client does to have its audio by datagram: offers voice,
// keys its session from the server's answer (the client's own TKRVoiceLink), says Hello and
// pings, reports once a second; frames come from either path and count alike, and how many
// came by datagram is printed beside them.
//   fanout_load [--tls|--udp] PORT N LOGIN_TEXT SERVER_PID WARMUP_MS MEASURE_MS [LATENCY_FILE]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "KRDatagram.h"
#include "KRProtocol.h"
#include "KRVoiceKeys.h"
#include "KRVoiceLink.h"
#include "KRWire.h"
#include "ProcStat.h"

namespace {

constexpr int MaxPendingLogins = 8;
constexpr int64_t GraceNs = 1000000000;  // frames stamped in the window may still be on the way
constexpr int LoginBlock = 150;
constexpr uint32_t UdpTag = 1u << 31;  // epoll data: a listener's datagram socket
constexpr int64_t TickNs = 100000000;  // the client's own tick: pings, reports

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct TClient {
  int Fd = -1;
  SSL* Tls = nullptr;  // with --tls
  bool LoggedIn = false;
  std::string Pending;          // bytes of an incomplete frame
  std::vector<int64_t> Stamps;  // frames stamped inside the window
  uint32_t SegsAtStart = 0;
  uint64_t FramesInWindow = 0;  // frames that arrived inside the window (for CPU and segments)
  // --udp: the voice session, once the server answered the offer.
  std::unique_ptr<KRVoiceKeys::TExchange> Exchange;
  std::unique_ptr<TKRVoiceLink> Link;
  int Udp = -1;
  sockaddr_in Server{};
  int64_t LastReport = 0;
  uint64_t ByDatagram = 0;  // of FramesInWindow
  bool UdpUp = false;       // a frame came by datagram
};

std::string LoginFrame(const char* text) {
  std::string body(LoginBlock, '\0');
  const size_t len = std::strlen(text);
  for (int i = 0; i < LoginBlock / 2; ++i) body[2 * i] = i < int(len) ? text[i] : ' ';
  const uint32_t be = htonl(LoginBlock);
  return std::string(reinterpret_cast<const char*>(&be), 4) + body;
}

uint32_t DataSegsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_data_segs_in : 0;
}

// Run time of every thread of the process, in nanoseconds (finer than utime+stime's ticks).
int64_t SchedNs(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  int64_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      if (FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
        long long ns = 0;
        if (std::fscanf(f, "%lld", &ns) == 1)
          total += ns;
        std::fclose(f);
      }
    }
    closedir(d);
  }
  return total;
}

// Bytes read into buf (> 0), 0 when the connection has ended, -1 when nothing more is there
// just now.
ssize_t ReadSome(TClient& c, char* buf, size_t size) {
  if (!c.Tls) {
    const ssize_t got = read(c.Fd, buf, size);
    if (got < 0)
      return errno == EAGAIN || errno == EINTR ? -1 : 0;
    return got;
  }
  const int got = SSL_read(c.Tls, buf, int(size));
  if (got > 0)
    return got;
  const int error = SSL_get_error(c.Tls, got);
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

int64_t Pick(std::vector<int64_t>& v, double q) {
  if (v.empty())
    return 0;
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

int64_t NowUs() {
  return NowNs() / 1000;
}

void SendDatagram(const TClient& c, const QByteArray& d) {
  // A datagram the socket cannot take is lost, as the client's would be.
  sendto(c.Udp, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr*>(&c.Server),
         sizeof c.Server);
}

// What the client's tick does: Hello, then pings; a report of the second gone by.
void Tick(TClient& c, QByteArray& out) {
  const int64_t now = NowUs();
  KRDatagram::TPing ping;
  if (c.Link->Path().PingDue(now, ping) &&
      c.Link->SealPing(ping.Sent <= 1 ? KRDatagram::TType::Hello : KRDatagram::TType::Ping, ping,
                       out))
    SendDatagram(c, out);
  if (now - c.LastReport >= 1000000) {
    c.LastReport = now;
    if (c.Link->SealReport(out))
      SendDatagram(c, out);
  }
}

bool WriteAll(TClient& c, const QByteArray& bytes) {
  if (c.Tls)
    return SSL_write(c.Tls, bytes.constData(), int(bytes.size())) == int(bytes.size());
  return send(c.Fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  SSL_CTX* tls = nullptr;
  bool udp = false;
  if (argc > 1 && std::strcmp(argv[1], "--udp") == 0) {
    udp = true;
    argv[1] = const_cast<char*>("--tls");  // the server offers datagrams to a TLS client
  }
  if (argc > 1 && std::strcmp(argv[1], "--tls") == 0) {
    tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(tls, TLS1_3_VERSION);
    SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
    ++argv;
    --argc;
  }
  if (argc < 7)
    return 2;
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string login = LoginFrame(argv[3]);
  const int pid = std::atoi(argv[4]);
  const int64_t warmNs = std::atoll(argv[5]) * 1000000, measureNs = std::atoll(argv[6]) * 1000000;

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const int ep = epoll_create1(0);
  std::vector<TClient> clients(count);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  int opened = 0, loggedIn = 0;
  // Logins are paced a few at a time: the server checks each password on its loop, and a
  // burst of hundreds would overflow its accept queue into SYN retries.
  const auto openMore = [&] {
    while (opened < count && opened - loggedIn < MaxPendingLogins) {
      TClient& c = clients[opened];
      c.Fd = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "fanout_load: connect %d: %s\n", opened, std::strerror(errno));
        std::exit(1);
      }
      // The handshake and the login on the blocking socket; the reads later never wait.
      bool sent = false;
      if (tls) {
        c.Tls = SSL_new(tls);
        SSL_set_fd(c.Tls, c.Fd);
        sent = SSL_connect(c.Tls) == 1 &&
               SSL_write(c.Tls, login.data(), int(login.size())) == int(login.size());
      } else {
        sent = send(c.Fd, login.data(), login.size(), MSG_NOSIGNAL) == ssize_t(login.size());
      }
      if (!sent) {
        std::fprintf(stderr, "fanout_load: login %d failed\n", opened);
        std::exit(1);
      }
      fcntl(c.Fd, F_SETFL, fcntl(c.Fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{EPOLLIN, {.u32 = uint32_t(opened)}};
      epoll_ctl(ep, EPOLL_CTL_ADD, c.Fd, &ev);
      ++opened;
    }
  };
  openMore();

  enum { Login, Warm, Measure, Grace } phase = Login;
  int64_t w0 = 0, w1 = 0, endAt = 0, cpu0 = 0, cpu1 = 0;
  double stat0 = 0, stat1 = 0;
  uint64_t bad = 0, disconnected = 0;
  std::vector<int64_t> latencies;
  static char buf[1 << 16];
  epoll_event evs[512];
  QByteArray out;
  int64_t nextTick = 0, upSince = 0;
  bool allUp = false;

  // A frame, from the connection or a datagram: the probe's capture stamp opens it.
  const auto onFrame = [&](TClient& c, const char* body, size_t len, int64_t at, bool datagram) {
    if (len < 8) {
      ++bad;
      return;
    }
    int64_t stamp;
    std::memcpy(&stamp, body, 8);
    c.UdpUp |= datagram;
    if (phase == Measure) {
      ++c.FramesInWindow;
      c.ByDatagram += datagram;
    }
    if (w1 && stamp >= w0 && stamp < w1) {
      c.Stamps.push_back(stamp);
      latencies.push_back(at - stamp);
    }
  };
  const auto deliver = [&](TClient& c) {
    c.Link->Deliver(NowUs(), [&](const QByteArray& f) {
      onFrame(c, f.constData(), size_t(f.size()), NowNs(), true);
    });
  };
  const auto offerVoice = [&](TClient& c) {
    c.Exchange = std::make_unique<KRVoiceKeys::TExchange>();
    if (!c.Exchange->Valid() ||
        !WriteAll(
            c, KRWire::BuildCommandFrame(KRProtocol::VoiceOfferCommand(c.Exchange->PublicKey())))) {
      std::fprintf(stderr, "fanout_load: voice offer failed\n");
      std::exit(1);
    }
  };
  // The server's answer to the offer (other command blocks, such as the codec answer, pass).
  const auto startVoice = [&](TClient& c, uint32_t index, const char* body) {
    const auto text = KRWire::DecodeCommandBlock(body, LoginBlock);
    const auto command =
        text ? KRProtocol::RecognizeClientCommand(*text)
             : KRProtocol::TClientCommand{KRProtocol::TClientCommandKind::Information, {}};
    if (command.Kind != KRProtocol::TClientCommandKind::VoiceAnswer)
      return;
    const auto answer = KRProtocol::ReadVoiceAnswer(*text);
    if (!answer || answer->Port == 0) {
      std::fprintf(stderr, "fanout_load: the server offers no datagrams\n");
      std::exit(1);
    }
    KRVoiceKeys::TPublicKey peer;
    std::copy(answer->PublicKey.begin(), answer->PublicKey.end(), peer.begin());
    const auto keys = c.Exchange->Derive(peer, answer->SessionId, true);
    c.Exchange.reset();
    if (keys)
      c.Link = std::make_unique<TKRVoiceLink>(*keys, answer->SessionId, true);
    c.Udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.Server = any;
    c.Server.sin_port = htons(answer->Port);
    if (!c.Link || !c.Link->Valid() || c.Udp < 0 ||
        bind(c.Udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      std::fprintf(stderr, "fanout_load: voice session failed\n");
      std::exit(1);
    }
    epoll_event ev{EPOLLIN, {.u32 = index | UdpTag}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c.Udp, &ev);
    c.LastReport = NowUs();
    Tick(c, out);  // the Hello at once
    ++loggedIn;
  };
  // Hundreds of TLS logins take the server a while on a busy machine.
  const int64_t deadline = NowNs() + 300 * int64_t(1000000000);

  while (true) {
    const int64_t now = NowNs();
    if (now > deadline) {
      std::fprintf(stderr, "fanout_load: gave up, %d of %d logged in\n", loggedIn, count);
      return 1;
    }
    // Datagram listeners are measured once their audio comes that way (or a while has gone
    // by: those still without are then counted as they are).
    if (phase == Login && loggedIn == count && udp && !allUp) {
      if (!upSince)
        upSince = now;
      allUp = now - upSince > 10 * int64_t(1000000000) ||
              std::all_of(clients.begin(), clients.end(), [](const TClient& c) { return c.UdpUp; });
    }
    if (phase == Login && loggedIn == count && (!udp || allUp)) {
      phase = Warm;
      w0 = now + warmNs;
      w1 = w0 + measureNs;  // set together: which frames count depends on the stamp alone
    } else if (phase == Warm && now >= w0) {
      phase = Measure;
      for (TClient& c : clients) c.SegsAtStart = DataSegsIn(c.Fd);
      cpu0 = SchedNs(pid);
      stat0 = ProcStat::CpuSeconds(pid);
    } else if (phase == Measure && now >= w1) {
      cpu1 = SchedNs(pid);
      stat1 = ProcStat::CpuSeconds(pid);
      for (TClient& c : clients) c.SegsAtStart = DataSegsIn(c.Fd) - c.SegsAtStart;
      phase = Grace;
      endAt = now + GraceNs;
    } else if (phase == Grace && now >= endAt) {
      break;
    }
    if (udp && now >= nextTick) {
      nextTick = now + TickNs;
      for (TClient& c : clients)
        if (c.Link) {
          Tick(c, out);
          deliver(c);
        }
    }
    const int n = epoll_wait(ep, evs, 512, 5);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u32 & UdpTag) {
        TClient& c = clients[evs[i].data.u32 & ~UdpTag];
        while (true) {
          const ssize_t got = recv(c.Udp, buf, sizeof buf, 0);
          if (got <= 0)
            break;
          if (got > KRDatagram::MaxSize)
            continue;
          if (c.Link->Open(buf, got, NowUs()) == KRDatagram::TType::Voice)
            deliver(c);
        }
        continue;
      }
      TClient& c = clients[evs[i].data.u32];
      // TLS may hold decrypted bytes the socket no longer shows: read until nothing is left.
      for (bool more = true; more;) {
        const ssize_t got = ReadSome(c, buf, sizeof buf);
        const int64_t at = NowNs();
        if (got < 0)
          break;
        if (got == 0) {
          ++disconnected;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.Fd, nullptr);
          break;
        }
        more = c.Tls != nullptr;
        c.Pending.append(buf, size_t(got));
        size_t off = 0;
        while (c.Pending.size() - off >= 4) {
          uint32_t be;
          std::memcpy(&be, c.Pending.data() + off, 4);
          const uint32_t len = ntohl(be);
          if (c.Pending.size() - off - 4 < len)
            break;
          const char* body = c.Pending.data() + off + 4;
          off += 4 + len;
          if (len == LoginBlock) {
            if (!c.LoggedIn) {
              c.LoggedIn = true;
              if (udp)
                offerVoice(c);
              else
                ++loggedIn;
            } else if (udp && !c.Link) {
              startVoice(c, evs[i].data.u32, body);
            }
            openMore();
            continue;
          }
          onFrame(c, body, len, at, false);
        }
        c.Pending.erase(0, off);
      }
    }
  }

  // Every frame some client got was sent; what a client lacks of them it missed.
  std::unordered_set<int64_t> sent;
  uint64_t delivered = 0, segs = 0, received = 0, byDatagram = 0;
  for (const TClient& c : clients) {
    sent.insert(c.Stamps.begin(), c.Stamps.end());
    delivered += c.FramesInWindow;
    byDatagram += c.ByDatagram;
    segs += c.SegsAtStart;
  }
  // The worst listener's loss beside the total: a sound link should lose nothing anywhere.
  uint64_t worst = 0;
  for (const TClient& c : clients) {
    received += c.Stamps.size();
    worst = std::max<uint64_t>(worst, sent.size() - std::min(sent.size(), c.Stamps.size()));
  }
  const uint64_t missing = sent.size() * clients.size() - received;
  const double cpuNs = double(cpu1 - cpu0);
  std::printf(
      "{\"clients\": %d, \"frames_sent\": %zu, \"frames_expected\": %lld, \"frames_received\": "
      "%llu, \"frames_missing\": %llu, \"bad_frames\": %llu, \"disconnected\": %llu, "
      "\"latency_us\": {\"median\": %.1f, \"p99\": %.1f, \"max\": %.1f}, "
      "\"cpu_us_per_frame\": %.3f, \"stat_cpu_us_per_frame\": %.3f, \"peak_rss_kb\": %ld, "
      "\"segments_per_frame\": %.4f, \"cpu_ns\": %.0f, \"stat_cpu_us\": %.0f, "
      "\"frames_delivered\": %llu, \"segments\": %llu, \"frames_by_datagram\": %llu, "
      "\"worst_listener_missing\": %llu}\n",
      count, sent.size(), (long long)(measureNs / 10000000), (unsigned long long)received,
      (unsigned long long)missing, (unsigned long long)bad, (unsigned long long)disconnected,
      Pick(latencies, 0.5) / 1e3, Pick(latencies, 0.99) / 1e3,
      (latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end())) / 1e3,
      delivered ? cpuNs / 1e3 / double(delivered) : 0.0,
      delivered ? (stat1 - stat0) * 1e6 / double(delivered) : 0.0, ProcStat::StatusKb(pid, "VmHWM"),
      delivered ? double(segs) / double(delivered) : 0.0, cpuNs, (stat1 - stat0) * 1e6,
      (unsigned long long)delivered, (unsigned long long)segs, (unsigned long long)byDatagram,
      (unsigned long long)worst);
  if (argc > 7) {
    FILE* f = std::fopen(argv[7], "wb");
    if (!f ||
        std::fwrite(latencies.data(), sizeof(int64_t), latencies.size(), f) != latencies.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "fanout_load: cannot write %s\n", argv[7]);
      return 1;
    }
  }
  return 0;
}
