// What /proc tells of another process, for the benchmarks that measure the real programs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace ProcStat {

// utime + stime from /proc/<pid>/stat, in seconds; 0 when the process is gone.
inline double CpuSeconds(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f)
    return 0;
  char buf[2048] = {};
  const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[got] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  unsigned long long ut = 0, st = 0;
  if (!p ||
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return 0;
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// One "Name: N kB" line of /proc/<pid>/status (VmRSS, VmHWM), in kB; 0 when absent.
inline long StatusKb(int pid, const char* name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  const std::string format = std::string(name) + ": %ld";
  long kb = 0;
  char line[256];
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, format.c_str(), &kb) == 1)
      break;
  if (f)
    std::fclose(f);
  return kb;
}

}  // namespace ProcStat
