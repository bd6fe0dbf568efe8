// Helpers for the client tests: a server that speaks raw bytes, the real programs as child
// processes, and the analysis of a recorded WAV file.
#pragma once

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "KRWire.h"
#include "TestUtil.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& Text, std::ostream* Out) {
  *Out << '"' << Text.toStdString() << '"';
}

namespace kavrel_test {

inline constexpr int NetWaitMs = 20000;  // generous: a loaded 2-core machine

// Accepts connections and keeps every frame the latest one sends, in order; writes exact bytes.
class TFakeServer {
 public:
  TFakeServer() {
    FServer.listen(QHostAddress::LocalHost);
    QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* Socket = FServer.nextPendingConnection()) {
        ++Connections;
        Peer = Socket;
        Frames.clear();
        FReader.Reset();
        QObject::connect(Socket, &QTcpSocket::readyRead, Socket, [this, Socket] {
          if (Socket == Peer)
            Pump();
        });
      }
    });
  }
  quint16 Port() const { return FServer.serverPort(); }

  void Send(const QString& Command) { Write(KRWire::BuildCommandFrame(Command)); }
  void SendAudio(const QByteArray& Body) { Write(KRWire::BuildFrame(Body)); }

  // Command texts without the prefix, trimmed; audio frames as empty optionals.
  std::vector<QString> Commands() const {
    std::vector<QString> Out;
    for (const QByteArray& F : Frames)
      if (F.size() == KRWire::CommandBlockSize)
        Out.push_back(KRWire::DecodeCommandBlock(F.constData(), F.size()).value_or("<bad>"));
    return Out;
  }
  std::vector<QByteArray> Audio() const {
    std::vector<QByteArray> Out;
    for (const QByteArray& F : Frames)
      if (F.size() != KRWire::CommandBlockSize)
        Out.push_back(F);
    return Out;
  }
  bool WaitFrames(size_t N) {
    return WaitFor([this, N] { return Frames.size() >= N; }, NetWaitMs);
  }
  bool WaitCommand(const QString& Text) {
    return WaitFor(
        [&] {
          const auto C = Commands();
          return std::find(C.begin(), C.end(), Text) != C.end();
        },
        NetWaitMs);
  }
  bool WaitPeerClosed() {
    return WaitFor([this] { return !Peer || Peer->state() == QAbstractSocket::UnconnectedState; },
                   NetWaitMs);
  }

  QPointer<QTcpSocket> Peer;
  std::vector<QByteArray> Frames;
  int Connections = 0;

 private:
  void Write(const QByteArray& Bytes) {
    if (Peer) {
      Peer->write(Bytes);
      Peer->flush();
    }
  }
  void Pump() {
    const QByteArray Bytes = Peer->readAll();
    const char* Data = Bytes.constData();
    qsizetype Left = Bytes.size();
    QByteArray Frame;
    while (FReader.Read(Data, Left, Frame) == KRWire::TFrameReader::TResult::Frame)
      Frames.push_back(QByteArray(Frame.constData(), Frame.size()));
  }

  QTcpServer FServer;
  KRWire::TFrameReader FReader;
};

inline quint16 FreePort() {
  QTcpServer Probe;
  Probe.listen(QHostAddress::LocalHost, 0);
  return Probe.serverPort();
}

// One run of a program; its standard error is its log.
class TProgram {
 public:
  TProgram(QString Path, const QProcessEnvironment& Env) : FPath(std::move(Path)), FEnv(Env) {
    FEnv.remove("DISPLAY");
    FEnv.remove("WAYLAND_DISPLAY");
    QObject::connect(&Process, &QProcess::readyReadStandardError,
                     [this] { Log += QString::fromLocal8Bit(Process.readAllStandardError()); });
  }
  ~TProgram() {
    if (Process.state() != QProcess::NotRunning) {
      Process.kill();
      Process.waitForFinished(10000);
    }
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  void Start(const QStringList& Args) {
    Process.setProcessEnvironment(FEnv);
    Process.start(FPath, Args);
  }
  bool WaitLog(const QString& Text, int TimeoutMs = NetWaitMs) {
    WaitFor([&] { return Log.contains(Text) || Process.state() == QProcess::NotRunning; },
            TimeoutMs);
    Log += QString::fromLocal8Bit(Process.readAllStandardError());
    return Log.contains(Text);
  }
  // Exit code, or -1 when it did not end normally in time.
  int WaitExit(int TimeoutMs = 60000) {
    if (!WaitFor([&] { return Process.state() == QProcess::NotRunning; }, TimeoutMs))
      return -1;
    Log += QString::fromLocal8Bit(Process.readAllStandardError());
    return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  }
  int Run(const QStringList& Args) {
    Start(Args);
    return WaitExit();
  }

  QProcess Process;
  QString Log;

 private:
  QString FPath;
  QProcessEnvironment FEnv;
};

// ---- WAV files ----

struct TWav {
  uint16_t Channels = 0;
  uint32_t Rate = 0;
  std::vector<int16_t> Samples;  // interleaved
};

inline uint32_t LittleEndian(const QByteArray& B, qsizetype At, int Bytes) {
  uint32_t V = 0;
  for (int I = Bytes - 1; I >= 0; --I) V = (V << 8) | static_cast<uint8_t>(B[At + I]);
  return V;
}

// A 16-bit PCM WAV file as the virtual recorder writes it; empty Samples when unreadable.
inline TWav ReadWav(const QString& Path) {
  TWav Wav;
  QFile File(Path);
  if (!File.open(QIODevice::ReadOnly))
    return Wav;
  const QByteArray B = File.readAll();
  for (qsizetype At = 12; At + 8 <= B.size();) {
    const QByteArray Id = B.mid(At, 4);
    const qsizetype Size = LittleEndian(B, At + 4, 4);
    const qsizetype Body = At + 8;
    if (Id == "fmt " && Size >= 16) {
      Wav.Channels = static_cast<uint16_t>(LittleEndian(B, Body + 2, 2));
      Wav.Rate = LittleEndian(B, Body + 4, 4);
    } else if (Id == "data") {
      const qsizetype Bytes = std::min(Size, B.size() - Body) / 2 * 2;
      Wav.Samples.resize(Bytes / 2);
      std::memcpy(Wav.Samples.data(), B.constData() + Body, Bytes);
      break;
    }
    At = Body + Size + (Size & 1);
  }
  return Wav;
}

inline void WriteToneWav(const QString& Path, double Hz, uint32_t Rate, double Seconds,
                         double Amplitude = 0.5) {
  const uint32_t Frames = static_cast<uint32_t>(Rate * Seconds);
  QByteArray B;
  auto Put = [&B](uint32_t V, int Bytes) {
    for (int I = 0; I < Bytes; ++I) B.append(static_cast<char>(V >> (8 * I)));
  };
  B.append("RIFF");
  Put(36 + Frames * 2, 4);
  B.append("WAVEfmt ");
  Put(16, 4);
  Put(1, 2);
  Put(1, 2);
  Put(Rate, 4);
  Put(Rate * 2, 4);
  Put(2, 2);
  Put(16, 2);
  B.append("data");
  Put(Frames * 2, 4);
  for (uint32_t I = 0; I < Frames; ++I)
    Put(static_cast<uint16_t>(static_cast<int16_t>(
            std::lround(32767 * Amplitude * std::sin(2 * M_PI * Hz * I / Rate)))),
        2);
  QFile File(Path);
  if (File.open(QIODevice::WriteOnly))
    File.write(B);
}

// What a recording holds of one tone: measured over the 100 ms stretches of the first channel
// that hold sound throughout (a playback device plays silence while it runs dry, and those
// gaps say nothing about the audio that arrived).
struct TToneMeasure {
  int Blocks = 0;     // stretches measured
  double Purity = 0;  // median share of the energy at the tone's frequency (1 = pure)
  double Rms = 0;     // median level
};

inline TToneMeasure MeasureTone(const TWav& Wav, double Hz) {
  TToneMeasure M;
  if (Wav.Channels == 0 || Wav.Rate == 0)
    return M;
  const size_t Block = Wav.Rate / 10;
  const size_t Sub = Wav.Rate / 100;
  const size_t Frames = Wav.Samples.size() / Wav.Channels;
  std::vector<double> Purity, Rms;
  std::vector<double> X(Block);
  for (size_t Start = 0; Start + Block <= Frames; Start += Block) {
    for (size_t I = 0; I < Block; ++I) X[I] = Wav.Samples[(Start + I) * Wav.Channels];
    bool Sounding = true;
    for (size_t S = 0; S < Block && Sounding; S += Sub) {
      double E = 0;
      for (size_t I = S; I < S + Sub; ++I) E += X[I] * X[I];
      Sounding = std::sqrt(E / Sub) > 1000;
    }
    if (!Sounding)
      continue;
    // Goertzel at the tone's frequency; 100 ms holds whole cycles of the tones used here.
    const double W = 2 * M_PI * Hz / Wav.Rate;
    double S1 = 0, S2 = 0, Energy = 0;
    for (double V : X) {
      const double S0 = V + 2 * std::cos(W) * S1 - S2;
      S2 = S1;
      S1 = S0;
      Energy += V * V;
    }
    const double Power = S1 * S1 + S2 * S2 - 2 * std::cos(W) * S1 * S2;
    Purity.push_back(2 * Power / (Block * Energy));
    Rms.push_back(std::sqrt(Energy / Block));
  }
  M.Blocks = static_cast<int>(Purity.size());
  if (M.Blocks == 0)
    return M;
  std::sort(Purity.begin(), Purity.end());
  std::sort(Rms.begin(), Rms.end());
  M.Purity = Purity[Purity.size() / 2];
  M.Rms = Rms[Rms.size() / 2];
  return M;
}

}  // namespace kavrel_test
