/*
 * Keeps the item texts, the selected index and one radio button per item in step. Setting items
 * rebuilds the buttons and re-applies the index, a resize lays them out again, and a click updates
 * the index and raises OnClick. Buttons are placed by hand in equal rows inside the frame's
 * contents area.
 */
#include "RadioGroup.h"

#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <algorithm>

namespace {

constexpr int BottomMargin = 2;
constexpr int ButtonLeft = 4;

}  // namespace

TRadioGroup::TRadioGroup(const QString& Caption, const QStringList& Items, QWidget* Parent)
    : QGroupBox(Caption, Parent) {
  FGroup.setExclusive(true);
  // idClicked passes the id given in RebuildButtons, which is the item's index.
  QObject::connect(&FGroup, &QButtonGroup::idClicked, this,
                   [this](int Id) { DoButtonClicked(Id); });
  SetItems(Items);
}

void TRadioGroup::SetItems(const QStringList& Items) {
  FItems = Items;
  // Shrinking to an empty list leaves -1 here.
  if (FItemIndex >= GetItemCount())
    FItemIndex = GetItemCount() - 1;
  RebuildButtons();
}

void TRadioGroup::SetItemIndex(int Value) {
  // Out-of-range values are held to the range -1 to last item; for example, 5 on three items
  // selects index 2.
  if (Value < -1)
    Value = -1;
  if (Value >= GetItemCount())
    Value = GetItemCount() - 1;
  FItemIndex = Value;
  if (Value >= 0) {
    FButtons[Value]->setChecked(true);
  } else if (QAbstractButton* Checked = FGroup.checkedButton()) {
    // An exclusive group refuses to clear its last checked button.
    FGroup.setExclusive(false);
    Checked->setChecked(false);
    FGroup.setExclusive(true);
  }
}

void TRadioGroup::RebuildButtons() {
  // Old buttons leave the group and are deleted before new ones are made, so no stale id stays in
  // the group.
  for (QRadioButton* B : FButtons) {
    FGroup.removeButton(B);
    delete B;
  }
  FButtons.clear();
  for (int I = 0; I < GetItemCount(); ++I) {
    auto* B = new QRadioButton(FItems[I], this);
    FGroup.addButton(B, I);
    FButtons.append(B);
    B->show();
  }
  if (FItemIndex >= 0)
    FButtons[FItemIndex]->setChecked(true);
  ArrangeButtons();
}

void TRadioGroup::ArrangeButtons() {
  if (FButtons.isEmpty())
    return;
  // The rows share what the style leaves inside the frame, below the caption.
  QStyleOptionGroupBox Option;
  initStyleOption(&Option);
  const QRect Inside =
      style()->subControlRect(QStyle::CC_GroupBox, &Option, QStyle::SC_GroupBoxContents, this);
  const int Rows = static_cast<int>(FButtons.size());
  // At least one pixel, so rows never get a zero height when the frame is too small.
  const int RowHeight = std::max(1, (Inside.height() - BottomMargin) / Rows);
  for (int I = 0; I < Rows; ++I)
    FButtons[I]->setGeometry(Inside.left() + ButtonLeft, Inside.top() + I * RowHeight,
                             Inside.width() - 2 * ButtonLeft, RowHeight);
}

void TRadioGroup::resizeEvent(QResizeEvent* Event) {
  QGroupBox::resizeEvent(Event);
  ArrangeButtons();
}

void TRadioGroup::DoButtonClicked(int Index) {
  FItemIndex = Index;
  Raise(OnClick, static_cast<void*>(this));
}
