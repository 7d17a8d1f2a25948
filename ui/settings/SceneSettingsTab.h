#pragma once
// The settings window's Scenes tab: the smart-rewrite switch with the API key and the voice-action
// switches, the global hotwords (edited in a local copy written back after a pause in typing), and
// the scene list with its detail pane, activation, and adding, editing and deleting the user's
// scenes through the scene editor.

#include "output/rewrite/ASRScene.h"
#include "platform/SecretStore.h"

#include "ui/widgets/FittedPopup.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace talvora {
class AppState;
class DebouncedSetter;
namespace ui {
class ApiKeyField;
class ToggleSwitch;
}
} // namespace talvora

namespace talvora::settings {

class SceneEditorSheet;

class SceneSettingsTab : public QWidget {
    Q_OBJECT
public:
    static constexpr std::uint64_t hotwordsDelayNanoseconds = 250'000'000;
    // Asks the user a yes/no question; the window shows a dialog, tests answer directly.
    using Confirm = std::function<bool(const QString& question)>;

    explicit SceneSettingsTab(AppState& appState, QWidget* parent = nullptr);
    ~SceneSettingsTab() override;

    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }
    // Writes the hotword edit still waiting for its pause, if any; an unedited copy writes nothing.
    void flushHotwords();

    // Scenes: the previewed scene and the operations of the buttons.
    std::optional<ASRScene> previewScene() const;
    const std::optional<std::string>& chosenSceneId() const { return chosenSceneId_; }
    void chooseScene(const std::string& id); // the list's selection (keyboard), no activation
    void clickScene(const std::string& id);  // a click on a row: activates
    void addScene();                         // "plus"
    void editPreviewedScene();               // "pencil"
    void deletePreviewedScene();             // "minus", after asking
    SceneEditorSheet* editor() const { return editor_; }

    ui::ToggleSwitch* smartRewriteSwitch() const { return smartRewrite_; }
    QToolButton* voiceActionsButton() const { return voiceActions_; }
    ui::FittedPopup* voiceActionsPopup() const { return actionsPopup_; }
    QLineEdit* apiKeyField() const { return apiKey_; }
    QPushButton* clearKeyButton() const;
    QLabel* apiKeyNotice() const { return apiKeyNotice_; }
    // What the notice below the key field says when no key is in use.
    static QString apiKeyNoticeText(SecretStatus readStatus);
    QLabel* networkNotice() const { return networkNotice_; }
    QLabel* hotwordsTitle() const { return hotwordsTitle_; }
    QPushButton* hotwordsEditButton() const { return hotwordsEdit_; }
    QPlainTextEdit* hotwordsEditor() const { return hotwordsEditor_; }
    QListWidget* sceneListWidget() const { return list_; }
    QWidget* detailPane() const { return detail_; }
    QLabel* detailName() const { return detailName_; }
    QLabel* activeMark() const { return activeMark_; }
    QPushButton* activateButton() const { return activate_; }
    QToolButton* editButton() const { return edit_; }
    QToolButton* deleteButton() const { return delete_; }
    QLabel* failureNotice() const { return failure_; }

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void buildRewriteSection(QVBoxLayout* column);
    void buildHotwordsSection(QVBoxLayout* column);
    void buildScenesSection(QVBoxLayout* column);
    void refresh();
    void refreshList();
    void refreshDetail();
    void loadHotwords();
    void openEditor(const std::optional<ASRScene>& scene);
    void addNew(const ASRScene& edit);
    void applyEdit(const std::string& id, const ASRScene& edit);
    void saveScenes();
    void showFailure(const QString& text);

    AppState& appState_;
    std::unique_ptr<DebouncedSetter> hotwordsDebouncer_;
    Confirm confirm_;
    std::optional<std::string> chosenSceneId_;

    ui::ToggleSwitch* smartRewrite_ = nullptr;
    QToolButton* voiceActions_ = nullptr;
    ui::FittedPopup* actionsPopup_ = nullptr;
    std::vector<ui::ToggleSwitch*> actionSwitches_;
    QWidget* rewriteRows_ = nullptr;
    ui::ApiKeyField* apiKeyBox_ = nullptr;
    QLineEdit* apiKey_ = nullptr;
    QLabel* apiKeyNotice_ = nullptr;
    QLabel* networkNotice_ = nullptr;
    QLabel* hotwordsTitle_ = nullptr;
    QPushButton* hotwordsEdit_ = nullptr;
    ui::FittedPopup* hotwordsPopup_ = nullptr;
    QPlainTextEdit* hotwordsEditor_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* detail_ = nullptr;
    QLabel* detailName_ = nullptr;
    QLabel* activeMark_ = nullptr;
    QPushButton* activate_ = nullptr;
    QLabel* detailText_ = nullptr;
    QToolButton* edit_ = nullptr;
    QToolButton* delete_ = nullptr;
    QLabel* failure_ = nullptr;
    SceneEditorSheet* editor_ = nullptr;
};

} // namespace talvora::settings
