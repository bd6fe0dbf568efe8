// One audio frame's datagrams to every listener, handed to the kernel together: on Linux in
// one sendmmsg call per batch, elsewhere one writeDatagram each. The slots' buffers and the
// peers' native addresses are kept from frame to frame, so a frame costs no allocation per
// listener once the batch has grown to the number of listeners.
//
// A datagram the socket cannot take (its buffer full, or any other refusal) is that
// listener's frame lost, never queued: the others still go.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>
#include <array>
#include <cstdint>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

class QUdpSocket;

class TKRDatagramBatch {
 public:
  // Where datagrams go, in the socket's own form as well (made once, when the peer moves).
  struct TPeer {
    QHostAddress Address;
    uint16_t Port = 0;
    std::array<uint8_t, 28> Native{};  // a sockaddr_in or sockaddr_in6
    uint32_t NativeSize = 0;           // 0: none (the portable path is taken)
  };
  // The peer's address in the form the socket takes (a dual-stack socket takes IPv4 peers as
  // mapped IPv6 addresses).
  static TPeer MakePeer(const QUdpSocket& Socket, const QHostAddress& Address, uint16_t Port);

  // A slot for the next datagram to Peer, its buffer to be filled by the caller.
  QByteArray& Add(const TPeer& Peer);
  // Takes back the slot Add gave last (its datagram could not be made).
  void Drop() { --FCount; }
  void Clear() { FCount = 0; }
  int Count() const { return FCount; }

  // Sends every datagram added since the last Flush and empties the batch; the number that
  // did not go.
  int Flush(QUdpSocket& Socket);

 private:
  struct TSlot {
    TPeer Peer;
    QByteArray Data;
  };
  std::vector<TSlot> FSlots;  // the first FCount are in use
  int FCount = 0;
#ifdef Q_OS_LINUX
  std::vector<mmsghdr> FHeaders;
  std::vector<iovec> FPieces;
#endif
};
