#pragma once
// The modal sheet in which a scene of the user's own is created or edited. It only collects the
// values and hands them to the save handler; the Scenes tab stores them. It opens as tall as its
// groups need, or as tall as the screen allows, and then they scroll between title and buttons.
// Cancel drops the edit; Escape or the window's close button with something changed ask first
// whether to discard it, save it or keep editing.

#include "output/rewrite/ASRScene.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace talvora::settings {

class SceneEditorSheet : public QDialog {
    Q_OBJECT
public:
    // Given the edited values as a scene; its id and built-in flag are those of the scene the sheet
    // was opened with (empty and false for a new scene), for the handler to set.
    using SaveHandler = std::function<void(const ASRScene&)>;
    SceneEditorSheet(const std::optional<ASRScene>& scene, SaveHandler onSave, QWidget* parent = nullptr);

    static constexpr int sheetWidth = 520;
    // The least height it opens at while the screen allows it; below that the groups scroll.
    static constexpr int minimumSheetHeight = 320;
    // What the sheet leaves of the screen's work area for the window manager's frame.
    static constexpr int frameAllowance = 40;

    QLineEdit* nameField() const { return name_; }
    QLineEdit* descriptionField() const { return description_; }
    QPlainTextEdit* transcriptionPromptEditor() const { return transcriptionPrompt_; }
    QPlainTextEdit* rewritePromptEditor() const { return rewritePrompt_; }
    QLineEdit* hotwordsField() const { return hotwords_; }
    QCheckBox* timeoutToggle() const { return timeoutEnabled_; }
    QSpinBox* timeoutStepper() const { return timeoutMinutes_; }
    QLineEdit* enterCommandField() const { return enterCommand_; }
    QLineEdit* leaveCommandField() const { return leaveCommand_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    // What Save hands on now.
    ASRScene currentEdit() const;
    // Something differs from what the sheet opened with.
    bool hasChanges() const;
    // The question that Escape or closing with changes asks, while it is shown.
    QMessageBox* discardQuestion() const { return discardQuestion_; }

    void setVisible(bool visible) override;
    // Escape and the close button: asks first when something changed.
    void reject() override;

private:
    // Sized to the content within the screen it opens on, once, as it is first shown.
    void fitToScreen();
    void save();
    void updateSaveEnabled();
    void askBeforeDiscarding();

    SaveHandler onSave_;
    ASRScene scene_;
    ASRScene opened_; // the fields as they were when the sheet opened
    QLineEdit* name_;
    QLineEdit* description_;
    QPlainTextEdit* transcriptionPrompt_;
    QPlainTextEdit* rewritePrompt_;
    QLineEdit* hotwords_;
    QCheckBox* timeoutEnabled_;
    QSpinBox* timeoutMinutes_;
    QLineEdit* enterCommand_;
    QLineEdit* leaveCommand_;
    QPushButton* save_;
    QPushButton* cancel_;
    QScrollArea* scroll_;
    QPointer<QMessageBox> discardQuestion_;
    bool fitted_ = false;
};

} // namespace talvora::settings
