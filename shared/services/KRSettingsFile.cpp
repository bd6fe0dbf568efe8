/*
 * Holds the settings file in memory as sections, each a list of named string or 32-bit integer
 * values kept in the order read or added, and converts it to and from text. Parse reads the bytes
 * line by line and rejects the whole file at its first bad line; Format writes it back with %XX
 * escapes that Parse undoes. Every lookup and setter goes through FindSection on a normalized path
 * with case-insensitive names, and Slot creates a missing section or value in place, so each name
 * has one entry.
 */
#include "KRSettingsFile.h"

#include <QStringDecoder>

namespace {

bool SameName(const QString& A, const QString& B) {
  return A.compare(B, Qt::CaseInsensitive) == 0;
}

// Bit flags; a kind of 0, used for values, escapes only control characters, DEL and '%'.
enum TEscape { EscName = 1, EscSection = 2 };

bool NeedsEscape(QChar C, int Kind) {
  const char16_t U = C.unicode();
  // '%' is always escaped, so every '%' in the file starts an escape and Unescape can treat it
  // that way.
  if (U < 0x20 || U == 0x7F || U == u'%')
    return true;
  if ((Kind & EscName) && U == u'=')
    return true;
  return (Kind & (EscName | EscSection)) && (U == u'[' || U == u']');
}

QString Escape(const QString& Text, int Kind) {
  // Blanks ends up at the first of the trailing spaces and tabs, which are escaped too: "ab \t" is
  // written as "ab%20%09".
  qsizetype Blanks = Text.size();
  while (Blanks > 0 && (Text[Blanks - 1] == u' ' || Text[Blanks - 1] == u'\t')) --Blanks;
  QString Out;
  Out.reserve(Text.size());
  for (qsizetype I = 0; I < Text.size(); ++I) {
    const QChar C = Text[I];
    if (I >= Blanks || NeedsEscape(C, Kind))
      Out += QStringLiteral("%%1").arg(C.unicode(), 2, 16, QLatin1Char('0')).toUpper();
    else
      Out += C;
  }
  return Out;
}

int HexDigit(QChar C) {
  const char16_t U = C.unicode();
  if (U >= u'0' && U <= u'9')
    return U - u'0';
  if (U >= u'a' && U <= u'f')
    return U - u'a' + 10;
  if (U >= u'A' && U <= u'F')
    return U - u'A' + 10;
  return -1;
}

std::optional<QString> Unescape(QStringView Text) {
  QString Out;
  Out.reserve(Text.size());
  for (qsizetype I = 0; I < Text.size(); ++I) {
    if (Text[I] != u'%') {
      Out += Text[I];
      continue;
    }
    // Two hex digits must follow the '%': "50%" and "%4" are both refused.
    if (I + 2 >= Text.size())
      return std::nullopt;
    const int Hi = HexDigit(Text[I + 1]), Lo = HexDigit(Text[I + 2]);
    // Escape only ever escapes characters below 0x80, so a first digit above 7 is refused rather
    // than read as another character.
    if (Hi < 0 || Lo < 0 || Hi > 7)
      return std::nullopt;
    Out += QChar(char16_t(Hi * 16 + Lo));
    I += 2;
  }
  return Out;
}

// Strict: an optional '-' and decimal digits, within 32 bits.
std::optional<int> ParseInt32(QStringView Text) {
  // "-2147483648" is the longest valid text at 11 characters; anything longer is refused before it
  // is converted.
  if (Text.isEmpty() || Text.size() > 11)
    return std::nullopt;
  qsizetype I = Text[0] == u'-' ? 1 : 0;
  if (I == Text.size())
    return std::nullopt;
  for (qsizetype J = I; J < Text.size(); ++J)
    if (Text[J] < u'0' || Text[J] > u'9')
      return std::nullopt;
  bool Ok = false;
  const qlonglong V = Text.toLongLong(&Ok);
  // Digits alone can still overflow: "2147483648" converts as a long long but is above INT32_MAX,
  // so it is refused.
  if (!Ok || V < INT32_MIN || V > INT32_MAX)
    return std::nullopt;
  return int(V);
}

// UTF-8, as written; a line that is not (a comment or value typed in an editor set to
// Latin-1) is read as Latin-1 rather than losing the whole file over one accented letter.
QString DecodeLine(const QByteArray& Line) {
  // Stateless, so each line decodes on its own and a bad byte in one line cannot affect the next.
  QStringDecoder Decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString Text = Decoder.decode(Line);
  return Decoder.hasError() ? QString::fromLatin1(Line) : Text;
}

}  // namespace

QString NormalizeSectionPath(const QString& Path) {
  // Leading, trailing and doubled backslashes are dropped: "\A\\B\" becomes "A\B", and a path of
  // only backslashes becomes empty.
  return Path.split(u'\\', Qt::SkipEmptyParts).join(u'\\');
}

TSettingsData::TSection* TSettingsData::FindSection(const QString& Normalized) {
  for (TSection& S : FSections)
    if (SameName(S.Name, Normalized))
      return &S;
  return nullptr;
}

const TSettingsData::TSection* TSettingsData::FindSection(const QString& Normalized) const {
  // The non-const search does not modify anything, so the const overload can reuse it.
  return const_cast<TSettingsData*>(this)->FindSection(Normalized);
}

const TSettingsValue* TSettingsData::Find(const QString& Section, const QString& Ident) const {
  const TSection* S = FindSection(NormalizeSectionPath(Section));
  if (!S)
    return nullptr;
  for (const TSettingsValue& V : S->Values)
    if (SameName(V.Name, Ident))
      return &V;
  return nullptr;
}

TSettingsValue& TSettingsData::Slot(const QString& Section, const QString& Ident) {
  const QString Path = NormalizeSectionPath(Section);
  TSection* S = FindSection(Path);
  if (!S) {
    // The returned reference points into FSections and Values, so it holds only until either list
    // grows again.
    FSections.append(TSection{Path, {}});
    S = &FSections.last();
  }
  for (TSettingsValue& V : S->Values)
    if (SameName(V.Name, Ident))
      return V;
  S->Values.append(TSettingsValue{Ident, false, 0, {}});
  return S->Values.last();
}

void TSettingsData::SetString(const QString& Section, const QString& Ident, const QString& Value) {
  TSettingsValue& V = Slot(Section, Ident);
  V.IsInteger = false;
  V.Integer = 0;
  V.Text = Value;
}

void TSettingsData::SetInteger(const QString& Section, const QString& Ident, int Value) {
  const TSettingsValue* Old = Find(Section, Ident);
  // A value already stored as a string stays a string: writing 5 over s:Port=9 stores s:Port=5.
  if (Old && !Old->IsInteger) {
    SetString(Section, Ident, QString::number(Value));
    return;
  }
  TSettingsValue& V = Slot(Section, Ident);
  V.IsInteger = true;
  V.Integer = Value;
  V.Text.clear();
}

void TSettingsData::Delete(const QString& Section, const QString& Ident) {
  const QString Path = NormalizeSectionPath(Section);
  for (qsizetype I = 0; I < FSections.size(); ++I) {
    if (!SameName(FSections[I].Name, Path))
      continue;
    QList<TSettingsValue>& Values = FSections[I].Values;
    Values.removeIf([&](const TSettingsValue& V) { return SameName(V.Name, Ident); });
    // A section left with no values is dropped, because a section exists only while it holds at
    // least one value.
    if (Values.isEmpty())
      FSections.removeAt(I);
    return;
  }
}

void TSettingsData::EraseTree(const QString& Section) {
  const QString Path = NormalizeSectionPath(Section);
  const QString Below = Path + u'\\';
  FSections.removeIf([&](const TSection& S) {
    // An empty path erases everything; otherwise the section and every section below it go, but a
    // name that merely shares a prefix stays: erasing "A\B" removes "A\B\C" but not "A\BC".
    return Path.isEmpty() || SameName(S.Name, Path) ||
           S.Name.startsWith(Below, Qt::CaseInsensitive);
  });
}

bool TSettingsData::SectionExists(const QString& Section) const {
  return FindSection(NormalizeSectionPath(Section)) != nullptr;
}

QStringList TSettingsData::ValueNames(const QString& Section) const {
  QStringList Names;
  if (const TSection* S = FindSection(NormalizeSectionPath(Section)))
    for (const TSettingsValue& V : S->Values) Names << V.Name;
  return Names;
}

std::optional<TSettingsData> TSettingsData::Parse(const QByteArray& Bytes, QString* Error) {
  auto Fail = [&](qsizetype Line, const QString& Why) -> std::optional<TSettingsData> {
    if (Error)
      *Error = Line > 0 ? QStringLiteral("line %1: %2").arg(Line).arg(Why) : Why;
    return std::nullopt;
  };
  TSettingsData Data;
  TSection* Current = nullptr;
  const QList<QByteArray> Lines = Bytes.split('\n');
  for (qsizetype N = 0; N < Lines.size(); ++N) {
    const QString Decoded = DecodeLine(Lines[N]);
    QStringView Line = Decoded;
    // A byte-order mark is stripped only from the first line.
    if (N == 0 && Line.startsWith(QChar(0xFEFF)))
      Line = Line.mid(1);
    if (Line.endsWith(u'\r'))
      Line.chop(1);
    const QStringView Trimmed = Line.trimmed();
    if (Trimmed.isEmpty() || Trimmed.startsWith(u'#') || Trimmed.startsWith(u';'))
      continue;
    if (Trimmed.startsWith(u'[')) {
      if (!Trimmed.endsWith(u']'))
        return Fail(N + 1, QStringLiteral("a section line must end with ']'"));
      // The brackets are removed before unescaping, so "[]" gives an empty name and is refused
      // below.
      const auto Name = Unescape(Trimmed.sliced(1, Trimmed.size() - 2));
      if (!Name)
        return Fail(N + 1, QStringLiteral("bad % escape"));
      const QString Path = NormalizeSectionPath(*Name);
      if (Path.isEmpty())
        return Fail(N + 1, QStringLiteral("empty section name"));
      // A section header that repeats an earlier one, in any case, adds to that section instead of
      // starting a new one.
      Current = Data.FindSection(Path);
      if (!Current) {
        Data.FSections.append(TSection{Path, {}});
        Current = &Data.FSections.last();
      }
      continue;
    }
    while (Line.front().isSpace()) Line = Line.sliced(1);
    if (Line.size() < 2 || Line[1] != u':' || (Line[0] != u's' && Line[0] != u'i'))
      return Fail(N + 1, QStringLiteral("a value line must start with \"s:\" or \"i:\""));
    if (!Current)
      return Fail(N + 1, QStringLiteral("a value before any section"));
    // The name ends at the first '=', which is why Escape escapes '=' in names; a value may
    // contain further '=' characters.
    const qsizetype Eq = Line.indexOf(u'=');
    if (Eq < 0)
      return Fail(N + 1, QStringLiteral("no '=' after the value name"));
    const auto Name = Unescape(Line.sliced(2, Eq - 2));
    const auto Value = Unescape(Line.sliced(Eq + 1));
    if (!Name || !Value)
      return Fail(N + 1, QStringLiteral("bad % escape"));
    // A duplicate name is refused even when it comes under a repeated header of the same section.
    for (const TSettingsValue& V : Current->Values)
      if (SameName(V.Name, *Name))
        return Fail(N + 1, QStringLiteral("value \"%1\" given twice").arg(*Name));
    TSettingsValue V{*Name, Line[0] == u'i', 0, {}};
    if (V.IsInteger) {
      const auto I = ParseInt32(*Value);
      if (!I)
        return Fail(N + 1, QStringLiteral("not a 32-bit integer: \"%1\"").arg(*Value));
      V.Integer = *I;
    } else {
      V.Text = *Value;
    }
    Current->Values.append(V);
  }
  // A header with no values under it adds no section, so SectionExists stays false for it.
  Data.FSections.removeIf([](const TSection& S) { return S.Values.isEmpty(); });
  return Data;
}

QByteArray TSettingsData::Format() const {
  QString Out =
      QStringLiteral("# Kavrel settings. s: a string, i: an integer; %XX escapes; UTF-8.\n");
  for (const TSection& S : FSections) {
    Out += u'\n';
    Out += u'[' + Escape(S.Name, EscSection) + QStringLiteral("]\n");
    for (const TSettingsValue& V : S.Values) {
      Out += V.IsInteger ? u"i:" : u"s:";
      Out += Escape(V.Name, EscName);
      Out += u'=';
      Out += V.IsInteger ? QString::number(V.Integer) : Escape(V.Text, 0);
      Out += u'\n';
    }
  }
  return Out.toUtf8();
}
