#pragma once
// An on/off switch drawn as a pill with a knob, in a regular or a small size. Checkable; the title
// it switches is its accessible name (the switch itself shows no text).

#include <QAbstractButton>

namespace talvora::ui {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    enum class Size { regular, small };
    explicit ToggleSwitch(const QString& accessibleName, Size size = Size::regular, QWidget* parent = nullptr);

    // Sets the state without emitting toggled/clicked: the switch shows a model value, and only the
    // user's flip reaches the model.
    void setCheckedSilently(bool on);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    Size size_;
};

} // namespace talvora::ui
