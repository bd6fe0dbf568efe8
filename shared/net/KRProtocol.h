// The protocol's vocabulary, as pure code: one builder and one reader per command text, no
// sockets and no frames (KRWire carries the texts). Every text a program sends starts with
// "KAVREL||"; readers get the text with that prefix removed (KRWire::DecodeCommandBlock).
//
//   client -> server                          server -> client
//   U:call||P:password||C:codec||M:1||B:8||   C:codec||M:1||B:8||    (login / codec answer)
//   C:codec||M:channels||B:bits||             D:reason||             (goodbye, then close)
//   P:1|| / P:0||   (key / release PTT)       I:text||               (information)
//   E:1|| / E:0||   (echo on / off)
//
// Between two peers of this project only: a login or codec request naming an Opus codec
// carries the bit rate as "R:kbps||" after B; the server's answer to a client that named one
// carries "R:kbps||" when its codec is Opus and always ends with "O:1||" (the server speaks
// Opus, and plays this client's Opus). An existing peer never names Opus, so it never sees
// either field.
//
// Voice over UDP, between peers of this project only (a client that came over TLS or named
// Opus, a server that answered over TLS or with "O:1||"), once logged in:
//   client -> server   V:1||K:<X25519 public key, base64url, 43 characters>||
//   server -> client   V:<udp port>:<session id, 8 hex digits>:<public key, 43 characters>||
//                      V:0||   (the server has UDP off)
// The datagrams are keyed from the exchange of the two keys (see KRVoiceKeys).
//
// A field is read by one rule everywhere (login check, codec reader): the value starts right
// after the first "X:" anywhere in the text and ends before the next "||"; it is present only
// when that "||" exists and the value is not empty.
//
// Builders put values in as they stand: a value is never interpreted, so a password holding
// "%1" or "||" travels as typed (a "||" of its own then ends the field early, which is what
// the peer's reader makes of it too).
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

#include "KRVoiceKeys.h"

namespace KRProtocol {

// The TCP port both programs use unless told otherwise, and the highest one they accept.
inline constexpr uint16_t DefaultPort = 4000;
inline constexpr uint16_t MaxPort = 49151;

// Reasons the server gives in its goodbye.
inline constexpr char16_t ShutdownReason[] = u"Server Shutdown";
inline constexpr char16_t RefusedReason[] = u"Invalid user or password";
// To a client without TLS on the TLS port, in the clear so that any client can show it.
inline constexpr char16_t TlsPortReason[] = u"This is the TLS port: connect with TLS on";

// --- builders: whole texts, prefix included -------------------------------------------------

// The login: name, password and the playback format the client asks for; padded to 150
// characters, as the server has always been sent it (the block carries the first 75).
// Extra: further fields, each with its "||", after B.
QString LoginCommand(const QString& User, const QString& Password, const QString& Codec,
                     int Channels, int BitsPerSample, const QString& Extra = QString());
// A codec request (client) or the codec answer (server); padded like the login.
QString CodecCommand(const QString& Codec, int Channels, int BitsPerSample,
                     const QString& Extra = QString());
// The extension fields above.
QString RateField(int Kbps);
QString OpusSpokenField();
// Whether a server's answer says it speaks Opus.
bool ConfirmsOpus(QStringView command);
QString PTTCommand(bool On);
QString EchoCommand(bool On);
QString GoodbyeCommand(QStringView Reason);
QString InfoCommand(QStringView Text);
// The voice offer and the server's answers to it.
QString VoiceOfferCommand(const KRVoiceKeys::TPublicKey& PublicKey);
QString VoiceAnswerCommand(uint16_t UdpPort, uint32_t SessionId,
                           const KRVoiceKeys::TPublicKey& PublicKey);
QString VoiceOffCommand();

// --- readers: texts without the prefix -----------------------------------------------------

// The field rule above; nullopt when the field is absent. `key` is the letter ("U"); "U:"
// means the same.
std::optional<QString> ReadField(QStringView command, QStringView key);

// A login's name and password. nullopt for a text with neither a "U:" nor a "P:" anywhere (it
// is no login); otherwise an absent field reads as empty.
struct TLoginFields {
  QString User;
  QString Password;
};
std::optional<TLoginFields> ReadLogin(QStringView command);

// A voice offer's public key; nullopt for anything else.
std::optional<KRVoiceKeys::TPublicKey> ReadVoiceOffer(QStringView command);
// A voice answer: Port 0 means the server sends no datagrams (the rest is then empty).
struct TVoiceAnswer {
  uint16_t Port = 0;
  uint32_t SessionId = 0;
  KRVoiceKeys::TPublicKey PublicKey{};
};
std::optional<TVoiceAnswer> ReadVoiceAnswer(QStringView command);

// What a server does with a decoded command (first match wins).
enum class TServerCommandKind { EchoOn, EchoOff, PTT, CodecRequest, VoiceOffer, Login };
struct TServerCommand {
  TServerCommandKind Kind;
  bool PTTOn = false;  // for PTT: the third character is "1"
};
TServerCommand RecognizeServerCommand(QStringView command);

// What a client does with a decoded command.
enum class TClientCommandKind { Information, Disconnect, VoiceAnswer, CodecAnswer };
struct TClientCommand {
  TClientCommandKind Kind;
  QString Message;  // I and D: the command without every "I:"/"D:" and every "||"
};
TClientCommand RecognizeClientCommand(const QString& command);

}  // namespace KRProtocol
