/*
 * Starts the server program as a child whose standard output and error go to a truncated log file,
 * and follows that file from a reader thread. The thread stamps each complete line with the
 * monotonic clock when it was read and keeps the lines that contain any of KeptTexts. Running
 * polls the child with waitpid WNOHANG and, once it has been reaped, sets FEnded; that tells the
 * reader to stop after one more empty read at the file's end. Stop sends SIGTERM, then SIGKILL
 * after the grace period, and joins the reader, so the kept lines are complete once it returns.
 * FMutex guards only FKept; the counters are atomics. Run is a separate helper that runs a program
 * to its end with input on a pipe.
 */
#include "server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ProcStat.h"
#include "wire.h"

namespace flood {

namespace {

// A line is kept when it contains any of these as a substring; the search stops at the first
// match, so a line is kept once however many of them it holds.
const char* const KeptTexts[] = {"PTT",           "Server active", "rigctld", "Sanitizer",
                                 "runtime error", "Too many",      "Radio",   "Cannot listen"};

// In the child: exec Program with Args; Env added, the display taken away.
[[noreturn]] void Exec(const std::string& Program, const std::vector<std::string>& Args,
                       const std::vector<std::string>& Env) {
  // Undoes any real-time priority inherited from the measuring thread, so the server competes like
  // an ordinary process.
  NormalPriority();
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // putenv stores the pointer it is given rather than a copy, hence the duplicated string.
  for (const std::string& e : Env) putenv(strdup(e.c_str()));
  std::vector<char*> argv{const_cast<char*>(Program.c_str())};
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(Program.c_str(), argv.data());
  // execv returns only on failure; in Start the message lands in the log file, and 127 becomes the
  // exit status.
  std::perror(Program.c_str());
  _exit(127);
}

}  // namespace

// A zero grace means SIGTERM and, if the child is still alive at the next check, SIGKILL at once;
// FEnded lets the reader leave its polling loop so the join can finish.
TServerProcess::~TServerProcess() {
  bool killed = false;
  if (FPid > 0)
    Stop(0, killed);
  FEnded = true;
  if (FReader.joinable())
    FReader.join();
}

bool TServerProcess::Start(const std::string& Program, const std::vector<std::string>& Args,
                           const std::vector<std::string>& Env, const std::string& LogFile) {
  // A file, not a pipe: a reader that falls behind must never hold the server's log writes up.
  const int out = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0)
    return false;
  {
    const std::lock_guard lock(FMutex);
    FKept.clear();
  }
  // Clears the previous run's state before the fork, so Running and the reader start fresh.
  FReaped = FEnded = false;
  FStatus = 0;
  FLineCount = FLogBytes = 0;
  FPid = fork();
  if (FPid == 0) {
    // Both output descriptors share the log file; O_APPEND keeps their writes from overwriting
    // each other, and O_CLOEXEC closes the originals at exec.
    dup2(out, 1);
    dup2(out, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    Exec(Program, Args, Env);
  }
  close(out);
  if (FPid < 0)
    return false;
  // A separate read descriptor starts at offset 0, so the reader sees the file from its first
  // byte.
  const int in = open(LogFile.c_str(), O_RDONLY | O_CLOEXEC);
  FReader = std::thread([this, in] { ReadOutput(in); });
  return true;
}

int TServerProcess::Run(const std::string& Program, const std::vector<std::string>& Args,
                        const std::vector<std::string>& Env, const std::string& Input) {
  int in[2];
  // dup2 makes a descriptor without close-on-exec, so standard input survives the exec while both
  // pipe ends close.
  if (pipe2(in, O_CLOEXEC) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    Exec(Program, Args, Env);
  }
  close(in[0]);
  // All the input goes in one write; if it is larger than the pipe buffer, this blocks until the
  // child reads.
  if (write(in[1], Input.data(), Input.size()) != ssize_t(Input.size()))
    std::fprintf(stderr, "flood_bench: %s did not take its input\n", Program.c_str());
  // Closing the write end gives the child end of file on its standard input.
  close(in[1]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows the file as it grows, every few milliseconds, until the server has ended and all
// of it has been read.
void TServerProcess::ReadOutput(int Fd) {
  NormalPriority();
  std::string pending;
  char buf[65536];
  for (bool ended = false;;) {
    const ssize_t got = read(Fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (ended || got < 0)
        break;
      ended = FEnded;  // one more read after the end is seen: what came just before it
      usleep(3000);
      continue;
    }
    // Every line completed by this chunk shares one stamp: the time the chunk was read, not the
    // time the server wrote it.
    const int64_t at = NowNs();
    FLogBytes += uint64_t(got);
    pending.append(buf, size_t(got));
    size_t end;
    // Text after the last newline waits in pending for the next read; if the file ends there, it
    // is neither counted nor kept.
    while ((end = pending.find('\n')) != std::string::npos) {
      ++FLineCount;
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      for (const char* text : KeptTexts)
        if (line.find(text) != std::string::npos) {
          const std::lock_guard lock(FMutex);
          FKept.push_back(TLine{at, line});
          break;
        }
    }
  }
  close(Fd);
}

bool TServerProcess::Running() {
  if (FPid <= 0 || FReaped)
    return false;
  // Once the child is reaped, FStatus holds its status, and later calls return false without
  // calling waitpid again.
  if (waitpid(FPid, &FStatus, WNOHANG) == FPid)
    FReaped = FEnded = true;
  return !FReaped;
}

bool TServerProcess::WaitLine(const std::string& Text, int64_t TimeoutNs) {
  const int64_t end = NowNs() + TimeoutNs;
  // seen carries over between 10 ms polls, so each kept line is scanned once; it starts at 0, so
  // lines kept before the call also match.
  for (size_t seen = 0; NowNs() < end; usleep(10000)) {
    const std::vector<TLine> kept = Kept();
    for (; seen < kept.size(); ++seen)
      if (kept[seen].Text.find(Text) != std::string::npos)
        return true;
    // Checked after the scan, so a line kept just before the server exited still counts.
    if (!Running())
      return false;
  }
  return false;
}

std::vector<TServerProcess::TLine> TServerProcess::Kept() const {
  const std::lock_guard lock(FMutex);
  return FKept;
}

std::vector<TServerProcess::TLine> TServerProcess::KeptSince(size_t From) const {
  const std::lock_guard lock(FMutex);
  // A From at or past the end gives an empty vector rather than an invalid range.
  return From >= FKept.size() ? std::vector<TLine>()
                              : std::vector<TLine>(FKept.begin() + ptrdiff_t(From), FKept.end());
}

long TServerProcess::RssKb() const {
  return ProcStat::StatusKb(FPid, "VmRSS");
}

double TServerProcess::CpuSeconds() const {
  return ProcStat::CpuSeconds(FPid);
}

int TServerProcess::Stop(int64_t GraceNs, bool& Killed) {
  Killed = false;
  if (Running()) {
    kill(FPid, SIGTERM);
    const int64_t end = NowNs() + GraceNs;
    while (Running() && NowNs() < end) usleep(10000);
    if (Running()) {
      Killed = true;
      kill(FPid, SIGKILL);
      waitpid(FPid, &FStatus, 0);
      FReaped = FEnded = true;
    }
  }
  // The reader stops only after FEnded is set, which happens when the child is reaped here or in
  // Running.
  if (FReader.joinable())
    FReader.join();
  // For example, exit(3) gives 3 and death by SIGKILL gives -9; if no child was ever reaped,
  // FStatus is still 0, giving 0.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -WTERMSIG(FStatus);
}

}  // namespace flood
