/*
 * Runs a fake radio-control server on a loopback TCP port that answers newline-terminated text
 * commands and logs timestamped transitions of its keyed state. The loop calls Accept when the
 * listener is ready and Read when a connection is ready, and Read passes each complete line to
 * Answer. SetMode moves between states: Dead closes every socket, Stopped only unregisters them
 * from the loop, and leaving either state restores listening. In Flood mode, Tick periodically
 * pushes filler data to every open connection.
 */
#include "rig.h"

#include <algorithm>
#include <utility>

namespace flood {

namespace {

// Tick sets the next send time from Now rather than from the previous deadline, so a late tick
// sends one chunk rather than catching up with a burst.
constexpr int64_t ChunkEveryNs = 2000000;
constexpr size_t ChunkBytes = 32 * 1024;

}  // namespace

TFakeRig::TFakeRig(TLoop& Loop) : FLoop(Loop) {
  Listen();
}

TFakeRig::~TFakeRig() {
  while (!FConns.empty()) CloseConn(FConns.back().Fd);
  if (FListener >= 0) {
    FLoop.Remove(FListener);
    close(FListener);
  }
}

bool TFakeRig::Listen() {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(FPort);
  socklen_t len = sizeof a;
  if (bind(FListener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(FListener, 16) != 0) {
    close(FListener);
    FListener = -1;
    return false;
  }
  // The bound port is read back so that FPort holds the port actually assigned to the listener.
  getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  FLoop.Add(FListener, EPOLLIN, [this](uint32_t) { Accept(); });
  return true;
}

void TFakeRig::SetMode(TMode Mode) {
  const TMode was = std::exchange(FMode, Mode);
  if (Mode == was)
    return;
  if (Mode == TMode::Dead) {
    while (!FConns.empty()) CloseConn(FConns.back().Fd);
    FLoop.Remove(FListener);
    close(FListener);
    FListener = -1;
  } else if (Mode == TMode::Stopped) {
    // The sockets stay open, so clients can still connect and send, and the kernel queues that
    // data until the mode changes again.
    for (const TConn& c : FConns) FLoop.Remove(c.Fd);
    FLoop.Remove(FListener);
  } else if (was == TMode::Dead) {
    Listen();
  } else if (was == TMode::Stopped) {
    FLoop.Add(FListener, EPOLLIN, [this](uint32_t) { Accept(); });
    for (const TConn& c : FConns) Watch(c.Fd);
    Accept();
    // Input that was queued while stopped is read at once instead of waiting for another readiness
    // event.
    for (size_t i = 0; i < FConns.size(); ++i) Read(FConns[i].Fd);
  }
}

void TFakeRig::Tick(int64_t Now) {
  if (FMode != TMode::Flood || Now < FNextChunk)
    return;
  FNextChunk = Now + ChunkEveryNs;
  static const std::string chunk = [] {
    std::string s;
    while (s.size() < ChunkBytes) s += "x\n";
    return s;
  }();
  for (const TConn& c : FConns) {
    // The send does not block, so a short or failed send is dropped and FFloodBytes counts only
    // the bytes the kernel accepted.
    const ssize_t n = send(c.Fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      FFloodBytes += uint64_t(n);
  }
}

void TFakeRig::Accept() {
  while (FListener >= 0) {
    const int fd = accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;
    ++FAccepted;
    FConns.push_back(TConn{fd, {}});
    Watch(fd);
  }
}

void TFakeRig::Watch(int Fd) {
  // EPOLLRDHUP wakes Read when the peer hangs up; recv then returns 0 and the connection is
  // closed.
  FLoop.Add(Fd, EPOLLIN | EPOLLRDHUP, [this, Fd](uint32_t) { Read(Fd); });
}

TFakeRig::TConn* TFakeRig::Find(int Fd) {
  const auto it =
      std::find_if(FConns.begin(), FConns.end(), [Fd](const TConn& c) { return c.Fd == Fd; });
  return it == FConns.end() ? nullptr : &*it;
}

void TFakeRig::CloseConn(int Fd) {
  FLoop.Remove(Fd);
  close(Fd);
  std::erase_if(FConns, [Fd](const TConn& c) { return c.Fd == Fd; });
}

void TFakeRig::Read(int Fd) {
  char buf[4096];
  // Reading repeats until recv reports EAGAIN, and Find stops the loop once CloseConn has removed
  // the connection.
  while (TConn* c = Find(Fd)) {
    const ssize_t got = recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (got <= 0) {
      CloseConn(Fd);
      return;
    }
    c->In.append(buf, size_t(got));
    size_t end;
    // A trailing partial line stays in In until a later recv completes it.
    while ((end = c->In.find('\n')) != std::string::npos) {
      const std::string line = c->In.substr(0, end);
      c->In.erase(0, end + 1);
      Answer(*c, line);
    }
  }
}

void TFakeRig::Answer(TConn& C, const std::string& Line) {
  // With a leading '+', the long reply is sent; for example, "+T 1" gives cmd "T 1", sets on to
  // true and replies "set_ptt: 1\nRPRT 0\n".
  const bool extended = !Line.empty() && Line[0] == '+';
  const std::string cmd = extended ? Line.substr(1) : Line;
  std::string out;
  if (cmd.size() >= 3 && cmd[0] == 'T' && cmd[1] == ' ') {
    const bool on = cmd[2] != '0';
    // Only real transitions are logged, so a repeated "T 1" adds one entry.
    if (on != FKeyed)
      FChanges.push_back(TChange{NowNs(), on});
    FKeyed = on;
    out = extended ? "set_ptt: " + cmd.substr(2) + "\nRPRT 0\n" : "RPRT 0\n";
  } else if (cmd == "f") {
    out = extended ? "get_freq:\nFrequency: 145000000\nRPRT 0\n" : "145000000\n";
  } else if (cmd == "m") {
    out = extended ? "get_mode:\nMode: FM\nPassband: 15000\nRPRT 0\n" : "FM\n15000\n";
  } else if (cmd == "t") {
    out = extended ? std::string("get_ptt:\nPTT: ") + (FKeyed ? "1" : "0") + "\nRPRT 0\n"
                   : std::string(FKeyed ? "1" : "0") + "\n";
  } else {
    out = "RPRT -4\n";
  }
  send(C.Fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace flood
