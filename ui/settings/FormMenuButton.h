#pragma once
// A settings row's value menu: a flat button showing the value text and an up-down chevron, whose
// menu is filled afresh each time it opens, so it always lists the controller's current values.

#include <QToolButton>

#include <functional>

class QMenu;

namespace talvora::settings {

class FormMenuButton : public QToolButton {
    Q_OBJECT
public:
    using Populate = std::function<void(QMenu&)>;
    explicit FormMenuButton(Populate populate, QWidget* parent = nullptr);

    void setValueText(const QString& text);
    // Fills the menu now (what opening it does); for tests and keyboard use.
    QMenu& populatedMenu();

private:
    Populate populate_;
    QMenu* menu_;
};

} // namespace talvora::settings
