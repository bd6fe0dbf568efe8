/*
 * Keeps six remote server slots and six connection actions in step with the settings. Load clears
 * every slot and copies each existing Base section into the next free slot. It then counts the
 * usable entries, picks the active slot and falls back to the default server when none is usable,
 * and finally labels the actions from the slots. Save erases each slot's section and rewrites the
 * slots that hold a display name under their own slot index, rebuilding the count, active slot and
 * host as it goes.
 */
#include "RemoteBases.h"

#include <stdexcept>

#include "KRSettings.h"

using namespace RemoteServerSettings;

namespace {

void CheckSlot(int Index) {
  // Valid slots run from 0 to MaxServers - 1; with six servers both 6 and -1 throw.
  if (Index < 0 || Index >= MaxServers)
    throw std::out_of_range("remote server slot index out of range");
}

// Each value missing from the section keeps what the entry already holds.
void ReadEntry(TSettingsView& Ini, const QString& Section, TRemoteBaseParameter& Entry) {
  Entry.Hostname = Ini.ReadString(Section, HostnameValue, Entry.Hostname);
  Entry.Host = Ini.ReadString(Section, IPValue, Entry.Host);
  Entry.Port = static_cast<uint32_t>(Ini.ReadInteger(Section, PortValue, int(Entry.Port)));
  Entry.AudioPort =
      static_cast<uint32_t>(Ini.ReadInteger(Section, AudioPortValue, int(Entry.AudioPort)));
  Entry.Username = Ini.ReadString(Section, UsernameValue, Entry.Username);
  Entry.Password = Ini.ReadString(Section, PasswordValue, Entry.Password);
  Entry.Active = Ini.ReadBool(Section, ActiveValue, Entry.Active);
  Entry.Secure = Ini.ReadBool(Section, SecureValue, Entry.Secure);
  Entry.TlsFingerprint = Ini.ReadString(Section, TlsFingerprintValue, Entry.TlsFingerprint);
}

void WriteEntry(TSettingsView& Ini, const QString& Section, const TRemoteBaseParameter& Entry) {
  Ini.WriteString(Section, HostnameValue, Entry.Hostname);
  Ini.WriteString(Section, IPValue, Entry.Host);
  Ini.WriteInteger(Section, PortValue, static_cast<int>(Entry.Port));
  Ini.WriteInteger(Section, AudioPortValue, static_cast<int>(Entry.AudioPort));
  Ini.WriteString(Section, UsernameValue, Entry.Username);
  Ini.WriteString(Section, PasswordValue, Entry.Password);
  Ini.WriteBool(Section, ActiveValue, Entry.Active);
  // Secure and TlsFingerprint are written only when set, so a plain entry's section holds no such
  // values; Save erases the section first, so a cleared value does not survive.
  if (Entry.Secure)
    Ini.WriteBool(Section, SecureValue, true);
  if (!Entry.TlsFingerprint.isEmpty())
    Ini.WriteString(Section, TlsFingerprintValue, Entry.TlsFingerprint);
}

}  // namespace

TConnectionActions::TConnectionActions() {
  for (int i = 0; i < Count; ++i) {
    // Captions start as "Connection 1" to "Connection 6", while Tag is the zero-based slot, so the
    // first action carries Tag 0.
    FActions[i].Caption = QStringLiteral("Connection %1").arg(i + 1);
    FActions[i].Tag = i;
  }
}

const TConnectionAction& TConnectionActions::Action(int Index) const {
  return FActions.at(Index);
}

void TConnectionActions::SetCaption(int Index, const QString& Caption) {
  FActions.at(Index).Caption = Caption;
}

void TConnectionActions::SetVisible(int Index, bool Visible) {
  FActions.at(Index).Visible = Visible;
}

void TConnectionActions::SetChecked(int Index, bool Checked) {
  FActions.at(Index).Checked = Checked;
  // Unchecking touches only this action, and checking clears every other one, so at most one
  // action is ever checked.
  if (!Checked)
    return;
  for (int i = 0; i < Count; ++i)
    if (i != Index)
      FActions[i].Checked = false;
}

TRemoteBaseParameter TRemoteBases::GetRemoteBase(int Index) const {
  CheckSlot(Index);
  return FRemoteBaseParameter[Index];
}

void TRemoteBases::SetRemoteBase(int Index, const TRemoteBaseParameter& Value) {
  CheckSlot(Index);
  FRemoteBaseParameter[Index] = Value;
}

void TRemoteBases::SetActiveRemoteBase(int Value) {
  // An unchanged value returns before the range check, so setting the current slot again never
  // throws.
  if (Value == FActiveRemoteBase)
    return;
  if (Value != -1)
    CheckSlot(Value);
  FActiveRemoteBase = Value;
}

bool TRemoteBases::IsUsable(const TRemoteBaseParameter& Entry) {
  // Port is not required; the four texts must be non-empty and AudioPort non-zero.
  return !Entry.Hostname.isEmpty() && !Entry.Host.isEmpty() && !Entry.Username.isEmpty() &&
         !Entry.Password.isEmpty() && Entry.AudioPort != 0;
}

void TRemoteBases::Load(TSettingsView& Ini) {
  // A second load must not count or keep entries of the first.
  FRemoteBaseParameter.fill(TRemoteBaseParameter{});
  FRemoteBaseCount = 0;
  FValidConnection = false;
  FActiveRemoteBase = -1;

  // Both sides are compared in lower case, so a wanted "Studio" matches a stored "STUDIO".
  const QString Wanted = FConnectionName.toLower();
  int Slot = -1;
  int Named = -1;
  for (int s = 0; s < MaxServers; ++s) {
    const QString Section = BaseSection(RemoteBasesKey, s);
    if (!Ini.SectionExists(Section))
      continue;
    // Sections fill the slots in order, so a missing section leaves no gap.
    TRemoteBaseParameter& Entry = FRemoteBaseParameter[++Slot];
    ReadEntry(Ini, Section, Entry);
    // An unusable entry still takes its slot but is neither counted nor made active.
    if (!IsUsable(Entry))
      continue;
    ++FRemoteBaseCount;
    // A named match always takes over, and once found no later active entry replaces it. Example:
    // slots 0 and 2 active, slot 1 named: slot 0 is taken, slot 1 replaces it, slot 2 is skipped.
    // Without a name, the last usable active entry wins.
    if (!Wanted.isEmpty() && Entry.Hostname.toLower() == Wanted) {
      Entry.Active = true;
      Named = Slot;
    } else if (!Entry.Active || Named >= 0) {
      continue;
    }
    FActiveRemoteBase = Slot;
    FHost = Entry.Host;
    FValidConnection = true;
  }

  // With no usable entry, slot 0 gets the default server's name, host, audio port and login, even
  // if an unusable entry was read into it.
  if (FRemoteBaseCount == 0) {
    TRemoteBaseParameter& Entry = FRemoteBaseParameter[0];
    Entry.Hostname = DefaultHostname;
    Entry.Host = DefaultHost;
    Entry.AudioPort = DefaultAudioPort;
    Entry.Username = DefaultUsername;
    Entry.Password = DefaultPassword;
    Entry.Active = true;
    FActiveRemoteBase = 0;
    FRemoteBaseCount = 1;
    FHost = Entry.Host;
    FValidConnection = true;
  }

  // A server chosen on the command line is the only active one.
  if (Named >= 0)
    for (int i = 0; i < SlotCount; ++i) FRemoteBaseParameter[i].Active = (i == Named);

  // Runs last, so captions, visibility and checks reflect the final slots, including the default
  // entry and the named choice.
  UpdateConnectionActions();
}

void TRemoteBases::Save(TSettingsView& Ini) {
  // Count, active slot and host are rebuilt from what is written; with no active slot FHost stays
  // empty and FValidConnection false.
  FActiveRemoteBase = -1;
  FValidConnection = false;
  FRemoteBaseCount = 0;
  FHost.clear();
  for (int i = 0; i < SlotCount; ++i) {
    const QString Section = BaseSection(RemoteBasesKey, i);
    // Every slot's section is erased, so an emptied slot leaves nothing behind; each slot is
    // written at its own index, so gaps stay gaps, whereas Load packs sections together.
    Ini.EraseSection(Section);
    const TRemoteBaseParameter& Entry = FRemoteBaseParameter[i];
    if (Entry.Hostname.isEmpty())
      continue;
    ++FRemoteBaseCount;
    WriteEntry(Ini, Section, Entry);
    if (Entry.Active) {
      // The slot index, not the count written: a connect reads this slot before any reload.
      FActiveRemoteBase = i;
      FHost = Entry.Host;
      FValidConnection = true;
    }
  }
}

void TRemoteBases::UpdateConnectionActions() {
  for (int j = 0; j < SlotCount; ++j) {
    const TRemoteBaseParameter& Entry = FRemoteBaseParameter[j];
    // An empty slot still gets the caption "Connect to " but is hidden.
    FConnectionActions.SetCaption(j, QStringLiteral("Connect to ") + Entry.Hostname);
    FConnectionActions.SetVisible(j, !Entry.Hostname.isEmpty());
    FConnectionActions.SetChecked(j, Entry.Active);
  }
}
