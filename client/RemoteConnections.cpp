/*
 * Holds the remote server list as a vector of connections, with at most one marked active.
 * SetConnections and Read keep each Index equal to its position and compute Valid from the
 * NeedPort and NeedAudioPort flags. Both pass the last active position to SetActiveConnectionIndex
 * and then add the default entry if the list is still empty. Write erases Base0 to Base5 below
 * Root and writes each connection to the section of its Index.
 */
#include "RemoteConnections.h"

#include <stdexcept>

#include "KRSettings.h"
#include "RemoteServerSettings.h"

using namespace RemoteServerSettings;

void TRemoteConnections::SetConnections(std::vector<TRemoteConnection> Value) {
  FConnections = std::move(Value);
  int Active = -1;
  for (int i = 0; i < int(FConnections.size()); ++i) {
    TRemoteConnection& Connection = FConnections[i];
    Connection.Index = i;
    Connection.Valid = IsValid(Connection);
    if (Connection.Active)
      Active = i;
  }
  SetActiveConnectionIndex(Active);
  AddDefaultIfEmpty();
}

void TRemoteConnections::SetActiveConnectionIndex(int Value) {
  // The check comes before any change, so a bad value leaves the index and the flags as they were.
  // Active is matched by Index, which must therefore equal the position.
  if (Value < -1 || Value >= int(FConnections.size()))
    throw std::out_of_range("active connection index outside the connection list");
  FActiveConnectionIndex = Value;
  for (TRemoteConnection& Connection : FConnections)
    Connection.Active = (Connection.Index == Value);
}

const TRemoteConnection* TRemoteConnections::GetActiveConnection() const {
  return FActiveConnectionIndex < 0 ? nullptr : &FConnections[FActiveConnectionIndex];
}

bool TRemoteConnections::IsValid(const TRemoteConnection& Connection) const {
  // Port and AudioPort count only when their flag is set; with both flags off, a connection whose
  // ports are 0 is still valid.
  return !Connection.Hostname.isEmpty() && !Connection.IP.isEmpty() &&
         !Connection.Username.isEmpty() && !Connection.Password.isEmpty() &&
         (!FNeedPort || Connection.Port != 0) && (!FNeedAudioPort || Connection.AudioPort != 0);
}

void TRemoteConnections::Read(TSettingsView& Ini) {
  // Active starts at -1 and takes only entries read here, so when none read is active, any
  // connection already in the list loses its active mark too.
  int Active = -1;
  for (int s = 0; s < MaxServers; ++s) {
    const QString Section = BaseSection(FRoot, s);
    if (!Ini.SectionExists(Section))
      continue;
    TRemoteConnection Connection;
    Connection.Hostname = Ini.ReadString(Section, HostnameValue, QString());
    Connection.IP = Ini.ReadString(Section, IPValue, QString());
    Connection.Port = static_cast<uint32_t>(Ini.ReadInteger(Section, PortValue, 0));
    // A missing AudioPort falls back to the default audio port, while a missing Port falls back to
    // 0.
    Connection.AudioPort =
        static_cast<uint32_t>(Ini.ReadInteger(Section, AudioPortValue, int(DefaultAudioPort)));
    Connection.Username = Ini.ReadString(Section, UsernameValue, QString());
    Connection.Password = Ini.ReadString(Section, PasswordValue, QString());
    Connection.Active = Ini.ReadBool(Section, ActiveValue, false);
    Connection.Valid = IsValid(Connection);
    Connection.Index = int(FConnections.size());
    if (Connection.Active)
      Active = Connection.Index;
    FConnections.push_back(Connection);
  }
  SetActiveConnectionIndex(Active);
  AddDefaultIfEmpty();
}

void TRemoteConnections::Write(TSettingsView& Ini) const {
  // All six sections go first, so a shorter list leaves no old sections behind.
  for (int s = 0; s < MaxServers; ++s) Ini.EraseSection(BaseSection(FRoot, s));
  for (const TRemoteConnection& Connection : FConnections) {
    // The section follows Index, not the loop order.
    const QString Section = BaseSection(FRoot, Connection.Index);
    Ini.WriteString(Section, HostnameValue, Connection.Hostname);
    Ini.WriteString(Section, IPValue, Connection.IP);
    Ini.WriteInteger(Section, PortValue, static_cast<int>(Connection.Port));
    Ini.WriteInteger(Section, AudioPortValue, static_cast<int>(Connection.AudioPort));
    Ini.WriteString(Section, UsernameValue, Connection.Username);
    Ini.WriteString(Section, PasswordValue, Connection.Password);
    Ini.WriteBool(Section, ActiveValue, Connection.Active);
  }
}

void TRemoteConnections::Read() {
  Read(*TSettingsStore::Open());
}

bool TRemoteConnections::Write(QString* Error) const {
  const auto Ini = TSettingsStore::Open();
  Write(*Ini);
  // Success is decided by Commit alone; the error text is copied only when the caller passed
  // somewhere to put it.
  if (Ini->Commit())
    return true;
  if (Error)
    *Error = Ini->ErrorText();
  return false;
}

void TRemoteConnections::AddDefaultIfEmpty() {
  if (!FConnections.empty())
    return;
  TRemoteConnection Connection;
  Connection.Hostname = DefaultHostname;
  Connection.IP = DefaultHost;
  // The default's AudioPort follows FNeedAudioPort, so the audio-port rule does not invalidate it;
  // Valid still comes from IsValid under the current flags.
  Connection.AudioPort = FNeedAudioPort ? DefaultAudioPort : 0;
  Connection.Username = DefaultUsername;
  Connection.Password = DefaultPassword;
  Connection.Active = true;
  Connection.Valid = IsValid(Connection);
  FConnections.push_back(Connection);
  // The added default becomes the active connection at position 0.
  SetActiveConnectionIndex(0);
}
