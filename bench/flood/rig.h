// A fake rigctld on loopback: the radio the server keys. It answers the commands the server
// sends in rigctld's extended form and notes every PTT change with its time, so the bench
// knows when the radio itself was keyed and released, not what the server's log says. It can
// also misbehave:
//   Flood    sends "x\n" lines, 32 KB every 2 ms, to every connection (and still answers);
//   Dead     closes its connections and stops listening, as a killed rigctld; the radio stays
//            as it was; when it comes back it listens on the same port again;
//   Stopped  reads, answers and accepts nothing (as one stopped with SIGSTOP); connections
//            stay open; when it goes on, what waited is read and answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loop.h"

namespace flood {

class TFakeRig {
 public:
  enum class TMode { Normal, Flood, Dead, Stopped };
  struct TChange {
    int64_t At;
    bool On;
  };

  explicit TFakeRig(TLoop& Loop);
  ~TFakeRig();
  int Port() const { return FPort; }
  void SetMode(TMode Mode);
  TMode Mode() const { return FMode; }
  void Tick(int64_t Now);  // the flood's chunks

  bool Keyed() const { return FKeyed; }
  const std::vector<TChange>& Changes() const { return FChanges; }
  int Accepted() const { return FAccepted; }
  uint64_t FloodBytes() const { return FFloodBytes; }

 private:
  struct TConn {
    int Fd;
    std::string In;
  };
  bool Listen();
  void Accept();
  void Read(int Fd);
  void Answer(TConn& C, const std::string& Line);
  void Watch(int Fd);
  void CloseConn(int Fd);
  TConn* Find(int Fd);

  TLoop& FLoop;
  int FListener = -1;
  int FPort = 0;
  TMode FMode = TMode::Normal;
  std::vector<TConn> FConns;
  bool FKeyed = false;
  std::vector<TChange> FChanges;
  int FAccepted = 0;
  uint64_t FFloodBytes = 0;
  int64_t FNextChunk = 0;
};

}  // namespace flood
