// A captioned group of mutually exclusive choices with one selected index, as the settings
// pages use them: items set as a list of texts, the selection read and written as an index.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QList>
#include <QRadioButton>
#include <QStringList>

#include "KRTypes.h"

class TRadioGroup : public QGroupBox {
 public:
  TRadioGroup(const QString& Caption, const QStringList& Items, QWidget* Parent = nullptr);

  QStringList GetItems() const { return FItems; }
  // Replaces the choices; an index beyond the new list moves to its last item.
  void SetItems(const QStringList& Items);
  int GetItemCount() const { return static_cast<int>(FItems.size()); }

  // -1 when nothing is selected. Setting it does not raise OnClick: only the user's clicks do.
  int GetItemIndex() const { return FItemIndex; }
  void SetItemIndex(int Value);

  QRadioButton* Button(int Index) const { return FButtons.value(Index); }

  // Raised with this group as the sender after each click on one of its choices.
  TNotifyEvent OnClick;

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void RebuildButtons();
  void ArrangeButtons();
  void DoButtonClicked(int Index);

  QStringList FItems;
  QList<QRadioButton*> FButtons;
  QButtonGroup FGroup;
  int FItemIndex = -1;
};
