// The rules of the server's connections, as pure state: which connection has logged in, which
// one keyed PTT and which ones asked for echo. No sockets, no timers: the transport reads the
// frames, asks here what each one means for its connection, and does it.
//
//   AwaitingLogin --login--> CheckingLogin --admitted--> LoggedIn
//         ^                        |
//         +-------not admitted-----+          (any phase) --close--> gone
//
// Before its login a connection may only log in: nothing else it sends is acted upon. PTT
// belongs to the connection that keyed it and echo to each connection that asked for it; both
// end with their connection.
#pragma once

#include <QStringView>
#include <cstdint>
#include <optional>
#include <unordered_map>

class TKRServerSessions {
 public:
  using TId = uint64_t;
  enum class TPhase { Unknown, AwaitingLogin, CheckingLogin, LoggedIn };
  // What the transport does with a received command.
  enum class TAction { Ignore, CheckLogin, PTTOn, PTTOff, CodecRequest, VoiceOffer };
  // What it does with a received audio frame.
  enum class TAudioAction { Ignore, EchoBack, Play };
  struct TClosed {
    bool WasUser = false;      // it had logged in
    bool ReleasesPTT = false;  // it held PTT: the radio must be released
  };

  void Open(TId Id);
  // Echo on and off take effect here; a login starts its check (a second one, or one while
  // the first is checked, is ignored). A voice offer counts only from a user: before the
  // login it is read as any other text is, as a login.
  TAction Command(TId Id, QStringView Command);
  TAudioAction Audio(TId Id) const;
  // The check's answer: admitted, the connection is a user; otherwise it may try again.
  void LoginChecked(TId Id, bool Admitted);
  TClosed Close(TId Id);
  // No connection holds PTT any more (the server stops, or its last user left).
  void ReleasePTT() { FPTTOwner.reset(); }

  TPhase Phase(TId Id) const;
  bool Echo(TId Id) const;
  bool AnyEcho() const;
  std::optional<TId> PTTOwner() const { return FPTTOwner; }

 private:
  struct TSession {
    TPhase Phase = TPhase::AwaitingLogin;
    bool Echo = false;
  };
  const TSession* Find(TId Id) const;

  std::unordered_map<TId, TSession> FSessions;
  std::optional<TId> FPTTOwner;
};
