// Noticing a peer that vanished without closing (cable out, Wi-Fi gone, a NAT that forgot the
// connection, a laptop put to sleep). Such a connection stays open for as long as nothing is
// sent, and one with unacknowledged data only gives up after the kernel's retransmissions,
// which take a quarter of an hour. Keepalive probes cover the quiet connection, a user
// time-out the one whose data goes unanswered; the bound is tightened while the connection
// keys a transmitter.
#pragma once

#include <QtGlobal>

namespace KRDeadPeer {

// How soon a dead peer is noticed while its connection keys the radio, and otherwise.
inline constexpr int KeyedMs = 5000;
inline constexpr int IdleMs = 30000;

// Sets keepalive probes and the user time-out on a connected TCP socket so that a peer that
// stops answering is given up after about Ms. Where the platform has no user time-out or no
// per-socket probe timing, whatever it offers is set (at least keepalive itself). False when
// not even keepalive could be set.
bool SetTimeout(qintptr Descriptor, int Ms);

// The user time-out the socket has, in ms; -1 where the platform cannot tell.
int UserTimeout(qintptr Descriptor);

}  // namespace KRDeadPeer
