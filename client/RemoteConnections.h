// The remote server list as a list of objects, read from and written to the same "Base<n>"
// sections as the data module's slots.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

class TSettingsView;

struct TRemoteConnection {
  int Index = 0;  // position in the list
  QString Hostname;
  QString IP;
  uint32_t Port = 0;
  uint32_t AudioPort = 0;
  QString Username;
  QString Password;
  bool Valid = false;
  bool Active = false;
};

class TRemoteConnections {
 public:
  const std::vector<TRemoteConnection>& GetConnections() const { return FConnections; }
  // Takes the given connections in order: renumbers them, recomputes their validity, makes
  // the last active one the active connection, and adds the default entry to an empty list.
  void SetConnections(std::vector<TRemoteConnection> Value);

  int GetActiveConnectionIndex() const { return FActiveConnectionIndex; }
  // -1 for none, else a list position; marks only that connection active. Any other value
  // throws std::out_of_range and changes nothing.
  void SetActiveConnectionIndex(int Value);
  // Null when no connection is active; valid until the list changes.
  const TRemoteConnection* GetActiveConnection() const;

  bool GetNeedPort() const { return FNeedPort; }
  void SetNeedPort(bool Value) { FNeedPort = Value; }
  bool GetNeedAudioPort() const { return FNeedAudioPort; }
  void SetNeedAudioPort(bool Value) { FNeedAudioPort = Value; }
  // The settings section that holds the "Base<n>" sections.
  QString GetRoot() const { return FRoot; }
  void SetRoot(const QString& Value) { FRoot = Value; }

  bool IsValid(const TRemoteConnection& Connection) const;

  // Appends the stored connections to the list; the last stored active one becomes the
  // active connection (none when none is).
  void Read(TSettingsView& Ini);
  // Replaces the stored Base0 to Base5 by the list, in list order.
  void Write(TSettingsView& Ini) const;
  // The same on the user's settings store; Write returns false, with Error set, when the
  // settings could not be saved.
  void Read();
  bool Write(QString* Error = nullptr) const;

 private:
  void AddDefaultIfEmpty();

  std::vector<TRemoteConnection> FConnections;
  int FActiveConnectionIndex = -1;
  bool FNeedPort = false;
  bool FNeedAudioPort = false;
  QString FRoot;
};
