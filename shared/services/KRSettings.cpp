// The settings file backend of the settings view (non-Windows systems).
#include "KRSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QRegularExpression>
#include <QtDebug>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KRSettingsFile.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Another program commits within milliseconds; a longer wait means something is stuck.
constexpr int LockTimeoutMs = 5000;
constexpr QFile::Permissions OwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions OwnerOnlyDir = OwnerOnlyFile | QFile::ExeOwner;

struct TStoreState {
  QMutex Lock;
  QString FileName;
  QString Warning;
};

TStoreState& State() {
  static TStoreState S;
  return S;
}

void SetWarning(const QString& Text) {
  QMutexLocker Locker(&State().Lock);
  if (State().Warning == Text)
    return;
  State().Warning = Text;
  if (!Text.isEmpty())
    qWarning().noquote() << Text;
}

QString DefaultFileName() {
  QString Base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (Base.isEmpty() || QDir::isRelativePath(Base))  // a relative one is invalid by XDG rules
    Base = QDir::homePath() + QStringLiteral("/.config");
  return QDir::cleanPath(Base + QStringLiteral("/Kavrel/Kavrel.ini"));
}

enum class TLoadState { Ok, Missing, Malformed, Unreadable };
struct TLoaded {
  TLoadState State = TLoadState::Missing;
  TSettingsData Data;
  QString Error;
};

TLoaded LoadFile(const QString& Path) {
  TLoaded L;
  QFile F(Path);
  if (!F.exists())
    return L;
  if (!F.open(QIODevice::ReadOnly)) {
    L.State = TLoadState::Unreadable;
    L.Error = F.errorString();
    return L;
  }
  const QByteArray Bytes = F.readAll();
  if (F.error() != QFileDevice::NoError) {
    L.State = TLoadState::Unreadable;
    L.Error = F.errorString();
    return L;
  }
  auto Data = TSettingsData::Parse(Bytes, &L.Error);
  L.State = Data ? TLoadState::Ok : TLoadState::Malformed;
  if (Data)
    L.Data = std::move(*Data);
  return L;
}

// Creates the missing folders of the path readable by the owner only; existing folders
// (the user's own choice for --config) are left as they are.
bool EnsureDirectory(const QString& Dir, QString& Error) {
  QStringList Missing;
  for (QString P = QDir::cleanPath(Dir); !QFileInfo::exists(P);) {
    Missing.prepend(P);
    const QString Parent = QFileInfo(P).absolutePath();
    if (Parent == P)
      break;
    P = Parent;
  }
  for (const QString& M : Missing) {
    if (!QDir().mkdir(M, OwnerOnlyDir)) {
      Error = QStringLiteral("Cannot create the settings folder %1").arg(M);
      return false;
    }
  }
  return true;
}

// The temporary a save writes before it replaces the file. Saves take turns under the file
// lock, so one name serves all of them, and one found while holding the lock is what a save
// killed half-way left behind.
QString TemporaryName(const QString& Path) {
  return Path + QStringLiteral(".saving");
}

// Removes what killed saves left beside the file: our own temporary, and the randomly named
// ones ("<file>.XXXXXX") that earlier versions wrote through QSaveFile. Only called under the
// file lock, when no save can be under way.
void RemoveStaleTemporaries(const QString& Path) {
  const QFileInfo Info(Path);
  static const QRegularExpression Random(QStringLiteral("^\\.[A-Za-z0-9]{6}$"));
  const QString Name = Info.fileName();
  for (const QFileInfo& Entry : QDir(Info.absolutePath())
                                    .entryInfoList({Name + QStringLiteral(".*")},
                                                   QDir::Files | QDir::Hidden | QDir::System)) {
    const QString Rest = Entry.fileName().mid(Name.size());
    if (Rest == QStringLiteral(".saving") || Random.match(Rest).hasMatch())
      QFile::remove(Entry.absoluteFilePath());
  }
}

#ifdef Q_OS_UNIX
bool SyncToDisk(QFile& F) {
  return ::fsync(F.handle()) == 0;
}
void SyncFolder(const QString& Dir) {
  // The rename is made durable too; a folder that cannot be opened or synced only loses that.
  const int Fd = ::open(QFile::encodeName(Dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd >= 0) {
    ::fsync(Fd);
    ::close(Fd);
  }
}
#else
bool SyncToDisk(QFile& F) {
  return F.flush();
}
void SyncFolder(const QString&) {}
#endif

// Writes Bytes to a temporary beside Path and renames it over Path once every byte has
// reached the disk. Every write, the flush and the close are checked: on a full disk or any
// other failure the old file stays as it was and the temporary is removed.
bool ReplaceFile(const QString& Path, const QByteArray& Bytes, QString& Error) {
  const QString Temp = TemporaryName(Path);
  QFile F(Temp);
  const auto Fail = [&](const QString& Why) {
    Error = QStringLiteral("Cannot write the settings file %1: %2").arg(Path, Why);
    F.close();
    QFile::remove(Temp);
    return false;
  };
  // Created readable by the owner only, before a byte of it exists.
  if (!F.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered, OwnerOnlyFile))
    return Fail(F.errorString());
  F.setPermissions(OwnerOnlyFile);  // a temporary of an earlier run may have had others
  for (qsizetype Done = 0; Done < Bytes.size();) {
    const qint64 N = F.write(Bytes.constData() + Done, Bytes.size() - Done);
    if (N <= 0)
      return Fail(F.errorString());
    Done += N;
  }
  if (!F.flush() || !SyncToDisk(F))
    return Fail(F.errorString().isEmpty() ? QStringLiteral("cannot flush") : F.errorString());
  F.close();
  if (F.error() != QFileDevice::NoError)
    return Fail(F.errorString());
  if (std::rename(QFile::encodeName(Temp).constData(), QFile::encodeName(Path).constData()) != 0)
    return Fail(QString::fromLocal8Bit(std::strerror(errno)));
  SyncFolder(QFileInfo(Path).absolutePath());
  return true;
}

// One change a view made; replayed on the file's current contents at commit.
struct TChange {
  enum TKind { SetString, SetInteger, Delete, Erase } Kind;
  QString Section, Ident, Text;
  int Integer = 0;

  void ApplyTo(TSettingsData& Data) const {
    switch (Kind) {
      case SetString:
        Data.SetString(Section, Ident, Text);
        break;
      case SetInteger:
        Data.SetInteger(Section, Ident, Integer);
        break;
      case Delete:
        Data.Delete(Section, Ident);
        break;
      case Erase:
        Data.EraseTree(Section);
        break;
    }
  }
};

std::optional<int> DecimalInt(const QString& Text) {
  bool Ok = false;
  const int V = Text.trimmed().toInt(&Ok, 10);
  return Ok ? std::optional<int>(V) : std::nullopt;
}

class TFileSettingsView final : public TSettingsView {
 public:
  TFileSettingsView(QString Path, TSettingsData Data)
      : FPath(std::move(Path)), FData(std::move(Data)) {}
  ~TFileSettingsView() override {
    // A commit that failed was reported to its caller; trying again here would only say so twice.
    if (!FCommitFailed && !Commit())
      qWarning().noquote() << FError;
  }

  QString ReadString(const QString& Section, const QString& Ident,
                     const QString& Default) override {
    const TSettingsValue* V = FData.Find(Section, Ident);
    if (!V)
      return Default;
    return V->IsInteger ? QString::number(V->Integer) : V->Text;
  }
  int ReadInteger(const QString& Section, const QString& Ident, int Default) override {
    const TSettingsValue* V = FData.Find(Section, Ident);
    if (!V)
      return Default;
    if (V->IsInteger)
      return V->Integer;
    return DecimalInt(V->Text).value_or(Default);
  }
  bool ReadBool(const QString& Section, const QString& Ident, bool Default) override {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
  }

  void WriteString(const QString& Section, const QString& Ident, const QString& Value) override {
    Change({TChange::SetString, Section, Ident, Value});
  }
  void WriteInteger(const QString& Section, const QString& Ident, int Value) override {
    Change({TChange::SetInteger, Section, Ident, {}, Value});
  }
  void WriteBool(const QString& Section, const QString& Ident, bool Value) override {
    WriteString(Section, Ident, Value ? QStringLiteral("1") : QStringLiteral("0"));
  }

  bool SectionExists(const QString& Section) override { return FData.SectionExists(Section); }
  bool ValueExists(const QString& Section, const QString& Ident) override {
    return FData.Find(Section, Ident) != nullptr;
  }
  QStringList ReadSection(const QString& Section) override { return FData.ValueNames(Section); }
  void DeleteKey(const QString& Section, const QString& Ident) override {
    Change({TChange::Delete, Section, Ident, {}});
  }
  void EraseSection(const QString& Section) override { Change({TChange::Erase, Section, {}, {}}); }

  bool Commit() override;
  QString ErrorText() const override { return FError; }

 private:
  void Change(TChange C) {
    C.ApplyTo(FData);
    FChanges.append(std::move(C));
    FCommitFailed = false;
  }
  bool Fail(const QString& Text) {
    FError = Text;
    FCommitFailed = true;
    return false;
  }

  QString FPath;
  TSettingsData FData;  // the file as read, plus FChanges
  QList<TChange> FChanges;
  QString FError;
  bool FCommitFailed = false;  // the last commit failed, and nothing changed since
};

bool TFileSettingsView::Commit() {
  if (FChanges.isEmpty())
    return true;
  FError.clear();
  const QString Dir = QFileInfo(FPath).absolutePath();
  if (!EnsureDirectory(Dir, FError))
    return Fail(FError);
  if (!QFileInfo(Dir).isDir())
    return Fail(
        QStringLiteral("Cannot write the settings file %1: %2 is not a folder").arg(FPath, Dir));

  QLockFile Lock(FPath + QStringLiteral(".lock"));
  if (!Lock.tryLock(LockTimeoutMs))
    return Fail(QStringLiteral("Cannot lock the settings file %1 (error %2)")
                    .arg(FPath)
                    .arg(int(Lock.error())));

  RemoveStaleTemporaries(FPath);
  TLoaded Current = LoadFile(FPath);
  // A file that cannot be read or understood is never replaced: what it holds would be lost.
  if (Current.State == TLoadState::Unreadable)
    return Fail(QStringLiteral("Cannot read the settings file %1: %2").arg(FPath, Current.Error));
  if (Current.State == TLoadState::Malformed)
    return Fail(QStringLiteral("The settings file %1 is malformed (%2); it is left as it is")
                    .arg(FPath, Current.Error));
  for (const TChange& C : FChanges) C.ApplyTo(Current.Data);

  if (!ReplaceFile(FPath, Current.Data.Format(), FError))
    return Fail(FError);

  FData = std::move(Current.Data);
  FChanges.clear();
  return true;
}

}  // namespace

void TSettingsStore::SetFileName(const QString& Path) {
  QMutexLocker Locker(&State().Lock);
  State().FileName = Path.isEmpty() ? QString() : QFileInfo(Path).absoluteFilePath();
}

QString TSettingsStore::FileName() {
  QMutexLocker Locker(&State().Lock);
  return State().FileName.isEmpty() ? DefaultFileName() : State().FileName;
}

QString TSettingsStore::ChosenFileName() {
  QMutexLocker Locker(&State().Lock);
  return State().FileName;
}

QString TSettingsStore::LoadWarning() {
  QMutexLocker Locker(&State().Lock);
  return State().Warning;
}

std::unique_ptr<TSettingsView> TSettingsStore::Open() {
  return OpenFile(FileName());
}

namespace {

QString UnusableText(const QString& Path, const TLoaded& Loaded) {
  return Loaded.State == TLoadState::Malformed
             ? QStringLiteral("The settings file %1 is malformed (%2).").arg(Path, Loaded.Error)
             : QStringLiteral("The settings file %1 cannot be read (%2).").arg(Path, Loaded.Error);
}

}  // namespace

bool TSettingsStore::CheckFile(QString* Error) {
  const QString Path = QFileInfo(FileName()).absoluteFilePath();
  const TLoaded Loaded = LoadFile(Path);
  if (Loaded.State == TLoadState::Ok || Loaded.State == TLoadState::Missing)
    return true;
  if (Error)
    *Error = UnusableText(Path, Loaded) +
             QStringLiteral(
                 " Not starting with default settings in its place. Correct the file "
                 "or make it readable, or move it away to start afresh.");
  return false;
}

std::unique_ptr<TSettingsView> TSettingsStore::OpenFile(const QString& FilePath) {
  const QString Path = QFileInfo(FilePath).absoluteFilePath();
  TLoaded Loaded = LoadFile(Path);
  if (Loaded.State == TLoadState::Malformed || Loaded.State == TLoadState::Unreadable)
    SetWarning(UnusableText(Path, Loaded) +
               QStringLiteral(" Its values read as absent, and it is not overwritten."));
  else
    SetWarning(QString());
  return std::make_unique<TFileSettingsView>(Path, std::move(Loaded.Data));
}

// --- remembering what was read and stored ---------------------------------------------------

class TTrackedSettingsView final : public TSettingsView {
 public:
  TTrackedSettingsView(TSettingsView& Inner, TSettingsMemory& Memory)
      : FInner(Inner), FMemory(Memory) {}

  QString ReadString(const QString& Section, const QString& Ident,
                     const QString& Default) override {
    Remember(Section, Ident);
    return FInner.ReadString(Section, Ident, Default);
  }
  int ReadInteger(const QString& Section, const QString& Ident, int Default) override {
    Remember(Section, Ident);
    return FInner.ReadInteger(Section, Ident, Default);
  }
  bool ReadBool(const QString& Section, const QString& Ident, bool Default) override {
    Remember(Section, Ident);
    return FInner.ReadBool(Section, Ident, Default);
  }

  void WriteString(const QString& Section, const QString& Ident, const QString& Value) override {
    if (Stage(Section, Ident, Value))
      FInner.WriteString(Section, Ident, Value);
  }
  void WriteInteger(const QString& Section, const QString& Ident, int Value) override {
    if (Stage(Section, Ident, QString::number(Value)))
      FInner.WriteInteger(Section, Ident, Value);
  }
  void WriteBool(const QString& Section, const QString& Ident, bool Value) override {
    if (Stage(Section, Ident, Value ? QStringLiteral("1") : QStringLiteral("0")))
      FInner.WriteBool(Section, Ident, Value);
  }

  bool SectionExists(const QString& Section) override { return FInner.SectionExists(Section); }
  bool ValueExists(const QString& Section, const QString& Ident) override {
    return FInner.ValueExists(Section, Ident);
  }
  QStringList ReadSection(const QString& Section) override { return FInner.ReadSection(Section); }
  void DeleteKey(const QString& Section, const QString& Ident) override {
    if (Stage(Section, Ident, std::nullopt))
      FInner.DeleteKey(Section, Ident);
  }
  void EraseSection(const QString& Section) override {
    // Whatever was remembered in or below it is forgotten: the next write of it goes through.
    const QString Prefix = NormalizeSectionPath(Section).toLower() + u'\\';
    for (auto* Map : {&FMemory.FKnown, &FStaged})
      for (auto It = Map->begin(); It != Map->end();)
        It = It.key().startsWith(Prefix) ? Map->erase(It) : std::next(It);
    FInner.EraseSection(Section);
  }

  bool Commit() override {
    if (!FInner.Commit())
      return false;
    for (auto It = FStaged.cbegin(); It != FStaged.cend(); ++It) FMemory.FKnown[It.key()] = *It;
    FStaged.clear();
    return true;
  }
  QString ErrorText() const override { return FInner.ErrorText(); }

 private:
  std::optional<QString> Current(const QString& Section, const QString& Ident) {
    if (!FInner.ValueExists(Section, Ident))
      return std::nullopt;
    return FInner.ReadString(Section, Ident, QString());
  }
  void Remember(const QString& Section, const QString& Ident) {
    FMemory.FKnown[TSettingsMemory::Key(Section, Ident)] = Current(Section, Ident);
  }
  // False when Value is what is remembered: nothing to write. A value never seen is written.
  bool Stage(const QString& Section, const QString& Ident, const std::optional<QString>& Value) {
    const QString K = TSettingsMemory::Key(Section, Ident);
    const auto Staged = FStaged.constFind(K);
    if (Staged != FStaged.cend() ? *Staged == Value
                                 : FMemory.FKnown.contains(K) && FMemory.FKnown.value(K) == Value)
      return false;
    FStaged[K] = Value;
    return true;
  }

  TSettingsView& FInner;
  TSettingsMemory& FMemory;
  QHash<QString, std::optional<QString>> FStaged;  // written, remembered at a good commit
};

std::unique_ptr<TSettingsView> TSettingsMemory::Track(TSettingsView& Inner) {
  return std::make_unique<TTrackedSettingsView>(Inner, *this);
}

std::optional<QString> TSettingsMemory::Known(const QString& Section, const QString& Ident) const {
  return FKnown.value(Key(Section, Ident), std::nullopt);
}

QString TSettingsMemory::Key(const QString& Section, const QString& Ident) {
  // Names ignore case, as the store's do.
  return NormalizeSectionPath(Section).toLower() + u'\\' + u'\x1f' + Ident.toLower();
}
