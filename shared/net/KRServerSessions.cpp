/*
 * Keeps each connection's phase, echo and revocation flags in a map by id, beside the shared PTT
 * owner, the floor holder with the time of its last played frame, and a drop counter. Ids not
 * opened, or already closed, are ignored by every call. Command starts a login, LoginChecked
 * settles it, and only then do PTT and echo count; Audio reads that state to echo, play or drop.
 */
#include "KRServerSessions.h"

#include <algorithm>

#include "KRProtocol.h"

// Assigning a fresh TSession also resets an id that is already open back to AwaitingLogin with
// echo off.
void TKRServerSessions::Open(TId Id) {
  FSessions[Id] = TSession{};
}

const TKRServerSessions::TSession* TKRServerSessions::Find(TId Id) const {
  const auto it = FSessions.find(Id);
  return it == FSessions.end() ? nullptr : &it->second;
}

TKRServerSessions::TAction TKRServerSessions::Command(TId Id, QStringView Command) {
  const auto it = FSessions.find(Id);
  if (it == FSessions.end())
    return TAction::Ignore;
  TSession& session = it->second;
  using Kind = KRProtocol::TServerCommandKind;
  const KRProtocol::TServerCommand recognized = KRProtocol::RecognizeServerCommand(Command);
  // From a logged-in session a VoiceOffer is not a login and falls through to the switch below.
  const bool login = recognized.Kind == Kind::Login ||
                     (recognized.Kind == Kind::VoiceOffer && session.Phase != TPhase::LoggedIn);
  if (login) {
    // A second login while one is being checked, or after admission, is ignored, so only one check
    // runs per attempt.
    if (session.Phase != TPhase::AwaitingLogin)
      return TAction::Ignore;
    session.Phase = TPhase::CheckingLogin;
    return TAction::CheckLogin;
  }
  if (session.Phase != TPhase::LoggedIn)
    return TAction::Ignore;
  switch (recognized.Kind) {
    case Kind::EchoOn:
    case Kind::EchoOff:
      session.Echo = recognized.Kind == Kind::EchoOn;
      return TAction::Ignore;
    case Kind::PTT:
      // Any user may release; the one who keys owns the key, and the floor, until then.
      if (recognized.PTTOn) {
        // Keying takes the floor at once, even from a connection holding it without PTT, and
        // clears a revocation.
        FPTTOwner = Id;
        FFloor = Id;
        session.Revoked = false;
      } else {
        ReleasePTT();
      }
      return recognized.PTTOn ? TAction::PTTOn : TAction::PTTOff;
    case Kind::CodecRequest:
      return TAction::CodecRequest;
    case Kind::VoiceOffer:
      return TAction::VoiceOffer;
    case Kind::Login:
      break;
  }
  return TAction::Ignore;
}

TKRServerSessions::TAudioAction TKRServerSessions::Audio(TId Id, int64_t NowMs, int64_t HoldMs) {
  const TSession* session = Find(Id);
  if (!session || session->Phase != TPhase::LoggedIn)
    return TAudioAction::Ignore;
  if (session->Echo)
    return TAudioAction::EchoBack;
  const int64_t hold = HoldMs > 0 ? HoldMs : DefaultFloorHoldMs;
  // Example with hold 2000: the floor last played at 1000 and no PTT owner; another connection's
  // frame at 2500 is dropped (1500 < 2000), one at 3000 takes the floor.
  const bool free = !FPTTOwner && (!FFloor || NowMs - FFloorAt >= hold);
  // The holder's own frames pass while it is not revoked, and each one played renews FFloorAt
  // below.
  if (session->Revoked || (FFloor != Id && !free)) {
    ++FDroppedAudio;
    return TAudioAction::Ignore;
  }
  FFloor = Id;
  FFloorAt = NowMs;
  return TAudioAction::Play;
}

void TKRServerSessions::ReleasePTT() {
  FPTTOwner.reset();
  // Whoever talks next has the floor, without waiting out the keyer's hold.
  FFloor.reset();
}

void TKRServerSessions::RevokePTT() {
  if (!FPTTOwner)
    return;
  // The owner's session may already be gone; then only the shared PTT and floor are cleared.
  if (const auto it = FSessions.find(*FPTTOwner); it != FSessions.end())
    it->second.Revoked = true;
  ReleasePTT();
}

void TKRServerSessions::LoginChecked(TId Id, bool Admitted) {
  const auto it = FSessions.find(Id);
  // An answer for a closed id, or for one not being checked, is dropped.
  if (it != FSessions.end() && it->second.Phase == TPhase::CheckingLogin)
    it->second.Phase = Admitted ? TPhase::LoggedIn : TPhase::AwaitingLogin;
}

TKRServerSessions::TClosed TKRServerSessions::Close(TId Id) {
  TClosed closed;
  const auto it = FSessions.find(Id);
  if (it == FSessions.end())
    return closed;
  // FFloorAt is left as is; with FFloor reset it is not read until another frame is played.
  closed.WasUser = it->second.Phase == TPhase::LoggedIn;
  closed.ReleasesPTT = FPTTOwner == Id;
  if (closed.ReleasesPTT)
    FPTTOwner.reset();
  if (FFloor == Id)
    FFloor.reset();
  FSessions.erase(it);
  return closed;
}

TKRServerSessions::TPhase TKRServerSessions::Phase(TId Id) const {
  const TSession* session = Find(Id);
  return session ? session->Phase : TPhase::Unknown;
}

bool TKRServerSessions::Echo(TId Id) const {
  const TSession* session = Find(Id);
  return session && session->Echo;
}

bool TKRServerSessions::AnyEcho() const {
  return std::any_of(FSessions.begin(), FSessions.end(),
                     [](const auto& entry) { return entry.second.Echo; });
}
