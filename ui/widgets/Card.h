#pragma once
// A rounded panel with a background colour (often a status colour at low opacity) holding a layout.

#include <QColor>
#include <QFrame>

namespace talvora::ui {

class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr);
    void setBackground(const QColor& colour); // invalid: the palette's alternate base
    void setBorder(const QColor& colour);     // invalid: none
    void setCornerRadius(qreal radius);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor background_;
    QColor border_;
    qreal radius_ = 10;
};

} // namespace talvora::ui
