// The stored place of a main window: ten numbers in one text, kept in the settings under a
// section and a name, e.g. "0 1 -1 -1 -1 -1 25 26 355 172 " (each number followed by a space).
// This unit knows nothing of widgets: the desktop programs turn a window into a
// TWindowPlacement and back.
#pragma once

#include <QString>
#include <optional>

// The window-placement record, field by field in the stored order.
struct TWindowPlacement {
  int Flags = 0;
  int ShowCmd = 1;                               // 1 normal, 2 minimized, 3 maximized
  int MinX = -1, MinY = -1;                      // position of the minimized window
  int MaxX = -1, MaxY = -1;                      // position of the maximized window
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // the restored window, workspace coordinates

  friend bool operator==(const TWindowPlacement&, const TWindowPlacement&) = default;
};

inline const QString DefaultPlacementText = QStringLiteral("0 1 -1 -1 -1 -1 26 26 1086 626");

// Each field in order, each followed by one space.
QString FormatPlacement(const TWindowPlacement& P);
// The stored text's fields in order; a field missing at the end takes 1 (ShowCmd) or 0.
// nullopt when a field is not an integer.
std::optional<TWindowPlacement> ParsePlacement(const QString& Text);
// The placement a start applies: an absent, empty or malformed text means the default.
TWindowPlacement PlacementFromStored(const QString& Stored);
// An empty or inverted rectangle never moves the window.
inline bool ShouldApply(const TWindowPlacement& P) {
  return P.Left < P.Right;
}

// Where one window's placement is stored.
class TFormPlace {
 public:
  // Section and Identifier start as the owner's name.
  explicit TFormPlace(const QString& OwnerName = QString());

  QString GetIdentifier() const { return FIdentifier; }
  void SetIdentifier(const QString& V) { FIdentifier = V; }
  // The settings file used when UseRegistry is false.
  QString GetIniFileName() const { return FIniFileName; }
  void SetIniFileName(const QString& V) { FIniFileName = V; }
  // The key path below "Software\" used when UseRegistry is true, e.g. "Vendril\Kavrel 64bit\".
  QString GetRoot() const { return FRoot; }
  void SetRoot(const QString& V) { FRoot = V; }
  QString GetSection() const { return FSection; }
  void SetSection(const QString& V) { FSection = V; }
  // The user's settings store instead of IniFileName.
  bool GetUseRegistry() const { return FUseRegistry; }
  void SetUseRegistry(bool V) { FUseRegistry = V; }

  // The placement to apply now; nullopt when nothing is to be applied: the stored rectangle is
  // empty, or the store is not set up (then AbortText() says why; it is not shown to users).
  std::optional<TWindowPlacement> Read();
  // Stores the placement; false with AbortText() when the store is not set up or not written.
  bool Write(const TWindowPlacement& P);
  QString AbortText() const { return FAbortText; }

 private:
  bool StoreReady();
  QString StoreSection() const;

  QString FIdentifier, FIniFileName, FRoot, FSection;
  bool FUseRegistry = false;
  QString FAbortText;
};

inline const QString FormPlaceNoIniFileName =
    QStringLiteral("TFormPlace: Unable to retrieve IniFileName");
inline const QString FormPlaceNoRoot = QStringLiteral("TFormPlace: Unable to retrieve Root");
// For the window side, when the system gives no placement to store.
inline const QString FormPlaceNoPlacement =
    QStringLiteral("TFormPlace: Unable to retrieve window placement");
