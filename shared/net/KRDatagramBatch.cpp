/*
 * Sends one datagram to each listener in a batch. A peer is turned into the socket's native
 * address once and cached in TPeer, so MakePeer must be called again when a peer moves. Add and
 * Drop fill reused slots between flushes, and Flush sends them all and counts the ones that did
 * not go.
 */
#include "KRDatagramBatch.h"

#include <QUdpSocket>
#include <algorithm>
#include <cstring>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

TKRDatagramBatch::TPeer TKRDatagramBatch::MakePeer(const QUdpSocket& Socket,
                                                   const QHostAddress& Address, uint16_t Port) {
  TPeer P;
  P.Address = Address;
  P.Port = Port;
#ifdef Q_OS_LINUX
  sockaddr_storage Own{};
  socklen_t OwnSize = sizeof Own;
  // If the socket's own family cannot be read, NativeSize stays 0 and Flush sends to this peer
  // with writeDatagram.
  if (getsockname(static_cast<int>(Socket.socketDescriptor()), reinterpret_cast<sockaddr*>(&Own),
                  &OwnSize) != 0)
    return P;
  bool IsV4 = false;
  const quint32 V4 = Address.toIPv4Address(&IsV4);
  // An IPv6 peer on an IPv4 socket matches neither branch, so it also takes the portable path.
  if (Own.ss_family == AF_INET && IsV4) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(V4);
    static_assert(sizeof A <= sizeof P.Native);
    std::memcpy(P.Native.data(), &A, sizeof A);
    P.NativeSize = sizeof A;
  } else if (Own.ss_family == AF_INET6) {
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_port = htons(Port);
    if (IsV4) {
      // Setting bytes 10 and 11 to 0xff and putting the IPv4 address in the last four bytes gives
      // the mapped form ::ffff:a.b.c.d that a dual-stack socket takes.
      A.sin6_addr.s6_addr[10] = A.sin6_addr.s6_addr[11] = 0xff;
      const uint32_t Be = htonl(V4);
      std::memcpy(A.sin6_addr.s6_addr + 12, &Be, 4);
    } else {
      const Q_IPV6ADDR V6 = Address.toIPv6Address();
      std::memcpy(A.sin6_addr.s6_addr, V6.c, 16);
      A.sin6_scope_id = Address.scopeId().toUInt();
    }
    static_assert(sizeof A <= sizeof P.Native);
    std::memcpy(P.Native.data(), &A, sizeof A);
    P.NativeSize = sizeof A;
  }
#else
  Q_UNUSED(Socket);
#endif
  return P;
}

QByteArray& TKRDatagramBatch::Add(const TPeer& Peer) {
  if (FCount == static_cast<int>(FSlots.size()))
    FSlots.emplace_back();
  // Slots and their buffers are kept from earlier flushes and reused, not made anew.
  TSlot& S = FSlots[static_cast<size_t>(FCount++)];
  S.Peer = Peer;
  return S.Data;
}

int TKRDatagramBatch::Flush(QUdpSocket& Socket) {
  // The count is reset before sending, so the batch is empty afterwards whatever the sends below
  // do.
  const int Count = std::exchange(FCount, 0);
  int Lost = 0;
#ifdef Q_OS_LINUX
  // The kernel takes at most UIO_MAXIOV (1024) messages per call.
  constexpr int MaxPerCall = 1024;
  std::vector<mmsghdr>& Headers = FHeaders;
  std::vector<iovec>& Pieces = FPieces;
  const int Fd = static_cast<int>(Socket.socketDescriptor());
  int Done = 0;
  while (Done < Count) {
    const int Batch = std::min(Count - Done, MaxPerCall);
    Headers.resize(static_cast<size_t>(Batch));
    Pieces.resize(static_cast<size_t>(Batch));
    int Ready = 0;
    for (int i = 0; i < Batch; ++i) {
      TSlot& S = FSlots[static_cast<size_t>(Done + i)];
      // Such a slot is sent at once, ahead of the native messages gathered in this batch, so the
      // order among listeners can change.
      if (S.Peer.NativeSize == 0) {
        // No native address: the portable way, for this one.
        if (Socket.writeDatagram(S.Data, S.Peer.Address, S.Peer.Port) != S.Data.size())
          ++Lost;
        continue;
      }
      Pieces[static_cast<size_t>(Ready)] = {S.Data.data(), static_cast<size_t>(S.Data.size())};
      mmsghdr& H = Headers[static_cast<size_t>(Ready)];
      // Zeroing clears msg_control, msg_flags and msg_len, which sendmmsg fills in.
      H = {};
      H.msg_hdr.msg_name = S.Peer.Native.data();
      H.msg_hdr.msg_namelen = S.Peer.NativeSize;
      H.msg_hdr.msg_iov = &Pieces[static_cast<size_t>(Ready)];
      H.msg_hdr.msg_iovlen = 1;
      ++Ready;
    }
    // A message the kernel refuses ends the call there: it is lost, the rest go on.
    for (int Sent = 0; Sent < Ready;) {
      const int Got = sendmmsg(Fd, Headers.data() + Sent, static_cast<unsigned>(Ready - Sent),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Got > 0) {
        Sent += Got;
      } else if (Got < 0 && errno == EINTR) {
        continue;
      } else {
        // Example: with 5 ready, if a call sends 2 and the next fails with EAGAIN, message 3 is
        // counted lost and sending resumes at message 4. A return of 0 is handled the same way, so
        // the loop always moves forward.
        ++Lost;
        ++Sent;
      }
    }
    Done += Batch;
  }
#else
  for (int i = 0; i < Count; ++i) {
    const TSlot& S = FSlots[static_cast<size_t>(i)];
    if (Socket.writeDatagram(S.Data, S.Peer.Address, S.Peer.Port) != S.Data.size())
      ++Lost;
  }
#endif
  return Lost;
}
