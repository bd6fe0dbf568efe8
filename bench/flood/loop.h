// The measuring side's event loop (one thread, epoll) and the connection of a real user on
// it: it logs in with the right password and hands on every frame with its arrival time.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire.h"

namespace flood {

class TLoop {
 public:
  using THandler = std::function<void(uint32_t Events)>;
  TLoop();
  ~TLoop();
  void Add(int Fd, uint32_t Events, THandler Handler);
  void Modify(int Fd, uint32_t Events);
  void Remove(int Fd);
  // Waits up to TimeoutMs and runs the handlers of what is ready.
  void RunOnce(int TimeoutMs);

 private:
  int FEp;
  std::vector<THandler> FHandlers;  // by descriptor
};

class TUserConn {
 public:
  // Frame handlers get the body and its arrival time.
  std::function<void(const std::string& Text, int64_t At)> OnCommand;
  std::function<void(const std::string& Body, int64_t At)> OnAudio;
  std::function<void(int64_t At)> OnClosed;

  TUserConn(TLoop& Loop, int Port, const std::string& Login);
  ~TUserConn();
  TUserConn(const TUserConn&) = delete;
  TUserConn& operator=(const TUserConn&) = delete;

  // Queued behind what the kernel has not taken yet; nothing is sent before the connect.
  void Send(const std::string& Bytes);
  void Close();

  bool Open() const { return FFd >= 0; }
  bool LoggedIn() const { return FLoggedInAt != 0; }
  int64_t StartedAt() const { return FStartedAt; }
  int64_t LoggedInAt() const { return FLoggedInAt; }
  const std::string& Codec() const { return FCodec; }  // the login's answer
  const std::string& Refusal() const { return FRefusal; }

 private:
  void OnEvent(uint32_t Events);
  void Flush();

  TLoop& FLoop;
  int FFd = -1;
  bool FConnected = false;
  std::string FOut;
  TFrameSplitter FSplitter;
  int64_t FStartedAt = 0;
  int64_t FLoggedInAt = 0;
  std::string FCodec;
  std::string FRefusal;
};

}  // namespace flood
