// The settings view both programs use: sections named by a full key path
// ("Software\Vendril\Kavrel 64bit\Server\AudioInput"), values named within a section.
// Values keep their kind: strings, integers, Booleans stored as the strings "0" and "1".
// Reading an integer accepts an integer or a decimal string; a Boolean is true for any
// non-zero number; an absent or malformed value gives the caller's default.
//
// Usage mirrors a scoped ini view: open one, read and write, and the changes are committed
// when Commit() runs or the view is destroyed. Reads see the file as it was when the view was
// opened plus this view's own changes. A commit is a read-modify-write under a file lock and
// an atomic replace, so two programs writing at once lose nothing: the view's changes are
// replayed on the file as it is then (an integer over a value another program stored as a
// string is written as a string), and afterwards the view reads the file as committed.
// Section and value names ignore case, as registry keys do. Open a view for one pass of
// reading or writing rather than keeping one for the life of the program.
//
// The file format is described in KRSettingsFile.h. On Windows a registry backend would serve
// the same view.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class TSettingsView {
 public:
  virtual ~TSettingsView() = default;

  virtual QString ReadString(const QString& Section, const QString& Ident,
                             const QString& Default) = 0;
  virtual int ReadInteger(const QString& Section, const QString& Ident, int Default) = 0;
  virtual bool ReadBool(const QString& Section, const QString& Ident, bool Default) = 0;

  virtual void WriteString(const QString& Section, const QString& Ident, const QString& Value) = 0;
  // Written as an integer, unless the value is already stored as a string: then as a string.
  virtual void WriteInteger(const QString& Section, const QString& Ident, int Value) = 0;
  virtual void WriteBool(const QString& Section, const QString& Ident, bool Value) = 0;  // "0"/"1"

  // A section exists when it holds at least one value.
  virtual bool SectionExists(const QString& Section) = 0;
  virtual bool ValueExists(const QString& Section, const QString& Ident) = 0;
  virtual QStringList ReadSection(const QString& Section) = 0;  // value names, in stored order
  virtual void DeleteKey(const QString& Section, const QString& Ident) = 0;
  // Removes the section's values and every section below it.
  virtual void EraseSection(const QString& Section) = 0;

  // Writes this view's changes; false (with ErrorText()) when the file could not be written.
  virtual bool Commit() = 0;
  virtual QString ErrorText() const = 0;
};

// Where the settings live: one file per user (or the file given by --config).
class TSettingsStore {
 public:
  // Empty path: $XDG_CONFIG_HOME/Kavrel/Kavrel.ini (default ~/.config/Kavrel/Kavrel.ini).
  static void SetFileName(const QString& Path);
  static QString FileName();
  // The file given with SetFileName (absolute), or empty when the default one is used.
  static QString ChosenFileName();
  // A fresh view on the store; commits on destruction.
  static std::unique_ptr<TSettingsView> Open();
  // A view on another file of the same kind (an ini-style file a component keeps apart).
  static std::unique_ptr<TSettingsView> OpenFile(const QString& Path);
  // Empty, or what went wrong when the file was last opened (malformed, unreadable): such a
  // file reads as empty and is never overwritten (a commit on it fails).
  static QString LoadWarning();
  // Whether the store's file can be used: true when it is absent or reads well; otherwise
  // false with Error saying what is wrong and what to do. The programs refuse to start on a
  // file they cannot use: defaults in its place would open the server with the published
  // password and drop the owner's users.
  static bool CheckFile(QString* Error = nullptr);
};

// What a program read from the store and last stored there, value by value, so that it writes
// back only what it changed itself: a value that another program (a --set-* command, say)
// stored meanwhile is never overwritten with the stale copy this one still holds.
class TSettingsMemory {
 public:
  // A view on Inner that remembers every value read through it, and skips every write or
  // delete that would store what it remembers. What is written is remembered once Commit
  // succeeds. Inner must outlive the view.
  std::unique_ptr<TSettingsView> Track(TSettingsView& Inner);
  void Clear() { FKnown.clear(); }

  // The text last read or stored (an integer as its decimal text); nullopt when it was absent
  // or never seen.
  std::optional<QString> Known(const QString& Section, const QString& Ident) const;

 private:
  friend class TTrackedSettingsView;
  static QString Key(const QString& Section, const QString& Ident);
  // Absent values are remembered too (as nullopt), so deleting them again is skipped.
  QHash<QString, std::optional<QString>> FKnown;
};

// The key paths both programs use.
inline const QString KavrelKey = QStringLiteral("Software\\Vendril\\Kavrel 64bit\\");
inline const QString KavrelOldKey = QStringLiteral("Software\\Vendril\\Kavrel\\");
