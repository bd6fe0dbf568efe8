// The server's TCP side: listens on one port, reads frames from every connection, hands
// logins, commands and audio to its owner through events, relays captured audio to every
// logged-in connection and says goodbye to each client when it stops.
//
// Everything runs on the thread that owns the object (the main event loop): sockets are
// non-blocking and no call here waits for the network.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "KRProtocol.h"
#include "KRServerSessions.h"
#include "KRTcpInfo.h"
#include "KRTypes.h"

class QTcpServer;
class QTcpSocket;
class QThreadPool;

enum class TNetworkProtocol : uint8_t { npTCP, npUDP };

// One open connection, as the owner may see it.
struct TClientInfo {
  QTcpSocket* PeerThread = nullptr;  // the connection this record belongs to; not owned
  QString User;                      // empty until the login is accepted
  bool IsAuthenticated = false;
  uint64_t DroppedFrames = 0;  // audio frames not sent because the client fell behind
};

class TKRServerNetwork {
 public:
  static constexpr int DefaultPort = KRProtocol::DefaultPort;
  static constexpr int MaxPort = KRProtocol::MaxPort;
  // Unsent bytes a connection may hold before further audio frames to it are dropped.
  static constexpr qint64 SendQueueLimit = 64 * 1024;
  // Unsent bytes after which a connection is ended: commands are never dropped, so a client
  // that reads nothing, not even its replies, could otherwise grow them without end.
  static constexpr qint64 BacklogLimit = 16 * SendQueueLimit;
  // Audio a connection may have waiting for it, ours and (on Linux) the kernel's unsent bytes
  // together, before further audio frames to it are dropped: a client back from an outage
  // then hears the present, not the seconds it missed.
  static constexpr int DefaultAudioBacklogMs = 200;
  // Failed logins from one address within the window that block it for the next window.
  static constexpr int MaxFailedLogins = 5;
  static constexpr qint64 FailedLoginWindowMs = 60 * 1000;
  static constexpr int DefaultLoginTimeoutMs = 10 * 1000;

  // Milliseconds on a monotonic clock; replaceable so tests can move time.
  using TClock = std::function<qint64()>;
  // Whether a login command's name and password admit it; User gets the admitted name.
  using TLoginCheck = std::function<bool(const QString& Command, QString& User)>;
  static constexpr int LoginCheckThreads = 2;

  TKRServerNetwork();
  ~TKRServerNetwork();
  TKRServerNetwork(const TKRServerNetwork&) = delete;
  TKRServerNetwork& operator=(const TKRServerNetwork&) = delete;

  bool GetActive() const { return FActive; }
  void SetActive(bool Value);

  int GetPort() const { return FPort; }
  void SetPort(int Value);
  // The port actually listened on (useful with port 0); 0 while not listening.
  int GetBoundPort() const;
  // Why the last start could not listen ("port 4000 is in use by another program"); empty
  // once a start succeeded.
  QString GetListenError() const { return FListenError; }

  TNetworkProtocol GetNetworkProtocol() const { return FNetworkProtocol; }
  void SetNetworkProtocol(TNetworkProtocol Value) { FNetworkProtocol = Value; }

  QString GetConnectedUsers() const;
  int GetConnectedUsersCount() const { return FConnectedUsersCount; }
  void SetConnectedUsersCount(int Value);

  // Whether some connection has asked for echo (each one's own audio comes back to it).
  bool GetEcho() const { return FSessions.AnyEcho(); }
  const std::vector<std::unique_ptr<TClientInfo>>& GetClientInfos() const { return FClientInfos; }
  uint64_t GetDroppedFrames() const { return FDroppedFrames; }

  // The byte rate of the audio being broadcast (frame bodies per second); it turns the time
  // bound into bytes. 0, the start value, means unknown: only the byte bounds apply then.
  uint32_t GetAudioByteRate() const { return FAudioByteRate; }
  void SetAudioByteRate(uint32_t BytesPerSec);
  int GetAudioBacklogMs() const { return FAudioBacklogMs; }
  void SetAudioBacklogMs(int Ms);  // at least 0; a frame still goes out when nothing waits
  // The time bound in bytes at the present rate; 0 while the rate is unknown.
  qint64 GetAudioBacklogBytes() const { return FAudioBacklogBytes; }

  int GetLoginTimeout() const { return FLoginTimeoutMs; }
  void SetLoginTimeout(int Ms) { FLoginTimeoutMs = Ms; }
  void SetClock(TClock Clock);
  // With a check, each login's password is checked on a worker thread (the derivation takes
  // milliseconds, which the event loop, busy with everyone's audio, must not wait for); the
  // connection reads nothing more until the answer is in. OnLoginRequest then comes only for
  // admitted logins, with ValidLogin true and User set. Check must be safe to call from any
  // thread and must stay valid while this object lives. Without one, OnLoginRequest decides.
  void SetLoginCheck(TLoginCheck Check) { FLoginCheck = std::move(Check); }

  void StartServer();
  void StopServer();
  void Shutdown();

  // Sends one captured buffer as one frame to every logged-in connection. Never waits: a
  // connection that cannot take it now misses this frame.
  void Broadcast(const void* Data, qsizetype Size);
  void Broadcast(const QByteArray& Data) { Broadcast(Data.constData(), Data.size()); }
  // How late the path of the connection whose audio OnAudioStream delivered last brings a
  // segment it had to resend (see KRTcpInfo), in ms.
  uint16_t AudioResendLatenessMs() const;
  // The kernel's round-trip estimate of every logged-in connection, in ms, by user name
  // (-1 where the platform does not tell). Asks the kernel once per connection: call it at a
  // display's pace, not per frame.
  std::vector<std::pair<QString, int>> RoundTrips() const;

  TActiveEvent OnActive;
  TAudioDataEvent OnAudioStream;
  TLoginRequestEvent OnCodecRequest;
  TConnectedUsersEvent OnConnectedUsers;
  TExceptionEvent OnException;
  TLoginRequestEvent OnLoginRequest;
  TActiveEvent OnPTT;

 private:
  class TConnection;
  struct TLoginFailures {
    std::vector<qint64> Times;  // failures still inside the window, oldest first
    qint64 BlockedUntil = 0;
  };

  void DoNewConnection();
  void DoReadyRead(TConnection* C);
  void DoDisconnected(TConnection* C);

  void HandleFrame(TConnection* C);
  void HandleCommand(TConnection* C, const QString& Command);
  void HandleLogin(TConnection* C, const QString& Command);
  void FinishLogin(TConnection* C, const QString& Command, bool Valid, const QString& User);
  bool Consume(TConnection* C, const char* Data, qsizetype Size);
  void HandleAudio(TConnection* C);

  void SendShutdownNotice();
  void SendCommand(TConnection* C, const QString& Text);
  void SendAudio(TConnection* C, const QByteArray& Frame);
  bool FitsAudioBacklog(TConnection* C, qint64 Pending, qsizetype Size);
  void RefuseLogin(TConnection* C);
  void CloseConnection(TConnection* C);
  void DropConnection(TConnection* C);
  void DropAllConnections();
  void RemoveRecord(TConnection* C);

  bool IsLoginBlocked(const QHostAddress& Address);
  void NoteFailedLogin(const QHostAddress& Address);

  template <typename F>
  void ForEachConnection(F Fn);
  template <typename F, typename... Args>
  bool Fire(const F& Event, Args&&... args);
  void ReportException(const QString& Message);

  std::unique_ptr<QTcpServer> FServer;     // also owns every connection object
  std::vector<TConnection*> FConnections;  // open connections, in order of connection
  int FIterating = 0;  // >0 while FConnections is walked; removals then leave a null slot
  std::vector<std::unique_ptr<TClientInfo>> FClientInfos;
  QByteArray FAudioFrame;  // Broadcast's frame, its storage kept from one buffer to the next
  TKRServerSessions FSessions;  // login, PTT owner and echo of every connection
  QHash<QHostAddress, TLoginFailures> FLoginFailures;
  qsizetype FLoginFailuresSweepAt = 64;  // table size at which expired entries are swept
  TClock FClock;
  TLoginCheck FLoginCheck;
  uint64_t FNextSerial = 0;

  bool FActive = false;
  QString FListenError;
  int FConnectedUsersCount = 0;
  qintptr FAudioSender = -1;  // the connection whose audio was delivered last
  mutable KRTcpInfo::TResendLateness FResendLateness;
  int FPort = DefaultPort;
  bool FShutdown = false;
  bool FDestroying = false;
  TNetworkProtocol FNetworkProtocol = TNetworkProtocol::npTCP;
  int FLoginTimeoutMs = DefaultLoginTimeoutMs;
  uint64_t FDroppedFrames = 0;
  uint32_t FAudioByteRate = 0;
  int FAudioBacklogMs = DefaultAudioBacklogMs;
  qint64 FAudioBacklogBytes = 0;
  std::unique_ptr<QThreadPool> FLoginPool;  // created with the first checked login
};
