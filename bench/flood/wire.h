// The few pieces of the wire and of the clock the flood benchmark's parts share: frames are a
// 4-byte big-endian length and a body; a command is a 150-byte body of 75 UTF-16LE characters.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

namespace flood {

constexpr int CommandBlock = 150;

inline int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t Ms(int64_t ms) {
  return ms * 1000000;
}

// The measuring thread may run at a real-time priority (so that its own stamps are not late
// behind the flood); everything else it starts goes back to the normal one.
inline void NormalPriority() {
  const sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
}

inline std::string Frame(const std::string& body) {
  const uint32_t be = htonl(uint32_t(body.size()));
  return std::string(reinterpret_cast<const char*>(&be), 4) + body;
}

// "KAVREL||" and the text, padded with blanks to the block.
inline std::string CommandFrame(const std::string& text) {
  std::string body(CommandBlock, '\0');
  const std::string full = "KAVREL||" + text;
  for (int i = 0; i < CommandBlock / 2; ++i)
    body[2 * i] = i < int(full.size()) ? full[size_t(i)] : ' ';
  return Frame(body);
}

// The text of a command body (ASCII is all the server sends), trailing blanks cut.
inline std::string CommandText(const std::string& body) {
  std::string text;
  for (size_t i = 0; i + 1 < body.size(); i += 2) text += body[i];
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline sockaddr_in Loopback(int port, int lastByte = 1) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl((127u << 24) | uint32_t(lastByte));
  return a;
}

// A non-blocking connection from 127.0.0.1; -1 when the socket cannot be had.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Splits what a connection reads into frames.
class TFrameSplitter {
 public:
  // False when the length is absurd (not the server speaking).
  bool Add(const char* data, size_t size, const std::function<void(const std::string&)>& onFrame) {
    FPending.append(data, size);
    size_t off = 0;
    while (FPending.size() - off >= 4) {
      uint32_t be;
      std::memcpy(&be, FPending.data() + off, 4);
      const uint32_t len = ntohl(be);
      if (len > (1u << 20))
        return false;
      if (FPending.size() - off - 4 < len)
        break;
      onFrame(FPending.substr(off + 4, len));
      off += 4 + len;
    }
    FPending.erase(0, off);
    return true;
  }

 private:
  std::string FPending;
};

}  // namespace flood
