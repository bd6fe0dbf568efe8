// The server's UDP side: one socket for every client that negotiated voice datagrams on its
// connection, and each one's session (keys, counters, the address that has proved the key,
// which way its audio goes).
//
//   client                                  server
//   V:1||K:<its key>||        --TCP-->      Answer(): a session, keys from the exchange
//                             <--TCP--      V:<port>:<session>:<our key>||
//   Hello, then Pings (2/s)   --UDP-->      the first authentic one binds the address
//                             <--UDP--      Pong (and a Report of its audio, if any)
//   Voice                     <--UDP-->     Voice
//
// The server never sends to an address that has not proved the key with an authentic
// datagram, and never answers anything else (no reflection, no amplification); an authentic
// datagram from a new address moves the session there at once (a NAT that rebinds). A
// client's audio goes by datagram while its pings arrive and say that it hears the server;
// otherwise the caller sends it over the connection, as to any client.
//
// Everything runs on the thread that owns the object (the main event loop).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "KRDatagramBatch.h"

class QUdpSocket;

class TKRVoiceServer {
 public:
  using TOwner = uint64_t;                  // the connection a session belongs to
  using TClock = std::function<int64_t()>;  // µs, monotonic

  TKRVoiceServer();
  ~TKRVoiceServer();
  TKRVoiceServer(const TKRVoiceServer&) = delete;
  TKRVoiceServer& operator=(const TKRVoiceServer&) = delete;

  // Binds the port (every address, both IP versions); false with the reason when it cannot.
  bool Start(uint16_t Port, QString* Error = nullptr);
  // Ends every session and closes the socket.
  void Stop();
  bool Listening() const;
  uint16_t BoundPort() const;

  // The answer to an owner's voice offer: a new session (replacing the owner's earlier one),
  // or "V:0||" while not listening or when the offer is unreadable.
  QString Answer(TOwner Owner, QStringView Offer);
  void Close(TOwner Owner);

  // Sends one audio frame to the owner by datagram when its audio goes that way now (true);
  // false: the caller sends it over the connection. A full send buffer drops the frame (true).
  bool Send(TOwner Owner, const void* Data, qsizetype Size);
  // The same for one frame to many owners: each datagram is sealed as Queue is called and
  // they all go at the Flush, in as few calls to the kernel as the platform allows. Frame is
  // shared by every owner's repeats, not copied.
  bool Queue(TOwner Owner, const QByteArray& Frame);
  void Flush();

  // What the log shows of an owner's datagram path; nullopt for an owner without a session.
  struct TPathFigures {
    bool Udp = false;        // its audio goes by datagram now
    double LossPercent = 0;  // of its datagrams to us, the last second
    int JitterMs = 0;
  };
  std::optional<TPathFigures> Figures(TOwner Owner) const;
  int SessionCount() const { return static_cast<int>(FSessions.size()); }

  // Frames not sent because the socket's buffer was full.
  uint64_t GetDroppedFrames() const { return FDroppedFrames; }
  // Authentic audio frames handed on, from every client.
  uint64_t FramesReceived() const { return FFramesReceived; }

  // Tests only: the session id handed to an owner, and the address its datagrams go to.
  std::optional<uint32_t> SessionOf(TOwner Owner) const;
  std::optional<std::pair<QHostAddress, uint16_t>> PeerOf(TOwner Owner) const;
  void SetClock(TClock Clock);

  // An authentic audio frame from an owner's client, in sequence order; Data lives for the
  // call only.
  std::function<void(TOwner Owner, const char* Data, qsizetype Size)> OnAudio;

 private:
  struct TSession;
  void DoReadyRead();
  void Handle(const char* Data, qsizetype Size, const QHostAddress& From, uint16_t Port);
  TSession* FindOwner(TOwner Owner) const;
  void Transmit(const TSession& S, const QByteArray& Datagram);
  void Deliver(uint32_t Id);
  static void Retire(std::unique_ptr<TSession> S);

  std::unique_ptr<QUdpSocket> FSocket;
  std::unordered_map<uint32_t, std::unique_ptr<TSession>> FSessions;  // by session id
  std::unordered_map<TOwner, uint32_t> FOwners;
  TClock FClock;
  QByteArray FIn;     // the datagram being read; its buffer is kept
  QByteArray FPlain;  // its plaintext, and what is sealed next
  QByteArray FOut;
  TKRDatagramBatch FBatch;  // frames queued for the next Flush
  uint64_t FDroppedFrames = 0;
  uint64_t FFramesReceived = 0;
};
