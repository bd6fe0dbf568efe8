// The client's TCP transport: connects to one server, sends the login the moment the
// connection is up, writes command blocks and audio frames, and sorts every received frame
// into audio, messages and the codec answer.
//
// With Secure set the same frames travel inside TLS 1.3 (to the server's TLS port). The server
// is trusted when its certificate chain verifies for the host name, or when its certificate's
// fingerprint is the pinned one; anything else ends the attempt before the login leaves, with
// OnTlsRefused saying why. There is never a fall-back to the plain port.
//
// A server of this project (one reached over TLS, or one whose codec answer says it speaks
// Opus) is offered voice datagrams once the login is answered, when UseUdp is set; what it
// answers starts the UDP side (TKRVoiceClient), and audio then goes by datagram while that
// path works and over the connection otherwise. An existing server is never offered anything.
//
// Everything runs on the main event loop with a non-blocking socket. Received frames are
// handed on one at a time, in arrival order, synchronously from the socket's read
// notification; each is fully handled before the next is looked at.
#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include "KRProtocol.h"
#include "KRTcpInfo.h"
#include "KRTypes.h"
#include "KRVoiceClient.h"
#include "KRWire.h"

class QSslError;
class QTcpSocket;

// Why a TLS connection attempt was ended before the login.
struct TTlsRefusal {
  enum class TKind : uint8_t {
    Unknown,    // not verifiable and no fingerprint pinned: ask the user (trust on first use)
    Changed,    // not verifiable and not the pinned certificate
    Handshake,  // no TLS handshake at all (a plain port, a broken server)
  };
  TKind Kind = TKind::Handshake;
  QString Seen;    // the fingerprint the server showed; empty for Handshake
  QString Pinned;  // the pinned one; empty when none
  QString Text;    // for the user
};

class TKRClientNetwork {
 public:
  // Asks the owner for the text of the first command block (the login); an empty answer
  // sends nothing.
  using TConnectCommandEvent =
      std::function<void(TKRClientNetwork* Sender, QString& ConnectCommand)>;

  static constexpr int DefaultConnectTimeout = 15000;  // ms
  static constexpr int MaxConnectTimeout = 120000;     // ms
  // How long the server may take to answer the login before the connection counts as not
  // answered ("no response").
  static constexpr int DefaultLoginAnswerTimeout = 10000;  // ms
  // Unsent bytes above which further audio frames are dropped (commands never are).
  static constexpr qint64 DefaultSendBacklogLimit = 256 * 1024;

  TKRClientNetwork();
  ~TKRClientNetwork();
  TKRClientNetwork(const TKRClientNetwork&) = delete;
  TKRClientNetwork& operator=(const TKRClientNetwork&) = delete;

  // Starts a connection attempt and returns at once; the outcome arrives as status events.
  // Does nothing with an empty host or port 0, or while an attempt or a connection is up.
  void Connect();
  void Disconnect();
  // The command text with its prefix; goes out as one command block. Nothing happens while
  // not connected.
  void SendCommand(const QString& Command);
  // One audio frame of Size bytes. Nothing happens while not connected.
  void SendStream(const void* Data, qsizetype Size);
  void SendStream(const QByteArray& MS) { SendStream(MS.constData(), MS.size()); }
  // Sorts one received frame body. Data stays owned by the caller; audio handlers may
  // rewrite it in place during the call.
  void DoReceivedData(char* Data, qsizetype Size);

  static QString ConnectionStatusText(TConnectionStatus Value);

  bool GetAskToStop() const { return FAskToStop; }
  void SetAskToStop(bool Value) { FAskToStop = Value; }
  bool GetConnected() const { return FConnected; }
  TConnectionStatus GetConnectionStatus() const { return FConnectionStatus; }
  void SetConnectionStatus(TConnectionStatus Value);
  bool GetReady() const { return FReady; }
  int GetConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int Ms);  // clamped to 1 .. MaxConnectTimeout
  int GetLoginAnswerTimeout() const { return FLoginAnswerTimeout; }
  void SetLoginAnswerTimeout(int Ms) { FLoginAnswerTimeout = std::max(Ms, 1); }
  // While keyed (transmitting), a server that vanished without a close is given up within
  // seconds; otherwise within the longer bound (see KRDeadPeer).
  bool GetKeyed() const { return FKeyed; }
  void SetKeyed(bool Value);
  qint64 GetSendBacklogLimit() const { return FSendBacklogLimit; }
  void SetSendBacklogLimit(qint64 Bytes) { FSendBacklogLimit = Bytes; }
  // Audio frames dropped because the connection could not take them fast enough.
  quint64 GetDroppedFrames() const { return FDroppedFrames; }
  // How late this connection's path brings a segment it had to resend (see KRTcpInfo), in ms.
  uint16_t ResendLatenessMs() const;
  // The connection's socket descriptor; -1 while there is none.
  qintptr GetSocketDescriptor() const;
  // The kernel's round-trip estimate of the connection in ms; -1 when not connected or the
  // platform does not tell.
  int RoundTripMs() const;

  // Offer voice datagrams to a server of this project (from the next codec answer on).
  bool UseUdp = true;
  // The UDP side while the server has taken the offer; null otherwise.
  const TKRVoiceClient* GetVoice() const { return FVoice.get(); }
  TKRVoiceClient* GetVoice() { return FVoice.get(); }
  // The clock the UDP side reads (tests move it by hand); empty: the steady clock.
  TKRVoiceClient::TClock VoiceClock;

  QString Host = QStringLiteral("localhost");
  uint16_t AudioPort = KRProtocol::DefaultPort;
  // TLS to the server's TLS port, and the fingerprint (any written form) to trust.
  bool Secure = false;
  QString PinnedFingerprint;

  TAudioDataEvent OnAudioStream;
  TConnectCommandEvent OnConnectCommand;
  TConnectionStatusEvent OnConnectionStatus;
  TLoginRequestEvent OnLoginRequest;
  TMessageEvent OnMessage;
  TExceptionEvent OnNetworkException;
  // A TLS attempt ended before the login; the status then goes to "connection refused". Its
  // text also goes to OnNetworkException.
  std::function<void(const TTlsRefusal& Refusal)> OnTlsRefused;

 private:
  void DoSocketStateChanged(QAbstractSocket::SocketState State);
  void DoSocketConnected();
  void DoSocketError(QAbstractSocket::SocketError Error);
  void DoSslErrors(const QList<QSslError>& Errors);
  void RefuseTls(TTlsRefusal Refusal);
  void DoSocketDisconnected();
  void DoConnectTimeout();
  void DoLoginAnswerTimeout();
  void DoReadyRead();
  void ReadFrames();
  template <typename F>
  void Shielded(F&& f);
  void ReportException(const QString& Text);
  void OfferVoice(const QString& CodecAnswer);
  void StartVoice(const QString& Answer);

  // What the connection reports when it is up, and when it went down.
  void StatusNotification(TConnectionStatus Value);
  void TCPClientConnected();
  void TCPClientDisconnected();

  void FailConnect(TConnectionStatus Value);
  void PeerClosed();
  void EndConnection();
  void Write(const QByteArray& Frame);
  qint64 Unsent() const;
  bool IsOpen() const;
  // Detaches the socket from this transport and closes it; a graceful close still sends
  // what was written before.
  void ReleaseSocket(bool Graceful);

  QTcpSocket* FSocket = nullptr;
  mutable KRTcpInfo::TResendLateness FResendLateness;
  QTimer FConnectTimer;
  QTimer FLoginAnswerTimer;
  uint64_t FGeneration = 0;  // changes whenever the socket is released
  bool FConnecting = false;
  bool FTlsRefused = false;  // this attempt's refusal has been told
  bool FConnectingReported = false;
  bool FReaderRunning = false;
  uint64_t FReadingGeneration = 0;  // the connection being read, 0 when none

  KRWire::TFrameReader FFrameReader;
  bool FToldOversize = false;  // an oversized audio frame was reported on this connection
  QByteArray FReadBuffer;
  QByteArray FFrame;

  bool FAskToStop = false;
  bool FConnected = false;
  TConnectionStatus FConnectionStatus = TConnectionStatus::cNone;
  bool FReady = true;
  int FConnectTimeout = DefaultConnectTimeout;
  int FLoginAnswerTimeout = DefaultLoginAnswerTimeout;
  bool FKeyed = false;
  qint64 FSendBacklogLimit = DefaultSendBacklogLimit;
  quint64 FDroppedFrames = 0;
  std::unique_ptr<TKRVoiceClient> FVoice;  // from the offer until the connection ends
  bool FAudioByDatagram = false;           // the last audio frame came by datagram
  bool FVoiceOffered = false;              // on this connection (once, whatever the answer)
};
