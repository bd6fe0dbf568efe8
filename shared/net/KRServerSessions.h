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
//
// The transmitter takes one voice at a time. While a connection holds PTT only its audio is
// played; without a keyer (a client that transmits without asking for PTT, the radio keyed by
// its own means) the first connection to talk has the floor until it has been silent for the
// hold time. Audio from the others is dropped and counted: mixed into one stream, a second
// sender would only garble the first and push its audio late. Echo is no use of the
// transmitter: an echoing connection's audio goes back to it whoever holds the floor.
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
  // How long the floor stays with a connection that transmits without PTT after its last frame,
  // unless the caller says otherwise.
  static constexpr int64_t DefaultFloorHoldMs = 2000;
  struct TClosed {
    bool WasUser = false;      // it had logged in
    bool ReleasesPTT = false;  // it held PTT: the radio must be released
  };

  void Open(TId Id);
  // Echo on and off take effect here; a login starts its check (a second one, or one while
  // the first is checked, is ignored). A voice offer counts only from a user: before the
  // login it is read as any other text is, as a login.
  TAction Command(TId Id, QStringView Command);
  // A frame arrived at NowMs (a monotonic clock); HoldMs: how long the floor outlasts its
  // holder's last frame (0 or less: DefaultFloorHoldMs).
  TAudioAction Audio(TId Id, int64_t NowMs, int64_t HoldMs);
  // The check's answer: admitted, the connection is a user; otherwise it may try again.
  void LoginChecked(TId Id, bool Admitted);
  TClosed Close(TId Id);
  // No connection holds PTT any more (the server stops, or its last user left).
  void ReleasePTT();
  // The server takes PTT from its holder (it fell silent, stopped reading, or the radio was
  // lost) and says so to it: that connection's audio is not played until it keys again, since
  // the radio would not send it, or one keyed by its own voice control would send it unasked.
  void RevokePTT();

  TPhase Phase(TId Id) const;
  bool Echo(TId Id) const;
  bool AnyEcho() const;
  std::optional<TId> PTTOwner() const { return FPTTOwner; }
  // Audio frames of logged-in connections that were not played because another one had the
  // transmitter.
  uint64_t GetDroppedAudio() const { return FDroppedAudio; }

 private:
  struct TSession {
    TPhase Phase = TPhase::AwaitingLogin;
    bool Echo = false;
    bool Revoked = false;  // its PTT was taken by the server; it has not keyed since
  };
  const TSession* Find(TId Id) const;

  std::unordered_map<TId, TSession> FSessions;
  std::optional<TId> FPTTOwner;
  std::optional<TId> FFloor;  // whose audio is played now
  int64_t FFloorAt = 0;       // when its last frame came
  uint64_t FDroppedAudio = 0;
};
