#include "KRProtocol.h"

#include "KRWire.h"

namespace KRProtocol {

namespace {

QString WithoutKeyAndSeparators(QString text, QStringView key) {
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
  QString text = KRWire::Prefix();
  text.append(Key).append(Value).append(u"||");
  return text;
}

}  // namespace

QString LoginCommand(const QString& User, const QString& Password, const QString& Codec,
                     int Channels, int BitsPerSample, const QString& Extra) {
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

std::optional<QString> ReadField(QStringView command, QStringView key) {
  // Callers may name the key with or without its colon.
  QString needle = key.toString();
  if (!needle.endsWith(u':'))
    needle += u':';
  const qsizetype at = command.indexOf(needle);
  if (at < 0)
    return std::nullopt;
  const qsizetype valueStart = at + needle.size();
  const qsizetype end = command.indexOf(u"||", valueStart);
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
  if (command.startsWith(u"E:1"))
    return {TServerCommandKind::EchoOn};
  if (command.startsWith(u"E:0"))
    return {TServerCommandKind::EchoOff};
  if (command.startsWith(u"P:"))
    return {TServerCommandKind::PTT, command.size() > 2 && command[2] == u'1'};
  if (command.startsWith(u"C:"))
    return {TServerCommandKind::CodecRequest};
  return {TServerCommandKind::Login};
}

TClientCommand RecognizeClientCommand(const QString& command) {
  if (command.startsWith(u"I:"))
    return {TClientCommandKind::Information, WithoutKeyAndSeparators(command, u"I:")};
  if (command.startsWith(u"D:"))
    return {TClientCommandKind::Disconnect, WithoutKeyAndSeparators(command, u"D:")};
  return {TClientCommandKind::CodecAnswer, {}};
}

}  // namespace KRProtocol
