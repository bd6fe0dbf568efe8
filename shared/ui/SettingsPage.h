// The common frame of every settings page: a fixed 441 x 305 area whose top 25 pixels are a
// title bar naming the page. Pages place their controls at fixed positions below it.
#pragma once

#include <QLabel>
#include <QWidget>

class TSettingsPage : public QWidget {
 public:
  static constexpr int PageWidth = 441;
  static constexpr int PageHeight = 305;
  static constexpr int TitleHeight = 25;

  TSettingsPage(const QString& Title, QWidget* Parent = nullptr);


  QLabel* TitlePanel;

 protected:
  // A label at a fixed place; a '&' in the text gives focus to Buddy.
  QLabel* AddLabel(const QString& Text, int Left, int Top, QWidget* Buddy = nullptr,
                   QWidget* Parent = nullptr);
  // A word-wrapped text block.
  QLabel* AddText(const QString& Text, int Left, int Top, int Width, int Height,
                  QWidget* Parent = nullptr);
};
