// The client's six remote server slots as the data module keeps them, their load from and
// save to the settings, and the six "Connect to ..." actions the load labels.
#pragma once

#include <QString>
#include <array>
#include <cstdint>

#include "RemoteServerSettings.h"

class TSettingsView;

struct TRemoteBaseParameter {
  QString Hostname;   // display name; empty marks a free slot
  QString Host;       // host name or address to connect to
  uint32_t Port = 0;  // kept with the entry, never used to connect
  QString Username;
  QString Password;
  bool Active = false;
  uint32_t AudioPort = RemoteServerSettings::DefaultAudioPort;
  // Connect with TLS (AudioPort is then the server's TLS port); the certificate fingerprint
  // trusted for it (empty: none yet; a certificate that verifies for Host needs none).
  bool Secure = false;
  QString TlsFingerprint;

  bool operator==(const TRemoteBaseParameter&) const = default;
};

// What a window needs to show one connection action; the window maps these onto its own
// action objects. Tag is the slot the action selects.
struct TConnectionAction {
  QString Caption;
  bool Visible = true;
  bool Checked = false;
  int Tag = 0;
};

// The six connection actions as one radio group: checking one unchecks the others, so when
// several are checked in slot order only the highest index keeps its check mark.
class TConnectionActions {
 public:
  static constexpr int Count = RemoteServerSettings::MaxServers;
  static constexpr int GroupIndex = 6;
  inline static const QString Category = QStringLiteral("Connections");

  TConnectionActions();

  // Index 0 to 5 is ConnectionAction1 to ConnectionAction6; others throw std::out_of_range.
  const TConnectionAction& Action(int Index) const;
  void SetCaption(int Index, const QString& Caption);
  void SetVisible(int Index, bool Visible);
  void SetChecked(int Index, bool Checked);

 private:
  std::array<TConnectionAction, Count> FActions;
};

class TRemoteBases {
 public:
  static constexpr int SlotCount = RemoteServerSettings::MaxServers;

  // Slot Index 0 to 5; any other index throws std::out_of_range.
  TRemoteBaseParameter GetRemoteBase(int Index) const;
  void SetRemoteBase(int Index, const TRemoteBaseParameter& Value);

  int GetRemoteBaseCount() const { return FRemoteBaseCount; }
  int GetActiveRemoteBase() const { return FActiveRemoteBase; }
  // -1 for none, else a slot index; any other value throws std::out_of_range.
  void SetActiveRemoteBase(int Value);
  QString GetHost() const { return FHost; }
  bool GetValidConnection() const { return FValidConnection; }
  // A server's display name (any letter case) to make the active one at the next load.
  QString GetConnectionName() const { return FConnectionName; }
  void SetConnectionName(const QString& Value) { FConnectionName = Value; }

  const TConnectionActions& ConnectionActions() const { return FConnectionActions; }

  // Reads the list afresh from the RemoteBases sections and sets the connection actions.
  // The list never ends up empty: with no usable entry the default server fills slot 0.
  void Load(TSettingsView& Ini);
  // Replaces the stored sections by the slots with a display name. The actions stay as they
  // are until the next load.
  void Save(TSettingsView& Ini);

 private:
  static bool IsUsable(const TRemoteBaseParameter& Entry);
  void UpdateConnectionActions();

  std::array<TRemoteBaseParameter, SlotCount> FRemoteBaseParameter{};
  int FRemoteBaseCount = 0;
  int FActiveRemoteBase = -1;
  QString FHost = QStringLiteral("localhost");
  bool FValidConnection = false;
  QString FConnectionName;
  TConnectionActions FConnectionActions;
};
