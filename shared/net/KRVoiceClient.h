// The client's UDP side of a connection that negotiated voice datagrams: its own socket, the
// session the server's answer names, and which way the microphone goes.
//
// The client speaks first, so a NAT in front of it needs no forwarding: a Hello, then a Ping
// every half second (every five once it has fallen back to TCP), each answered by a Pong. The
// microphone goes by datagram while the server is heard (an authentic datagram within 3 s)
// and hears us (a pong to our pings); otherwise over the connection. Audio from the server
// comes whichever way it sends it; what comes by datagram is put in order here and handed
// on like a frame read from the connection.
//
// Everything runs on the main event loop.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KRProtocol.h"
#include "KRVoiceKeys.h"

class QUdpSocket;
class TKRVoiceLink;

class TKRVoiceClient {
 public:
  using TClock = std::function<int64_t()>;  // µs, monotonic
  // How often the path is looked at: pings, reports and the way the microphone goes.
  static constexpr int TickMs = 100;

  TKRVoiceClient();
  ~TKRVoiceClient();
  TKRVoiceClient(const TKRVoiceClient&) = delete;
  TKRVoiceClient& operator=(const TKRVoiceClient&) = delete;

  // A fresh key pair and the offer that carries it; empty when no key could be made.
  QString Offer();
  // The server's answer, from the connection to Server: opens a socket, says Hello. False
  // (nothing more happens) when the answer is "off" or unusable.
  bool Start(const KRProtocol::TVoiceAnswer& Answer, const QHostAddress& Server);
  void Stop();
  bool Active() const { return FLink != nullptr; }

  // Sends one microphone frame by datagram when that is the way now (true); false: the
  // caller sends it over the connection.
  bool Send(const void* Data, qsizetype Size);
  bool Udp() const;

  struct TFigures {
    bool Udp = false;
    double LossPercent = 0;  // of the server's datagrams to us
    int JitterMs = 0;
    int RoundTripMs = -1;
  };
  std::optional<TFigures> Figures() const;

  // Tests: what a NAT or a firewall does. Blocked drops everything both ways at this end;
  // Rebind moves the session to a new local port (the server must follow).
  void SetBlocked(bool Value) { FBlocked = Value; }
  uint64_t PingsSent() const { return FPingsSent; }
  uint64_t PongsReceived() const { return FPongsReceived; }
  uint64_t FramesReceived() const { return FFramesReceived; }
  bool Rebind();
  uint16_t LocalPort() const;
  void SetClock(TClock Clock);

  // An audio frame from the server by datagram, in order. Data may be rewritten in place by
  // the handler and lives for the call only.
  std::function<void(char* Data, qsizetype Size)> OnAudio;
  // The microphone's way changed (true: datagrams).
  std::function<void(bool Udp)> OnRouteChange;

 private:
  bool Open();
  void ReleaseSocket();
  void DoReadyRead();
  void DoTick();
  void Deliver();
  void Transmit(const QByteArray& Datagram);

  std::unique_ptr<KRVoiceKeys::TExchange> FExchange;
  std::unique_ptr<TKRVoiceLink> FLink;
  std::unique_ptr<QUdpSocket> FSocket;
  QHostAddress FServer;
  uint16_t FServerPort = 0;
  QTimer FTick;
  QTimer FHold;  // a frame the receiver waits for falls due
  TClock FClock;
  int64_t FLastReport = 0;
  bool FLastUdp = false;
  bool FBlocked = false;
  uint64_t FPingsSent = 0, FPongsReceived = 0, FFramesReceived = 0;
  QByteArray FIn, FOut, FFrame;
};
