#pragma once
// The settings window's About tab: icon, name, version, credit, source link and the button that
// opens the diagnostics window.

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace talvora::settings {

// "<version> (<build>)", with "1.0.0" and "100" for a missing part.
QString versionText(const QString& shortVersion, const QString& build);
// The project's one version, as About shows it.
QString appVersionText();

class AboutSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsTab(std::function<void(const QString&)> openWindow, QWidget* parent = nullptr);
    QLabel* versionLabel() const { return version_; }

private:
    QLabel* version_;
};

} // namespace talvora::settings
