// The settings as held in memory and their text form on disk. Pure: no files, no locks.
//
// The file is UTF-8 text (a line that is not UTF-8 is read as Latin-1), one section per key
// path, each value on one line with its kind:
//
//   [Software\Vendril\Kavrel 64bit\Server]
//   s:ServerMainForm=0 1 -1 -1 -1 -1 25 26 355 172%20
//   i:Port=4000
//
// "s:" marks a string, "i:" a 32-bit signed integer. Names run up to the first "=".
// '%', control characters, '=', '[' and ']' in names, and trailing blanks of any text are
// written as %XX (ASCII only), so every text survives an editor and a round trip. Lines
// starting with '#' or ';' and blank lines are ignored. Anything else makes the file malformed.
//
// Section and value names compare without regard to case but keep the case first written,
// as registry keys and value names do.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct TSettingsValue {
  QString Name;
  bool IsInteger = false;
  int Integer = 0;  // when IsInteger
  QString Text;     // when a string
};

class TSettingsData {
 public:
  const TSettingsValue* Find(const QString& Section, const QString& Ident) const;
  void SetString(const QString& Section, const QString& Ident, const QString& Value);
  // Stored as an integer, unless the value is already a string: then as its decimal text.
  void SetInteger(const QString& Section, const QString& Ident, int Value);
  void Delete(const QString& Section, const QString& Ident);
  // The section and every section below it.
  void EraseTree(const QString& Section);
  bool SectionExists(const QString& Section) const;
  QStringList ValueNames(const QString& Section) const;
  bool IsEmpty() const { return FSections.isEmpty(); }

  // nullopt for a malformed text; Error then says where and why.
  static std::optional<TSettingsData> Parse(const QByteArray& Bytes, QString* Error = nullptr);
  QByteArray Format() const;

 private:
  struct TSection {
    QString Name;
    QList<TSettingsValue> Values;
  };
  TSection* FindSection(const QString& Normalized);
  const TSection* FindSection(const QString& Normalized) const;
  TSettingsValue& Slot(const QString& Section, const QString& Ident);

  QList<TSection> FSections;  // in stored order; none is empty
};

// "\A\\B\" and "A\B" name the same key.
QString NormalizeSectionPath(const QString& Path);
