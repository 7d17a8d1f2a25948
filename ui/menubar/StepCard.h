#pragma once
// The card look of the setup window's steps: a rounded panel at 8 % of the secondary colour with
// 14-pixel margins around a 10-pixel column.

class QVBoxLayout;

namespace talvora::ui {

class Card;

// A new card; column receives its layout.
Card* stepCard(QVBoxLayout*& column);

} // namespace talvora::ui
