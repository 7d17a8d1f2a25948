#pragma once
// The settings window's About tab: icon, name, version, credit line and the button that opens the
// diagnostics window. The version is the one the diagnostics report shows.

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace talvora::settings {

class AboutSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsTab(std::function<void(const QString&)> openWindow, QWidget* parent = nullptr);
    QLabel* versionLabel() const { return version_; }

private:
    QLabel* version_;
};

} // namespace talvora::settings
