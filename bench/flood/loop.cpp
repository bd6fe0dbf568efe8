#include "loop.h"

#include <sys/resource.h>

namespace flood {

TLoop::TLoop() : FEp(epoll_create1(EPOLL_CLOEXEC)) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  FHandlers.resize(size_t(lim.rlim_cur));
}

TLoop::~TLoop() {
  close(FEp);
}

void TLoop::Add(int Fd, uint32_t Events, THandler Handler) {
  FHandlers[size_t(Fd)] = std::move(Handler);
  epoll_event ev{Events, {.fd = Fd}};
  epoll_ctl(FEp, EPOLL_CTL_ADD, Fd, &ev);
}

void TLoop::Modify(int Fd, uint32_t Events) {
  epoll_event ev{Events, {.fd = Fd}};
  epoll_ctl(FEp, EPOLL_CTL_MOD, Fd, &ev);
}

void TLoop::Remove(int Fd) {
  epoll_ctl(FEp, EPOLL_CTL_DEL, Fd, nullptr);
  FHandlers[size_t(Fd)] = nullptr;
}

void TLoop::RunOnce(int TimeoutMs) {
  epoll_event evs[64];
  const int n = epoll_wait(FEp, evs, 64, TimeoutMs);
  for (int i = 0; i < n; ++i) {
    // A handler may remove another descriptor of this batch: look it up each time.
    const THandler handler = FHandlers[size_t(evs[i].data.fd)];
    if (handler)
      handler(evs[i].events);
  }
}

TUserConn::TUserConn(TLoop& Loop, int Port, const std::string& Login)
    : FLoop(Loop), FFd(ConnectLoopback(Port)), FStartedAt(NowNs()) {
  if (FFd < 0)
    return;
  FOut = CommandFrame(Login);
  FLoop.Add(FFd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, [this](uint32_t e) { OnEvent(e); });
}

TUserConn::~TUserConn() {
  if (FFd >= 0) {
    FLoop.Remove(FFd);
    close(FFd);
  }
}

void TUserConn::Send(const std::string& Bytes) {
  if (FFd < 0)
    return;
  FOut += Bytes;
  if (FConnected)
    Flush();
}

void TUserConn::Close() {
  if (FFd < 0)
    return;
  FLoop.Remove(FFd);
  close(FFd);
  FFd = -1;
}

void TUserConn::Flush() {
  while (!FOut.empty()) {
    const ssize_t n = send(FFd, FOut.data(), FOut.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0)
      break;
    FOut.erase(0, size_t(n));
  }
  FLoop.Modify(FFd, EPOLLIN | EPOLLRDHUP | (FOut.empty() ? 0u : uint32_t(EPOLLOUT)));
}

void TUserConn::OnEvent(uint32_t Events) {
  if (!FConnected && (Events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(FFd, SOL_SOCKET, SO_ERROR, &error, &len);
    FConnected = error == 0;
    if (FConnected)
      Flush();
  } else if (FConnected && (Events & EPOLLOUT)) {
    Flush();
  }
  bool closed = !FConnected && (Events & (EPOLLERR | EPOLLHUP));
  char buf[65536];
  while (FConnected && !closed && FFd >= 0) {
    const ssize_t got = recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    if (got <= 0) {
      closed = true;
      break;
    }
    const int64_t at = NowNs();
    closed = !FSplitter.Add(buf, size_t(got), [&](const std::string& body) {
      if (FFd < 0)
        return;  // closed by a handler of an earlier frame
      if (body.size() != CommandBlock) {
        if (OnAudio)
          OnAudio(body, at);
        return;
      }
      const std::string text = CommandText(body);
      if (!FLoggedInAt && text.rfind("KAVREL||C:", 0) == 0) {
        FLoggedInAt = at;
        FCodec = text;
      } else if (!FLoggedInAt && text.rfind("KAVREL||D:", 0) == 0) {
        FRefusal = text;
      }
      if (OnCommand)
        OnCommand(text, at);
    });
  }
  if (closed && FFd >= 0) {
    Close();
    if (OnClosed)
      OnClosed(NowNs());
  }
}

}  // namespace flood
