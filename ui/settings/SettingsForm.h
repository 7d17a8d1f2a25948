#pragma once
// The settings tabs' shared layout pieces: a titled section of label/control rows and a
// secondary callout line.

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

} // namespace talvora::settings
