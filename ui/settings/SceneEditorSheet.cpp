/*
 * Collects one scene's fields in a modal dialog and hands them to a save handler. The constructor
 * builds four groups inside a scroll area placed between a title and the Cancel/Save row, and
 * fills them from the given scene or from a default one. It then stores currentEdit() in opened_,
 * the baseline that hasChanges() compares against. currentEdit() starts from a copy of scene_ and
 * overwrites only the fields the sheet edits. Escape and the close button go through reject(),
 * which asks with a non-blocking, window-modal question only when something changed. setVisible()
 * sizes the sheet once, on first show.
 */
#include "ui/settings/SceneEditorSheet.h"

#include "ui/settings/SettingsForm.h"
#include "ui/settings/SettingsRules.h"
#include "ui/widgets/TextStyles.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace talvora::settings {

namespace {

// With Tab changing focus, keyboard users can leave a prompt editor instead of typing a tab
// character into it.
QPlainTextEdit* promptEditor(const std::string& text, int height, QWidget* parent) {
    auto* editor = new QPlainTextEdit(QString::fromStdString(text), parent);
    editor->setFixedHeight(height);
    editor->setTabChangesFocus(true);
    return editor;
}

// Puts the title above the editor in one box, which the form takes as a single spanning row
// instead of a label and a field.
QWidget* labelledEditor(const QString& title, QPlainTextEdit* editor, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(calloutNote(title, box));
    column->addWidget(editor);
    return box;
}

QLineEdit* field(const std::string& text, const QString& placeholder, QWidget* parent) {
    auto* f = new QLineEdit(QString::fromStdString(text), parent);
    f->setPlaceholderText(placeholder);
    return f;
}

} // namespace

SceneEditorSheet::SceneEditorSheet(const std::optional<ASRScene>& scene, SaveHandler onSave, QWidget* parent)
    : QDialog(parent), onSave_(std::move(onSave)), scene_(scene.value_or(ASRScene{})) {
    const ASRScene& s = scene_;
    // Whether a scene was given decides the title; the headline label below copies this window
    // title.
    setWindowTitle(scene ? QStringLiteral("Edit Scene") : QStringLiteral("New Scene"));
    setFixedWidth(sheetWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* title = new QLabel(windowTitle(), this);
    ui::setTextStyle(title, ui::TextStyle::headline);
    title->setAlignment(Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(title);

    // The four groups scroll between the title and the buttons when the screen is too low for them;
    // the editors keep their heights and never overlap the rows below.
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll_);
    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(12, 8, 12, 8);

    auto* basics = new SettingsSection(QString(), content);
    name_ = field(s.name, QString(), basics);
    description_ = field(s.description, QStringLiteral("optional"), basics);
    basics->form().addRow(QStringLiteral("Name"), name_);
    basics->form().addRow(QStringLiteral("Description"), description_);
    groups->addWidget(basics);

    auto* speech = new SettingsSection(QStringLiteral("Speech"), content);
    transcriptionPrompt_ = promptEditor(s.transcriptionPrompt, 60, speech);
    // opened_ is taken from the fields rather than from the scene, so any reshaping by the
    // join-and-split round trip of the hotwords does not count as a change.
    hotwords_ = field(joinHotwords(s.hotwords).toStdString(), QStringLiteral("comma-separated"), speech);
    speech->form().addRow(labelledEditor(QStringLiteral("ASR Context"), transcriptionPrompt_, speech));
    speech->form().addRow(QStringLiteral("Hotwords"), hotwords_);
    groups->addWidget(speech);

    auto* rewrite = new SettingsSection(QStringLiteral("Rewrite"), content);
    rewritePrompt_ = promptEditor(s.rewritePrompt, 90, rewrite);
    rewrite->form().addRow(labelledEditor(QStringLiteral("Prompt"), rewritePrompt_, rewrite));
    groups->addWidget(rewrite);

    auto* options = new SettingsSection(QStringLiteral("Options"), content);
    // editorTimeoutFor turns the optional minutes into the toggle state and the stepper value; the
    // stepper keeps its value while it is hidden.
    const EditorTimeout timeout = editorTimeoutFor(s.idleTimeoutMinutes);
    auto* timeoutRow = new QWidget(options);
    auto* timeoutLine = new QHBoxLayout(timeoutRow);
    timeoutLine->setContentsMargins(0, 0, 0, 0);
    timeoutEnabled_ = new QCheckBox(QStringLiteral("Idle Timeout"), timeoutRow);
    timeoutEnabled_->setChecked(timeout.enabled);
    timeoutMinutes_ = new QSpinBox(timeoutRow);
    timeoutMinutes_->setRange(editorTimeoutMinimum, editorTimeoutMaximum);
    timeoutMinutes_->setSingleStep(editorTimeoutStep);
    timeoutMinutes_->setSuffix(QStringLiteral(" min"));
    // The range is set before the value, so the value is clamped to the editor's limits rather
    // than to the spin box's default 0 to 99.
    timeoutMinutes_->setValue(timeout.minutes);
    timeoutMinutes_->setVisible(timeout.enabled);
    // The row keeps its height with the stepper hidden: switching the time-out on moves nothing below it.
    QSizePolicy kept = timeoutMinutes_->sizePolicy();
    kept.setRetainSizeWhenHidden(true);
    timeoutMinutes_->setSizePolicy(kept);
    timeoutLine->addWidget(timeoutEnabled_);
    timeoutLine->addWidget(timeoutMinutes_);
    timeoutLine->addStretch(1);
    enterCommand_ = field(s.enterCommand, QStringLiteral("shell command on activation"), options);
    leaveCommand_ = field(s.leaveCommand, QStringLiteral("shell command on deactivation"), options);
    options->form().addRow(timeoutRow);
    options->form().addRow(QStringLiteral("Enter Command"), enterCommand_);
    options->form().addRow(QStringLiteral("Leave Command"), leaveCommand_);
    groups->addWidget(options);
    groups->addStretch(1);
    scroll_->setWidget(content);
    column->addWidget(scroll_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 8, 20, 16);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    // Only the stepper's visibility follows the toggle; currentEdit() ignores the stepper's value
    // while the toggle is off.
    connect(timeoutEnabled_, &QCheckBox::toggled, timeoutMinutes_, &QWidget::setVisible);
    // Save stays disabled while isSaveableName rejects the name; the call below sets it right for
    // the initial text.
    connect(name_, &QLineEdit::textChanged, this, &SceneEditorSheet::updateSaveEnabled);
    // Cancel says what it does: the edit goes without a question.
    connect(cancel_, &QPushButton::clicked, this, [this] { QDialog::reject(); });
    connect(save_, &QPushButton::clicked, this, &SceneEditorSheet::save);
    updateSaveEnabled();
    // Taken last, after every field is filled, so an untouched sheet compares equal to it.
    opened_ = currentEdit();
}

// Written as the negation of ==, so ASRScene only needs operator==.
bool SceneEditorSheet::hasChanges() const { return !(currentEdit() == opened_); }

void SceneEditorSheet::reject() {
    // QDialog sends Escape and the close button here.
    if (!hasChanges()) {
        QDialog::reject();
        return;
    }
    askBeforeDiscarding();
}

void SceneEditorSheet::askBeforeDiscarding() {
    // A second Escape while the question is open brings the same box forward instead of opening
    // another one.
    if (discardQuestion_) {
        discardQuestion_->raise();
        discardQuestion_->activateWindow();
        return;
    }
    // Asked without a nested event loop: the sheet stays as it is until the answer comes.
    auto* box = new QMessageBox(QMessageBox::Question, windowTitle(),
                                QStringLiteral("Discard the changes to this scene?"), QMessageBox::NoButton, this);
    box->setInformativeText(QStringLiteral("What you typed here has not been saved."));
    QPushButton* discard = box->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    QPushButton* saveIt = box->addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
    QPushButton* keep = box->addButton(QStringLiteral("Keep Editing"), QMessageBox::RejectRole);
    // The question's Save is offered only when the name could be saved; otherwise save() would
    // return and the sheet would stay open.
    saveIt->setEnabled(isSaveableName(name_->text()));
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    // The box is deleted when it closes, and discardQuestion_ is a QPointer, so it reads null
    // afterwards and the next reject() asks again.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    discardQuestion_ = box;
    // Keep Editing needs no branch: the box closes and the sheet stays as it was. Save goes
    // through save(), which accepts the sheet.
    connect(box, &QMessageBox::buttonClicked, this, [this, discard, saveIt](QAbstractButton* chosen) {
        if (chosen == discard)
            QDialog::reject();
        else if (chosen == saveIt)
            save();
    });
    // open() shows the box window-modal and returns at once; the answer arrives through
    // buttonClicked.
    box->open();
}

// Starting from scene_ carries the id, the built-in flag and any field the sheet does not edit
// through unchanged.
ASRScene SceneEditorSheet::currentEdit() const {
    ASRScene e = scene_;
    e.name = name_->text().toStdString();
    e.description = description_->text().toStdString();
    e.transcriptionPrompt = transcriptionPrompt_->toPlainText().toStdString();
    e.rewritePrompt = rewritePrompt_->toPlainText().toStdString();
    e.hotwords = splitHotwords(hotwords_->text());
    // With the toggle off there is no time-out; with it on, a stepper value of 15 gives 15.0
    // minutes.
    e.idleTimeoutMinutes =
        timeoutEnabled_->isChecked() ? std::optional(double(timeoutMinutes_->value())) : std::nullopt;
    e.enterCommand = enterCommand_->text().toStdString();
    e.leaveCommand = leaveCommand_->text().toStdString();
    return e;
}

void SceneEditorSheet::save() {
    // Also guards the path through the discard question, not only the Save button.
    if (!isSaveableName(name_->text())) return;
    if (onSave_) onSave_(currentEdit());
    // accept() closes the sheet without passing through reject(), so no discard question follows a
    // save.
    accept();
}

void SceneEditorSheet::setVisible(bool visible) {
    // Before the dialog places itself over its parent, so that it is placed at its real size.
    if (visible && !fitted_) {
        fitted_ = true;
        fitToScreen();
    }
    QDialog::setVisible(visible);
}

void SceneEditorSheet::fitToScreen() {
    QWidget* content = scroll_->widget();
    // The whole content's height beside the title and the buttons: what the sheet takes if it can.
    const int around = layout()->totalSizeHint().height() - scroll_->sizeHint().height();
    const int whole = around + content->sizeHint().height();
    const QScreen* s = screen();
    // The window manager's frame around the sheet is not known before it is mapped: room for a title bar.
    const int room = s ? s->availableGeometry().height() - frameAllowance : whole;
    // For example, with whole 700 and room 500 this gives max(500, 320) = 500. With room 250 it
    // gives max(250, 320) = 320. With whole 200 it gives max(200, 200) = 200. So the sheet opens
    // below minimumSheetHeight only when its content is shorter than that.
    const int height = std::max(std::min(whole, room), std::min(whole, minimumSheetHeight));
    // The minimum is 320, or the content height if that is smaller, so the user can shrink the
    // sheet to that and let the groups scroll.
    setMinimumHeight(std::min(height, minimumSheetHeight));
    resize(sheetWidth, height);
}

// Runs on every change of the name and once from the constructor.
void SceneEditorSheet::updateSaveEnabled() { save_->setEnabled(isSaveableName(name_->text())); }

} // namespace talvora::settings
