// One run of the server program: its output (standard error and standard output) goes to a
// file, which a thread of ours follows, timing every line as it comes (the log's own stamps
// are whole seconds); the lines about PTT, rigctld and sanitizers are kept.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flood {

class TServerProcess {
 public:
  struct TLine {
    int64_t At;
    std::string Text;
  };

  ~TServerProcess();
  // Env: extra "NAME=value" entries; DISPLAY and WAYLAND_DISPLAY are removed.
  bool Start(const std::string& Program, const std::vector<std::string>& Args,
             const std::vector<std::string>& Env, const std::string& LogFile);
  // Runs Program to its end with Input on standard input; its exit code (-1: no normal end).
  static int Run(const std::string& Program, const std::vector<std::string>& Args,
                 const std::vector<std::string>& Env, const std::string& Input);

  pid_t Pid() const { return FPid; }
  bool Running();
  // Waits for a kept line containing Text; false on time-out or exit.
  bool WaitLine(const std::string& Text, int64_t TimeoutNs);
  std::vector<TLine> Kept() const;
  // The kept lines from index From on.
  std::vector<TLine> KeptSince(size_t From) const;
  uint64_t LineCount() const { return FLineCount; }
  uint64_t LogBytes() const { return FLogBytes; }

  long RssKb() const;
  double CpuSeconds() const;  // user + system
  // SIGTERM, then SIGKILL once GraceNs have passed. The exit code, or -signal.
  int Stop(int64_t GraceNs, bool& Killed);

 private:
  void ReadOutput(int Fd);

  pid_t FPid = -1;
  int FStatus = 0;
  bool FReaped = false;
  std::thread FReader;
  mutable std::mutex FMutex;
  std::vector<TLine> FKept;
  std::atomic<uint64_t> FLineCount{0};
  std::atomic<uint64_t> FLogBytes{0};
  std::atomic<bool> FEnded{false};  // the server has ended: the reader stops at the file's end
};

}  // namespace flood
