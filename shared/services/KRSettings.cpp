// The settings file backend of the settings view (non-Windows systems).
#include "KRSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QSaveFile>
#include <QtDebug>

#include "KRSettingsFile.h"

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

QString AsideName(const QString& Path) {
  const QString Base =
      Path + QStringLiteral(".bad-") + QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss");
  QString Name = Base;
  for (int N = 2; QFileInfo::exists(Name); ++N) Name = Base + QStringLiteral("-%1").arg(N);
  return Name;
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
    if (!Commit())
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
  }
  bool Fail(const QString& Text) {
    FError = Text;
    return false;
  }

  QString FPath;
  TSettingsData FData;  // the file as read, plus FChanges
  QList<TChange> FChanges;
  QString FError;
};

bool TFileSettingsView::Commit() {
  if (FChanges.isEmpty())
    return true;
  FError.clear();
  const QString Dir = QFileInfo(FPath).absolutePath();
  if (!EnsureDirectory(Dir, FError))
    return false;
  if (!QFileInfo(Dir).isDir())
    return Fail(
        QStringLiteral("Cannot write the settings file %1: %2 is not a folder").arg(FPath, Dir));

  QLockFile Lock(FPath + QStringLiteral(".lock"));
  if (!Lock.tryLock(LockTimeoutMs))
    return Fail(QStringLiteral("Cannot lock the settings file %1 (error %2)")
                    .arg(FPath)
                    .arg(int(Lock.error())));

  TLoaded Current = LoadFile(FPath);
  if (Current.State == TLoadState::Unreadable)
    return Fail(QStringLiteral("Cannot read the settings file %1: %2").arg(FPath, Current.Error));
  if (Current.State == TLoadState::Malformed) {
    const QString Aside = AsideName(FPath);
    if (!QFile::rename(FPath, Aside))
      return Fail(
          QStringLiteral("The settings file %1 is malformed and cannot be moved aside").arg(FPath));
    SetWarning(QStringLiteral("The settings file %1 was malformed (%2); it was kept as %3 and "
                              "new settings were written.")
                   .arg(FPath, Current.Error, Aside));
  }
  for (const TChange& C : FChanges) C.ApplyTo(Current.Data);

  QSaveFile Out(FPath);
  if (!Out.open(QIODevice::WriteOnly))
    return Fail(
        QStringLiteral("Cannot write the settings file %1: %2").arg(FPath, Out.errorString()));
  Out.setPermissions(OwnerOnlyFile);
  Out.write(Current.Data.Format());
  if (!Out.commit())
    return Fail(
        QStringLiteral("Cannot write the settings file %1: %2").arg(FPath, Out.errorString()));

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

QString TSettingsStore::LoadWarning() {
  QMutexLocker Locker(&State().Lock);
  return State().Warning;
}

std::unique_ptr<TSettingsView> TSettingsStore::Open() {
  return OpenFile(FileName());
}

std::unique_ptr<TSettingsView> TSettingsStore::OpenFile(const QString& FilePath) {
  const QString Path = QFileInfo(FilePath).absoluteFilePath();
  TLoaded Loaded = LoadFile(Path);
  if (Loaded.State == TLoadState::Malformed)
    SetWarning(QStringLiteral("The settings file %1 is malformed (%2); starting with default "
                              "settings. It will be kept as %1.bad-<date-time> when settings "
                              "are next saved.")
                   .arg(Path, Loaded.Error));
  else if (Loaded.State == TLoadState::Unreadable)
    SetWarning(QStringLiteral("The settings file %1 cannot be read (%2); starting with default "
                              "settings. It will not be overwritten.")
                   .arg(Path, Loaded.Error));
  else
    SetWarning(QString());
  return std::make_unique<TFileSettingsView>(Path, std::move(Loaded.Data));
}
