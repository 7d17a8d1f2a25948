#pragma once
// Step 1 of the setup window: the speech-model card (the chosen catalogue entry, a picker of all
// entries, the download state, "Download" and "Re-download Model") and the Smart Rewrite card (the
// switch and the API key). The chosen key belongs to the setup window; a pick is reported with
// modelPicked and comes back through setSelectedModelKey. Everything else is the controller's.

#include "app/AppState.h"
#include "ui/widgets/FittedPopup.h"

#include <QFrame>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace talvora::ui {

class ApiKeyField;
class Card;
class ToggleSwitch;

// The remote rewrite service's key prefix (the field's placeholder) and its key console's host.
inline constexpr const char* groqKeyPrefix = "gsk_";
inline constexpr const char* groqKeyConsoleHost = "console.groq.com";

// The controller's cached flag of a key (false when it has none).
bool modelCached(const AppState& app, const std::string& key);
// The display name of the catalogue entry with the key; the key itself when none has it.
std::string modelDisplayName(const AppState& app, const std::string& key);

// What the model card's status area shows: the first that applies of a listed download, a cached
// model whose files failed to load (with the offer to fetch them again), a cached model, and the
// download offer (with the last failure, when there is one).
struct ModelStepStatus {
    enum class Kind { downloading, downloaded, notDownloaded, failedToLoad };
    Kind kind = Kind::notDownloaded;
    double progress = 0; // downloading: 0…1
    // downloading: the progress text; notDownloaded: the failure line or empty; failedToLoad: what
    // failed, in plain words
    std::string text;
    std::string detail = {}; // failedToLoad: the engine's own description
    bool operator==(const ModelStepStatus&) const = default;
};
ModelStepStatus modelStepStatus(const std::optional<DownloadTask>& task, bool cached, const OptionalText& downloadError,
                                const OptionalText& loadFailure = std::nullopt);
// The controller's load failure of a cached model (none for a model that is not cached).
OptionalText modelLoadFailure(const AppState& app, const std::string& key);

// The popover list of the catalogue: one row per entry, the chosen one checked; it fits the
// screen's work area, scrolling where it must.
class ModelPickerPopup : public FittedPopup {
    Q_OBJECT
public:
    static constexpr int listWidth = 340; // at the default font
    explicit ModelPickerPopup(QWidget* parent = nullptr);
    void setEntries(const ModelOptionList& options, const ModelCacheMap& cache, const std::string& selected,
                    const ModelLoadFailureMap& failures = {});
    QList<QPushButton*> rows() const;
    int dividerCount() const;
    // Puts the keyboard on the chosen entry's row (none when no row is chosen).
    void focusChosenRow();

signals:
    void picked(const QString& key);
    void hidden();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* e) override;

private:
    struct Shown {
        ModelOptionList options;
        ModelCacheMap cache;
        std::string selected;
        ModelLoadFailureMap failures;
    };
    QVBoxLayout* list_;
    std::optional<Shown> shown_; // what the rows show now
};

class SpeechModelStep : public QWidget {
    Q_OBJECT
public:
    explicit SpeechModelStep(AppState& appState, QWidget* parent = nullptr);

    void setSelectedModelKey(const std::string& key);
    const std::string& selectedModelKey() const { return selectedKey_; }
    // Redraws from the controller.
    void refresh();
    // Shows a status in the model card's status area.
    void showStatus(const ModelStepStatus& status);

    bool showModelPicker() const;
    void setShowModelPicker(bool show);

    // The parts, for the window's own checks and for screenshots.
    QPushButton* pickerButton() const { return pickerButton_; }
    ModelPickerPopup* picker() const { return picker_; }
    QAction* redownloadAction() const { return redownload_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* statusTextLabel() const { return statusText_; }
    QWidget* downloadedRow() const { return downloaded_; }
    QLabel* failureLabel() const { return failure_; }
    QLabel* failureDetailLabel() const { return failureDetail_; }
    QPushButton* downloadButton() const { return download_; }
    ToggleSwitch* smartRewriteSwitch() const { return smartSwitch_; }
    QLineEdit* apiKeyField() const { return keyField_; }
    QPushButton* clearKeyButton() const { return clearKey_; }
    QWidget* keyHint() const { return keyHint_; }
    // Where to get a key, or why the stored key could not be read at start.
    QLabel* keyHintLabel() const { return keyHintText_; }
    // Why the last change of the key did not reach the secret store; hidden after one that did.
    QLabel* keyFailureLabel() const { return keyFailure_; }

signals:
    void modelPicked(const QString& key);

private:
    Card* buildModelCard();
    Card* buildSmartRewriteCard();
    void refreshSmartRewrite();
    // Shows whether a change of the stored key failed.
    void showKeyResult(const SecretResult& result, bool removing);

    AppState& app_;
    std::string selectedKey_;
    QPushButton* pickerButton_ = nullptr;
    QLabel* pickerName_ = nullptr;
    ModelPickerPopup* picker_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QAction* redownload_ = nullptr;
    QWidget* downloading_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* downloaded_ = nullptr;
    QWidget* offer_ = nullptr;
    QLabel* failure_ = nullptr;
    QLabel* failureDetail_ = nullptr; // the engine's description of a failed load
    bool fetchAgain_ = false;         // the Download button replaces files that failed to load
    QPushButton* download_ = nullptr;
    ToggleSwitch* smartSwitch_ = nullptr;
    QWidget* keyRow_ = nullptr;
    ApiKeyField* keyBox_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    QPushButton* clearKey_ = nullptr;
    QWidget* keyHint_ = nullptr;
    QLabel* keyHintText_ = nullptr;
    QLabel* keyFailure_ = nullptr;
};

} // namespace talvora::ui
