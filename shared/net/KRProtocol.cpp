/*
 * Command texts are built by plain concatenation onto KRWire's prefix, with the login and codec
 * texts padded through KRWire, and read back by one field rule; the Recognize functions sort a
 * decoded text by its leading letters.
 */
#include "KRProtocol.h"

#include <QStringList>

#include "KRWire.h"

namespace KRProtocol {

namespace {

QString WithoutKeyAndSeparators(QString text, QStringView key) {
  // Removes every occurrence of the key, not only the leading one: "I:a I:b||" gives "a b".
  text.remove(key.toString());
  text.remove(QStringLiteral("||"));
  return text;
}

// Concatenation only: QString::arg would read markers such as "%1" inside earlier values.
QString FormatFields(const QString& Codec, int Channels, int BitsPerSample) {
  return QStringLiteral("C:") + Codec + QStringLiteral("||M:") + QString::number(Channels) +
         QStringLiteral("||B:") + QString::number(BitsPerSample) + QStringLiteral("||");
}

QString Command(QStringView Key, QStringView Value) {
  // Texts built here are not padded, unlike those of LoginCommand and CodecCommand.
  QString text = KRWire::Prefix();
  text.append(Key).append(Value).append(u"||");
  return text;
}

}  // namespace

QString LoginCommand(const QString& User, const QString& Password, const QString& Codec,
                     int Channels, int BitsPerSample, const QString& Extra) {
  // The login's own U and P fields come first, then the format fields, then Extra as it stands.
  return KRWire::PadCommand(KRWire::Prefix() + QStringLiteral("U:") + User +
                            QStringLiteral("||P:") + Password + QStringLiteral("||") +
                            FormatFields(Codec, Channels, BitsPerSample) + Extra);
}

QString CodecCommand(const QString& Codec, int Channels, int BitsPerSample, const QString& Extra) {
  return KRWire::PadCommand(KRWire::Prefix() + FormatFields(Codec, Channels, BitsPerSample) +
                            Extra);
}

QString RateField(int Kbps) {
  return QStringLiteral("R:") + QString::number(Kbps) + QStringLiteral("||");
}

QString OpusSpokenField() {
  return QStringLiteral("O:1||");
}

bool ConfirmsOpus(QStringView command) {
  // The whole value is compared, so "O:10||" does not confirm.
  return ReadField(command, u"O") == QStringLiteral("1");
}

QString PTTCommand(bool On) {
  return Command(u"P:", On ? u"1" : u"0");
}

QString EchoCommand(bool On) {
  return Command(u"E:", On ? u"1" : u"0");
}

QString GoodbyeCommand(QStringView Reason) {
  return Command(u"D:", Reason);
}

QString InfoCommand(QStringView Text) {
  return Command(u"I:", Text);
}

QString VoiceOfferCommand(const KRVoiceKeys::TPublicKey& PublicKey) {
  return KRWire::Prefix() + QStringLiteral("V:1||K:") + KRVoiceKeys::PublicKeyText(PublicKey) +
         QStringLiteral("||");
}

QString VoiceAnswerCommand(uint16_t UdpPort, uint32_t SessionId,
                           const KRVoiceKeys::TPublicKey& PublicKey) {
  // SessionId goes out as zero-padded hex of width 8, so 255 becomes "000000ff", which meets the
  // 8-digit check in ReadVoiceAnswer.
  return KRWire::Prefix() + QStringLiteral("V:") + QString::number(UdpPort) + u':' +
         QStringLiteral("%1").arg(SessionId, 8, 16, QLatin1Char('0')) + u':' +
         KRVoiceKeys::PublicKeyText(PublicKey) + QStringLiteral("||");
}

QString VoiceOffCommand() {
  return Command(u"V:", u"0");
}

std::optional<KRVoiceKeys::TPublicKey> ReadVoiceOffer(QStringView command) {
  // Only a text whose very first field is V:1 counts; the key is then found anywhere in it by
  // ReadField.
  if (!command.startsWith(u"V:1||"))
    return std::nullopt;
  const auto key = ReadField(command, u"K");
  return key ? KRVoiceKeys::ReadPublicKeyText(*key) : std::nullopt;
}

std::optional<TVoiceAnswer> ReadVoiceAnswer(QStringView command) {
  const auto value = ReadField(command, u"V");
  // ReadField finds the first "V:" anywhere, so the startsWith check is what ties the answer to
  // the text's start.
  if (!command.startsWith(u"V:") || !value)
    return std::nullopt;
  if (*value == u"0")
    return TVoiceAnswer{};
  const QStringList parts = value->split(u':');
  // Splitting on ':' must give exactly three parts and an 8-character id; anything else reads as
  // no answer.
  if (parts.size() != 3 || parts[1].size() != 8)
    return std::nullopt;
  bool portOk = false, idOk = false;
  const uint port = parts[0].toUInt(&portOk);
  const uint id = parts[1].toUInt(&idOk, 16);
  const auto key = KRVoiceKeys::ReadPublicKeyText(parts[2]);
  // Port 0 is refused here because an answer with Port 0 means the server has UDP off.
  if (!portOk || port == 0 || port > 65535 || !idOk || !key)
    return std::nullopt;
  return TVoiceAnswer{static_cast<uint16_t>(port), id, *key};
}

std::optional<QString> ReadField(QStringView command, QStringView key) {
  // Callers may name the key with or without its colon.
  QString needle = key.toString();
  if (!needle.endsWith(u':'))
    needle += u':';
  // The first occurrence wins, even inside another value: in "U:P:x||P:y||", key P reads "x", not
  // "y".
  const qsizetype at = command.indexOf(needle);
  if (at < 0)
    return std::nullopt;
  const qsizetype valueStart = at + needle.size();
  const qsizetype end = command.indexOf(u"||", valueStart);
  // An end equal to valueStart means an empty value, which counts as absent, as does a missing
  // "||" (end is then -1).
  if (end <= valueStart)
    return std::nullopt;
  return command.mid(valueStart, end - valueStart).toString();
}

std::optional<TLoginFields> ReadLogin(QStringView command) {
  if (!command.contains(u"U:") && !command.contains(u"P:"))
    return std::nullopt;
  return TLoginFields{ReadField(command, u"U").value_or(QString()),
                      ReadField(command, u"P").value_or(QString())};
}

TServerCommand RecognizeServerCommand(QStringView command) {
  // Matching is by prefix only and in this order, so "E:1x" is still echo on, and any text with
  // another leading letter falls through to Login.
  if (command.startsWith(u"E:1"))
    return {TServerCommandKind::EchoOn};
  if (command.startsWith(u"E:0"))
    return {TServerCommandKind::EchoOff};
  if (command.startsWith(u"P:"))
    return {TServerCommandKind::PTT, command.size() > 2 && command[2] == u'1'};
  if (command.startsWith(u"C:"))
    return {TServerCommandKind::CodecRequest};
  if (command.startsWith(u"V:"))
    return {TServerCommandKind::VoiceOffer};
  return {TServerCommandKind::Login};
}

TClientCommand RecognizeClientCommand(const QString& command) {
  if (command.startsWith(u"I:"))
    return {TClientCommandKind::Information, WithoutKeyAndSeparators(command, u"I:")};
  if (command.startsWith(u"D:"))
    return {TClientCommandKind::Disconnect, WithoutKeyAndSeparators(command, u"D:")};
  if (command.startsWith(u"V:"))
    return {TClientCommandKind::VoiceAnswer, {}};
  // Any text not starting with I:, D: or V: is taken as a codec answer.
  return {TClientCommandKind::CodecAnswer, {}};
}

}  // namespace KRProtocol
