// The server's TCP side: listens on the plain port and, when TLS is on, on a second port whose
// connections carry the very same frames inside TLS 1.3; reads frames from every connection,
// hands logins, commands and audio to its owner through events, relays captured audio to every
// logged-in connection and says goodbye to each client when it stops. Both ports are held to
// the same bounds: the login grace (a TLS handshake counts toward it), the throttle and every
// backlog bound.
//
// Everything runs on the thread that owns the object (the main event loop), but for the costly
// steps of password checks and TLS handshakes, which run on worker threads: sockets are
// non-blocking and no call here waits for the network. A flood of connections costs the loop
// O(1) per connection: one sweep timer serves every connection's grace and close deadline,
// connections not logged in are capped per address and in total (beyond the caps they are
// closed at once), and what a flood repeats is logged as a summary, not line by line.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "KRConnectionCaps.h"
#include "KRDeadlines.h"
#include "KREventDigest.h"
#include "KRLoginThrottle.h"
#include "KRMemoryTrim.h"
#include "KRProtocol.h"
#include "KRServerSessions.h"
#include "KRTcpInfo.h"
#include "KRTlsIdentity.h"
#include "KRTypes.h"
#include "KRVoiceServer.h"
#include "KRWorkerThreads.h"

class TKRTlsContext;
class QTcpServer;
class QTcpSocket;

enum class TNetworkProtocol : uint8_t { npTCP, npUDP };

// One open connection, as the owner may see it.
struct TClientInfo {
  QTcpSocket* PeerThread = nullptr;  // the connection this record belongs to; not owned
  QString User;                      // empty until the login is accepted
  bool IsAuthenticated = false;
  uint64_t DroppedFrames = 0;  // audio frames not sent because the client fell behind
  // Set by the owner: the peer has named an Opus codec, so it is one of this project's
  // clients and may be sent what only those understand.
  bool SpeaksOpus = false;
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
  // Failed logins from one address within the window that block it for the next window (see
  // TKRLoginThrottle).
  static constexpr int MaxFailedLogins = TKRLoginThrottle::MaxFailedLogins;
  static constexpr qint64 FailedLoginWindowMs = TKRLoginThrottle::WindowMs;
  static constexpr int DefaultLoginTimeoutMs = 10 * 1000;
  // Logins waiting for a worker, from every address together. A flood beyond it sheds the
  // oldest waiting connections first.
  static constexpr int MaxQueuedLoginChecks = 32;
  // Logins from one address (IPv6: one /64) waiting at once; more are refused unchecked.
  static constexpr int MaxQueuedLoginsPerAddress = 8;
  // How long the connection that keyed PTT may send no audio before PTT is released; also how
  // long it may read none of the audio it is sent.
  static constexpr int DefaultKeyingSilenceMs = 2000;
  // Connections not logged in, from one address (IPv6: one /64) and from every address that has
  // not logged in before; beyond them a new connection is closed at once (beyond the first, the
  // address's oldest makes room for it, unless its login is being checked). Addresses that have
  // logged in before have a reserve of their own (see TKRConnectionCaps). A low descriptor
  // limit lowers the total and the reserve at the start, to half of it together.
  static constexpr int MaxPreLoginPerAddress = TKRConnectionCaps::DefaultPerAddress;
  static constexpr int MaxPreLoginConnections = TKRConnectionCaps::DefaultTotal;
  static constexpr int KnownAddressReserve = TKRConnectionCaps::DefaultReserve;
  // Connections the kernel completes before the loop takes them: a burst beyond it is dropped
  // and retried by the client a second later, the owner's among them.
  static constexpr int ListenBacklog = 1024;
  // The pace of the sweep over every deadline: the login grace and a close's are this late at
  // most.
  static constexpr int SweepIntervalMs = 100;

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
  // The TLS port: off unless enabled and given an identity. Port 0 picks a free one (tests).
  bool GetTlsEnabled() const { return FTlsEnabled; }
  void SetTlsEnabled(bool Value);
  int GetTlsPort() const { return FTlsPort; }
  void SetTlsPort(int Value);
  // The certificate and key the TLS port shows; takes effect at the next start.
  void SetTlsIdentity(const KRTlsIdentity::TIdentity& Identity);
  int GetBoundTlsPort() const;
  // The plain port may be switched off for owners whose clients all speak TLS.
  bool GetPlainEnabled() const { return FPlainEnabled; }
  void SetPlainEnabled(bool Value);
  // Bytes a TLS 1.3 record adds to the frame it carries (header, content type, AEAD tag): the
  // kernel's queue of a TLS connection holds ciphertext, so its time bound counts these too.
  static constexpr int TlsRecordOverhead = 5 + 1 + 16;
  // The UDP port for the voice datagrams of this project's clients: -1 (the default) is the
  // plain port's number (the TLS port's when the plain port is off), 0 is off. A port that
  // cannot be bound leaves every client on TCP and is reported; the server runs on.
  int GetUdpPort() const { return FUdpPort; }
  void SetUdpPort(int Value);
  int GetBoundUdpPort() const { return FVoice.BoundPort(); }
  TKRVoiceServer& GetVoice() { return FVoice; }
  const TKRVoiceServer& GetVoice() const { return FVoice; }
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
  const TKRServerSessions& GetSessions() const { return FSessions; }

  // The byte rate of the audio being broadcast (frame bodies per second); it turns the time
  // bound into bytes. 0, the start value, means unknown: only the byte bounds apply then.
  uint32_t GetAudioByteRate() const { return FAudioByteRate; }
  void SetAudioByteRate(uint32_t BytesPerSec);
  int GetAudioBacklogMs() const { return FAudioBacklogMs; }
  void SetAudioBacklogMs(int Ms);  // at least 0; a frame still goes out when nothing waits
  // The time bound in bytes at the present rate; 0 while the rate is unknown.
  qint64 GetAudioBacklogBytes() const { return FAudioBacklogBytes; }

  // A connection not logged in after this long is closed, unless its check still waits for
  // a worker (behind a flood of others).
  int GetLoginTimeout() const { return FLoginTimeoutMs; }
  void SetLoginTimeout(int Ms) { FLoginTimeoutMs = Ms; }
  // Connections closed unchecked because the check queue was full.
  uint64_t GetShedLogins() const { return FShedLogins; }
  // The caps on connections not logged in, from strangers and from known addresses; they take
  // effect at the next start, lowered to what the descriptor limit allows.
  void SetPreLoginLimits(int Total, int Reserve);
  // Connections closed at once beyond the caps on connections not logged in: new ones, and an
  // address's oldest when a new one from it took its place.
  uint64_t GetRefusedConnections() const { return FRefusedConnections; }
  // Logins waiting for a worker now.
  uint64_t GetQueuedLogins() const { return FLoginQueue.size(); }
  // While a connection holds PTT, its audio is expected: after this long without a frame from
  // it PTT is released (OnKeyingEnded, then OnPTT), and it must key again. So it is when for
  // this long it has read so little that the audio it is sent is dropped: a client that does
  // not read is hung or gone. 0: no limit.
  int GetKeyingSilenceLimit() const { return FKeyingSilenceMs; }
  void SetKeyingSilenceLimit(int Ms);
  void SetClock(TClock Clock);
  // The radio was unkeyed without its keyer (its control link was lost): the connection that
  // holds PTT, and it alone, is sent ClientText as an information block (63 characters at
  // most), loses PTT as a silent keyer does and must key again; OnPTT(false) follows. False,
  // and nobody told, when no connection holds PTT.
  bool ReleaseKeying(const QString& ClientText);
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
  // The record of the connection whose login, codec request or audio frame the event being
  // raised (OnLoginRequest, OnCodecRequest, OnAudioStream) carries; nullptr outside them.
  TClientInfo* GetCommandSender() const { return FSender; }
  // One command block to the connection of a record (nothing when it has gone).
  void SendCommandTo(const TClientInfo* Info, const QString& Text);
  // How late the path of the connection whose audio OnAudioStream delivered last brings a
  // segment it had to resend (see KRTcpInfo), in ms.
  uint16_t AudioResendLatenessMs() const;
  // The kernel's round-trip estimate of every logged-in connection, in ms, by user name
  // (-1 where the platform does not tell). Asks the kernel once per connection: call it at a
  // display's pace, not per frame.
  std::vector<std::pair<QString, int>> RoundTrips() const;
  // Each user's voice path (nullopt: TCP only, no datagrams negotiated), by user name.
  std::vector<std::pair<QString, std::optional<TKRVoiceServer::TPathFigures>>> VoicePaths() const;

  TActiveEvent OnActive;
  TAudioDataEvent OnAudioStream;
  TLoginRequestEvent OnCodecRequest;
  TConnectedUsersEvent OnConnectedUsers;
  TExceptionEvent OnException;
  TLoginRequestEvent OnLoginRequest;
  TActiveEvent OnPTT;
  // PTT was released because its connection fell silent or stopped reading; the text says whose
  // and why.
  TMessageEvent OnKeyingEnded;

 private:
  class TConnection;
  // Names the sender for the duration of one event, and the one before it afterwards (a
  // handler may run the event loop).
  struct TSenderScope {
    TSenderScope(TClientInfo*& Slot, TClientInfo* Info) : FSlot(Slot), FBefore(Slot) {
      Slot = Info;
    }
    ~TSenderScope() { FSlot = FBefore; }
    TClientInfo*& FSlot;
    TClientInfo* FBefore;
  };
  struct TQueuedCheck {
    uint64_t Serial = 0;
    QString Command;
    QHostAddress Address;
    bool Known = false;  // from an address that has logged in before
  };

  void DoNewConnection(QTcpServer* Listener);
  void DoAcceptError(QTcpServer* Listener);
  void MakeRoom(const QHostAddress& Address);
  void DoSweep();
  void ArmSweep();
  bool Tell(TKREventDigest& Digest, const QHostAddress& Address);
  bool Listening() const;
  bool Listen(QTcpServer& Listener, int Port);
  qint64 Queued(const TConnection* C) const;
  bool Decrypt(TConnection* C, const char* Data, qsizetype Size);
  void StepHandshake(TConnection* C, QByteArray Cipher);
  bool Received(TConnection* C, bool Ok);
  void DoReadyRead(TConnection* C);
  void DoDisconnected(TConnection* C);

  void HandleFrame(TConnection* C);
  void HandleCommand(TConnection* C, const QString& Command);
  void HandleLogin(TConnection* C, const QString& Command);
  void StartLoginChecks();
  void RunLoginCheck(TQueuedCheck Check);
  void LoginChecked(const TQueuedCheck& Check, bool Valid, const QString& User,
                    const QString& Failure);
  void ShedOldestLogin();
  void FinishLogin(TConnection* C, const QString& Command, bool Valid, const QString& User);
  bool Consume(TConnection* C, const char* Data, qsizetype Size);
  void HandleAudio(TConnection* C, QByteArray& Frame, bool ByDatagram = false);
  void AnswerVoiceOffer(TConnection* C, const QString& Command);
  void HandleVoiceAudio(uint64_t Serial, const char* Data, qsizetype Size);
  void StartVoice();

  void SendShutdownNotice();
  void SendCommand(TConnection* C, const QString& Text);
  void SendAudio(TConnection* C, const QByteArray& Frame);
  bool FitsAudioBacklog(TConnection* C, qint64 Pending, qsizetype Size);
  void RefuseLogin(TConnection* C, QStringView Reason = KRProtocol::RefusedReason);
  void Write(TConnection* C, const QByteArray& Frame);
  void Transmit(TConnection* C, const QByteArray& Bytes);
  void CloseConnection(TConnection* C);
  void DropConnection(TConnection* C);
  void DropAllConnections();
  void RemoveRecord(TConnection* C);

  TConnection* Find(uint64_t Serial) const;
  void Keyed(TConnection* C);
  void Unkeyed();
  void DoKeyingTimer();
  void CheckKeying();
  bool Revoke(const QString& ClientText, const QString& LogText);

  template <typename F>
  void ForEachConnection(F Fn);
  template <typename F, typename... Args>
  bool Fire(const F& Event, Args&&... args);
  void ReportException(const QString& Message);

  std::unique_ptr<QTcpServer> FServer;         // also owns every connection object
  std::unique_ptr<QTcpServer> FTlsServer;      // the TLS port's listener
  std::unique_ptr<TKRTlsContext> FTlsContext;  // null until an identity is given
  std::vector<TConnection*> FConnections;      // open connections, in order of connection
  QHash<uint64_t, TConnection*> FBySerial;     // every connection object, until it is deleted
  int FIterating = 0;  // >0 while FConnections is walked; removals then leave a null slot
  std::vector<std::unique_ptr<TClientInfo>> FClientInfos;
  QByteArray FAudioFrame;       // Broadcast's frame, its storage kept from one buffer to the next
  TKRServerSessions FSessions;  // login, PTT owner and echo of every connection
  TKRLoginThrottle FThrottle;
  TClock FClock;
  TLoginCheck FLoginCheck;
  std::deque<TQueuedCheck> FLoginQueue;  // oldest first
  int FLoginChecksRunning = 0;
  uint64_t FShedLogins = 0;
  uint64_t FRefusedConnections = 0;
  TKRConnectionCaps FCaps;
  int FPreLoginTotal = MaxPreLoginConnections;
  int FPreLoginReserve = KnownAddressReserve;
  TKRDeadlines FLoginDeadlines;  // connections not logged in yet, by serial
  TKRDeadlines FCloseDeadlines;  // closing connections, aborted when theirs is due
  TKRMemoryTrim FTrim;           // the heap a flood of connections left, given back after it
  QTimer FSweepTimer;            // runs while a deadline or a digest waits
  QTimer FAbortSoon;             // a sweep as soon as the loop is back, for aborts due now
  QTimer FResumeAccepting;       // a listener paused by a failed accept tries again
  // What floods repeat, each told as a summary once a flood goes on.
  TKREventDigest FFailedHandshakes{QStringLiteral("failed TLS handshake"),
                                   QStringLiteral("failed TLS handshakes")};
  TKREventDigest FInvalidData{QStringLiteral("connection closed for invalid data"),
                              QStringLiteral("connections closed for invalid data")};
  TKREventDigest FRefused{QStringLiteral("connection refused or closed unchecked"),
                          QStringLiteral("connections refused or closed unchecked")};
  TKREventDigest FFailedLogins{QStringLiteral("failed login"), QStringLiteral("failed logins")};
  TKREventDigest FFailedAccepts{QStringLiteral("failed accept"), QStringLiteral("failed accepts")};
  // The connection whose socket has the keyed dead-peer bound; 0 for none.
  uint64_t FKeyedSerial = 0;
  int FKeyingSilenceMs = DefaultKeyingSilenceMs;
  QElapsedTimer FKeyingAudio;  // since the keying connection's last audio frame (or its key)
  // Since the audio sent to the keying connection has been dropped without a frame taken in
  // between; invalid while it takes its audio.
  QElapsedTimer FKeyerStall;
  QTimer FKeyingTimer;
  uint64_t FNextSerial = 0;

  bool FActive = false;
  QString FListenError;
  int FConnectedUsersCount = 0;
  qintptr FAudioSender = -1;      // the connection whose audio was delivered last
  bool FAudioByDatagram = false;  // and whether it came by datagram
  TClientInfo* FSender = nullptr;
  mutable KRTcpInfo::TResendLateness FResendLateness;
  int FPort = DefaultPort;
  int FTlsPort = 0;
  int FUdpPort = -1;
  TKRVoiceServer FVoice;  // the UDP side of the connections that negotiated it
  bool FTlsEnabled = false;
  bool FPlainEnabled = true;
  bool FShutdown = false;
  bool FDestroying = false;
  TNetworkProtocol FNetworkProtocol = TNetworkProtocol::npTCP;
  int FLoginTimeoutMs = DefaultLoginTimeoutMs;
  uint64_t FDroppedFrames = 0;
  uint32_t FAudioByteRate = 0;
  int FAudioBacklogMs = DefaultAudioBacklogMs;
  qint64 FAudioBacklogBytes = 0;
  std::unique_ptr<TKRWorkerThreads> FLoginPool;      // created with the first checked login
  std::unique_ptr<TKRWorkerThreads> FHandshakePool;  // created with the first TLS handshake
};
