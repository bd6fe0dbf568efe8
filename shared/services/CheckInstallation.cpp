#include "CheckInstallation.h"

#include <span>

#include "KRProtocol.h"
#include "KRSettings.h"

namespace {

// One value to copy: its section below the program's section ("" for that section itself),
// its name, its kind and the default used when the old installation lacks it.
struct TCopy {
  enum TKind { Str, Bool, Int } Kind;
  const char* Section;
  const char* Name;
  const char* Text = "";  // Str
  int Number = 0;         // Bool, Int
};

// Only values the older installation kept are listed (not the playback buffer's MaxDelay, for
// one): copying a value it never had would store today's default as if the user had chosen it.
constexpr TCopy ServerValues[] = {
    {TCopy::Str, "", "ServerMainForm"},
    {TCopy::Bool, "", "SystemTray"},
    {TCopy::Bool, "", "StartMinimized"},
    {TCopy::Bool, "", "AutoRunRegistry"},
    {TCopy::Bool, "", "AutoStart"},
    {TCopy::Str, "", "LastSetting"},
    {TCopy::Bool, "", "BroadcastAudioOnTX"},
    {TCopy::Int, "", "Port", "", KRProtocol::DefaultPort},
    {TCopy::Int, "AudioInput", "BitsPerSample", "", 8},
    {TCopy::Int, "AudioInput", "BufferLength", "", 10},
    {TCopy::Int, "AudioInput", "Channels", "", 1},
    {TCopy::Str, "AudioInput", "Codec", "PCM8"},
    {TCopy::Int, "AudioInput", "DeviceId", "", 0},
    {TCopy::Bool, "AudioInput", "UserChosenCodec", "", 1},
    {TCopy::Int, "AudioOutput", "BitsPerSample", "", 8},
    {TCopy::Int, "AudioOutput", "Channels", "", 1},
    {TCopy::Str, "AudioOutput", "Codec", "PCM8"},
    {TCopy::Int, "AudioOutput", "DeviceId", "", 0},
    {TCopy::Bool, "AudioOutput", "UserChosenCodec", "", 1},
    {TCopy::Str, "PTT", "Port"},
    {TCopy::Int, "PTT", "RTSPin", "", 0},
    {TCopy::Int, "PTT", "DTRPin", "", 0},
    {TCopy::Int, "PTT", "Lead", "", 0},
    {TCopy::Int, "PTT", "Tail", "", 0},
    {TCopy::Int, "PTT", "Timeout", "", 300},
};

constexpr TCopy ClientValues[] = {
    {TCopy::Str, "", "ClientMainForm"},
    {TCopy::Bool, "", "AutoConnect"},
    {TCopy::Str, "", "LastSetting"},
    {TCopy::Bool, "", "SystemTray"},
    {TCopy::Bool, "", "UsePTT"},
    {TCopy::Bool, "", "PlaybackOnTX", "", 1},
    {TCopy::Int, "AudioOutput", "BitsPerSample", "", 8},
    {TCopy::Int, "AudioOutput", "Channels", "", 1},
    {TCopy::Str, "AudioOutput", "Codec", "PCM8"},
    {TCopy::Int, "AudioOutput", "DeviceId", "", 0},
    {TCopy::Int, "AudioOutput", "LimitOverrun", "", 0},
    {TCopy::Int, "AudioInput", "BitsPerSample", "", 8},
    {TCopy::Int, "AudioInput", "BufferLength", "", 10},
    {TCopy::Int, "AudioInput", "Channels", "", 1},
    {TCopy::Str, "AudioInput", "Codec", "PCM8"},
    {TCopy::Int, "AudioInput", "DeviceId", "", 0},
    {TCopy::Str, "PTT", "Port"},
    {TCopy::Int, "PTT", "Uses", "", 0},
    {TCopy::Bool, "PTT", "Invert"},
    {TCopy::Int, "PTT", "DTRPin", "", 0},
    {TCopy::Int, "PTT", "DSRPin", "", 0},
    {TCopy::Int, "PTT", "RTSPin", "", 0},
};

// The values of one remote server slot, copied from "RemoteBase<i>" to "RemoteBases\Base<i>".
constexpr TCopy RemoteBaseValues[] = {
    {TCopy::Str, "", "Hostname"},    {TCopy::Str, "", "IP"},
    {TCopy::Int, "", "Port", "", 0}, {TCopy::Int, "", "AudioPort", "", KRProtocol::DefaultPort},
    {TCopy::Str, "", "Username"},    {TCopy::Str, "", "Password"},
    {TCopy::Bool, "", "Active"},
};

QString Below(const QString& Section, const char* Sub) {
  return *Sub ? Section + u'\\' + QLatin1String(Sub) : Section;
}

void CopyValues(TSettingsView& S, std::span<const TCopy> Values, const QString& From,
                const QString& To) {
  for (const TCopy& C : Values) {
    const QString Old = Below(From, C.Section), New = Below(To, C.Section);
    const QString Name = QLatin1String(C.Name);
    switch (C.Kind) {
      case TCopy::Str:
        S.WriteString(New, Name, S.ReadString(Old, Name, QString::fromUtf8(C.Text)));
        break;
      case TCopy::Bool:
        S.WriteBool(New, Name, S.ReadBool(Old, Name, C.Number != 0));
        break;
      case TCopy::Int:
        S.WriteInteger(New, Name, S.ReadInteger(Old, Name, C.Number));
        break;
    }
  }
}

void CopyUsers(TSettingsView& S, const QString& From, const QString& To) {
  QStringList Users;
  for (int I = 0; I <= 100; ++I) {
    const QString Name = S.ReadString(From, QStringLiteral("User%1").arg(I), QString());
    if (Name.isEmpty())
      break;
    Users << Name;
  }
  if (Users.isEmpty())
    Users << QStringLiteral("TEST");
  for (int I = 0; I < Users.size(); ++I)
    S.WriteString(To, QStringLiteral("User%1").arg(I), Users[I]);
}

bool Committed(TSettingsView& S, QString* Error) {
  if (S.Commit())
    return true;
  if (Error)
    *Error = S.ErrorText();
  return false;
}

}  // namespace

void CheckServerInstallation(TSettingsView& S) {
  const QString New = KavrelKey + QStringLiteral("Server");
  const QString Old = KavrelOldKey + QStringLiteral("Server");
  if (S.SectionExists(New))
    return;
  if (!S.SectionExists(Old)) {
    S.WriteString(New, QStringLiteral("ServerMainForm"), ServerDefaultPlacement);
    return;
  }
  CopyValues(S, ServerValues, Old, New);
  CopyUsers(S, Old + QStringLiteral("\\Users"), New + QStringLiteral("\\Users"));
  // Copied as it stands (the server's settings read replaces it by its hash at once), and only
  // when there is one: an empty password would admit anyone, so without one the server keeps
  // its default and says so.
  const QString Password = S.ReadString(Old, QStringLiteral("Pwd"), QString());
  if (!Password.isEmpty())
    S.WriteString(New, QStringLiteral("Pwd"), Password);
}

void CheckClientInstallation(TSettingsView& S) {
  const QString New = KavrelKey + QStringLiteral("Client");
  const QString Old = KavrelOldKey + QStringLiteral("Client");
  if (S.SectionExists(New))
    return;
  if (!S.SectionExists(Old)) {
    S.WriteString(New, QStringLiteral("ClientMainForm"), ClientDefaultPlacement);
    return;
  }
  CopyValues(S, ClientValues, Old, New);
  for (int I = 0; I <= 5; ++I) {
    const QString From = Old + QStringLiteral("\\RemoteBase%1").arg(I);
    if (S.SectionExists(From))
      CopyValues(S, RemoteBaseValues, From, New + QStringLiteral("\\RemoteBases\\Base%1").arg(I));
  }
}

bool CheckServerInstallation(QString* Error) {
  auto S = TSettingsStore::Open();
  CheckServerInstallation(*S);
  return Committed(*S, Error);
}

bool CheckClientInstallation(QString* Error) {
  auto S = TSettingsStore::Open();
  CheckClientInstallation(*S);
  return Committed(*S, Error);
}
