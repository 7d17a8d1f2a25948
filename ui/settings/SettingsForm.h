#pragma once
// The settings tabs' shared layout pieces: a titled section of label/control rows and a
// secondary callout line; and the test the tabs make before showing a value in a control.

#include <QGroupBox>
#include <QLabel>

#include <QFormLayout>

namespace talvora::settings {

// A grouped section; rows are added to form().
class SettingsSection : public QGroupBox {
    Q_OBJECT
public:
    explicit SettingsSection(const QString& title, QWidget* parent = nullptr);
    QFormLayout& form() { return *form_; }

private:
    QFormLayout* form_;
};

// A word-wrapped line in the callout font and secondary colour.
QLabel* calloutNote(const QString& text, QWidget* parent = nullptr);

// Whether the user is at this control now: typing in it (it holds the keyboard focus) or choosing
// from its open list. Showing the controller's values leaves such a control alone; it is brought up
// to date once the user is done with it.
bool userIsEditing(const QWidget* control);

} // namespace talvora::settings
