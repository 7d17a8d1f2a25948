#pragma once
// The settings window's Models tab: every catalogue model with its cache state, the one in use,
// and its actions (use, download, cancel a download, delete the cache after asking).

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace talvora {
class AppState;
struct ASRModelOption;
} // namespace talvora

namespace talvora::settings {

// The status line of a model row from the controller's state.
QString modelStatusText(const AppState& appState, const ASRModelOption& option);

class ModelsSettingsTab : public QWidget {
    Q_OBJECT
public:
    using Confirm = std::function<bool(const QString& question)>;
    explicit ModelsSettingsTab(AppState& appState, QWidget* parent = nullptr);
    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }
    // Deletes a model's cache after asking.
    void deleteCache(const std::string& key);
    QLabel* failureNotice() const { return failure_; }

private:
    void rebuild();

    AppState& appState_;
    Confirm confirm_;
    QVBoxLayout* rows_;
    QLabel* failure_;
};

} // namespace talvora::settings
