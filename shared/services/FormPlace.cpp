/*
 * Turns a window placement into ten space-separated integers and back, and reads or writes that
 * text for one window under its identifier. TFormPlace uses the user's settings store under
 * "Software\<root>\<section>", or an INI file under the bare section. StoreReady must succeed
 * first; otherwise it leaves the reason in FAbortText. Read falls back to the default text when
 * the stored one is empty or unreadable, and yields nothing when ShouldApply rejects the result.
 */
#include "FormPlace.h"

#include <QStringList>

#include "KRSettings.h"

namespace {

// Only what follows a field this long is looked at, as the stored texts always have been read.
constexpr int RestLimit = 255;

}  // namespace

QString FormatPlacement(const TWindowPlacement& P) {
  QString Text;
  for (int V :
       {P.Flags, P.ShowCmd, P.MinX, P.MinY, P.MaxX, P.MaxY, P.Left, P.Top, P.Right, P.Bottom})
    Text += QString::number(V) + u' ';
  return Text;
}

std::optional<TWindowPlacement> ParsePlacement(const QString& Text) {
  TWindowPlacement P;
  int* const Ordered[] = {&P.Flags, &P.ShowCmd, &P.MinX, &P.MinY,  &P.MaxX,
                          &P.MaxY,  &P.Left,    &P.Top,  &P.Right, &P.Bottom};
  // The added space ends the last number too. Once no space is left, the remaining fields take
  // defaults, so "5" gives Flags 5, ShowCmd 1 and zeros.
  QString Rest = Text + u' ';
  for (int* Field : Ordered) {
    const qsizetype Space = Rest.indexOf(u' ');
    if (Space < 0) {
      *Field = Field == &P.ShowCmd ? 1 : 0;
      continue;
    }
    bool Ok = false;
    *Field = Rest.left(Space).toInt(&Ok, 10);
    if (!Ok)
      return std::nullopt;
    Rest = Rest.mid(Space + 1, RestLimit);
  }
  return P;
}

TWindowPlacement PlacementFromStored(const QString& Stored) {
  if (!Stored.isEmpty())
    if (const auto P = ParsePlacement(Stored))
      return *P;
  return *ParsePlacement(DefaultPlacementText);
}

TFormPlace::TFormPlace(const QString& OwnerName) : FIdentifier(OwnerName), FSection(OwnerName) {}

bool TFormPlace::StoreReady() {
  FAbortText.clear();
  if (!FUseRegistry && FIniFileName.isEmpty())
    FAbortText = FormPlaceNoIniFileName;
  else if (FUseRegistry && FRoot.isEmpty())
    FAbortText = FormPlaceNoRoot;
  return FAbortText.isEmpty();
}

QString TFormPlace::StoreSection() const {
  return FUseRegistry ? QStringLiteral("Software\\") + FRoot + u'\\' + FSection : FSection;
}

std::optional<TWindowPlacement> TFormPlace::Read() {
  if (!StoreReady())
    return std::nullopt;
  auto View = FUseRegistry ? TSettingsStore::Open() : TSettingsStore::OpenFile(FIniFileName);
  const TWindowPlacement P =
      PlacementFromStored(View->ReadString(StoreSection(), FIdentifier, QString()));
  if (!ShouldApply(P))
    return std::nullopt;
  return P;
}

bool TFormPlace::Write(const TWindowPlacement& P) {
  if (!StoreReady())
    return false;
  auto View = FUseRegistry ? TSettingsStore::Open() : TSettingsStore::OpenFile(FIniFileName);
  View->WriteString(StoreSection(), FIdentifier, FormatPlacement(P));
  if (View->Commit())
    return true;
  FAbortText = View->ErrorText();
  return false;
}
