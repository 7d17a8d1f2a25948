#pragma once
// The diagnostics window's content ("debug", "Debug Info"): the report of the controller's state,
// rebuilt every second while the window is shown; Copy (the report as shown; Ctrl+C copies a
// selection inside the window when there is one), the model checks with their one-line result,
// Open Logs and Close. It changes no setting.

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace talvora {
class AppState;
class PermissionManager;
} // namespace talvora

namespace talvora::ui {

class DebugView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentSide = 520;
    static constexpr int refreshMilliseconds = 1000;

    DebugView(AppState& appState, PermissionManager& permissions,
              std::function<void(const QString& windowId)> openWindow, QWidget* parent = nullptr);

    // How Open Logs shows a folder (tests replace it).
    void setFolderOpener(std::function<void(const QString& folder)> open) { openFolder_ = std::move(open); }

    const std::string& snapshot() const { return snapshot_; }
    QPlainTextEdit* report() const { return report_; }
    QLabel* statusLine() const { return status_; }
    QPushButton* button(const QString& text) const;
    bool isRefreshing() const;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void copyAll();
    void copyShortcut();
    void updateStatusLine();

    AppState& app_;
    PermissionManager& permissions_;
    std::function<void(const QString&)> openWindow_;
    std::function<void(const QString&)> openFolder_;
    std::string snapshot_;
    QTimer* refreshTimer_;
    QLabel* status_;
    QPlainTextEdit* report_;
};

} // namespace talvora::ui
