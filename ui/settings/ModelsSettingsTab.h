#pragma once
// The settings window's Models tab: the current model at the top, every other catalogue model in
// the collapsible "All Models" group (the pending one first), each row with its cache or download
// state and an actions menu: use the model, download it, pause or cancel its download, delete its
// cache after asking. A failed download or deletion is shown under the rows.

#include "ui/settings/ModelRowRules.h"

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace talvora {
class AppState;
}

namespace talvora::settings {

class ModelRow;

class ModelsSettingsTab : public QWidget {
    Q_OBJECT
public:
    using Confirm = std::function<bool(const QString& question)>;
    explicit ModelsSettingsTab(AppState& appState, QWidget* parent = nullptr);
    ~ModelsSettingsTab() override;

    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

    // The rows' keys as listed: above the group, and inside it.
    std::vector<std::string> activeKeys() const;
    std::vector<std::string> otherKeys() const;
    ModelRow* row(const std::string& key) const;
    // The model's actions menu, filled as it is when opened.
    QMenu& actionsMenu(const std::string& key);
    // Runs an entry of a model's menu.
    void act(const std::string& key, ModelAction action);

    bool showAllModels() const { return showAllModels_; }
    QToolButton* allModelsToggle() const { return allModelsToggle_; }
    QWidget* otherRowsBox() const { return otherBox_; }
    QLabel* emptyNote() const { return empty_; }
    QLabel* failureNotice() const { return failure_; }

private:
    void relayout();
    void refreshRows();
    void setShowAllModels(bool show);
    void deleteCache(const std::string& key);
    void showFailure(const QString& text);

    AppState& appState_;
    Confirm confirm_;
    bool showAllModels_ = false;
    std::vector<std::string> activeKeys_, otherKeys_;
    std::map<std::string, ModelRow*> rows_;
    QVBoxLayout* activeRows_;
    QVBoxLayout* otherRows_;
    QWidget* otherBox_;
    QWidget* group_;
    QToolButton* allModelsToggle_;
    QLabel* empty_;
    QLabel* failure_;
};

// One model's row: name, subtitle with the status, badges, actions menu and, while the model
// downloads, a progress line.
class ModelRow : public QWidget {
    Q_OBJECT
public:
    ModelRow(const ASRModelOption& option, QWidget* parent);
    void refresh(const ModelRowFacts& facts);

    QLabel* subtitle() const { return subtitle_; }
    QLabel* badges() const { return badges_; }
    QToolButton* actionsButton() const { return actions_; }
    QWidget* downloadLine() const { return downloadLine_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* phaseLabel() const { return phase_; }

private:
    ASRModelOption option_;
    QLabel* subtitle_;
    QLabel* badges_;
    QToolButton* actions_;
    QWidget* downloadLine_;
    QProgressBar* progress_;
    QLabel* phase_;
};

} // namespace talvora::settings
