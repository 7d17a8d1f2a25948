#include "ui/settings/SceneEditorSheet.h"

#include "ui/settings/SettingsForm.h"
#include "ui/settings/SettingsRules.h"
#include "ui/widgets/TextStyles.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

QPlainTextEdit* promptEditor(const std::string& text, int height, QWidget* parent) {
    auto* editor = new QPlainTextEdit(QString::fromStdString(text), parent);
    editor->setFixedHeight(height);
    editor->setTabChangesFocus(true);
    return editor;
}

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
    setWindowTitle(scene ? QStringLiteral("Edit Scene") : QStringLiteral("New Scene"));
    setFixedSize(520, 500);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);

    auto* title = new QLabel(windowTitle(), this);
    ui::setTextStyle(title, ui::TextStyle::headline);
    title->setAlignment(Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(title);

    auto* basics = new SettingsSection(QString(), this);
    name_ = field(s.name, QString(), basics);
    description_ = field(s.description, QStringLiteral("optional"), basics);
    basics->form().addRow(QStringLiteral("Name"), name_);
    basics->form().addRow(QStringLiteral("Description"), description_);
    column->addWidget(basics);

    auto* speech = new SettingsSection(QStringLiteral("Speech"), this);
    transcriptionPrompt_ = promptEditor(s.transcriptionPrompt, 60, speech);
    hotwords_ = field(joinHotwords(s.hotwords).toStdString(), QStringLiteral("comma-separated"), speech);
    speech->form().addRow(labelledEditor(QStringLiteral("ASR Context"), transcriptionPrompt_, speech));
    speech->form().addRow(QStringLiteral("Hotwords"), hotwords_);
    column->addWidget(speech);

    auto* rewrite = new SettingsSection(QStringLiteral("Rewrite"), this);
    rewritePrompt_ = promptEditor(s.rewritePrompt, 90, rewrite);
    rewrite->form().addRow(labelledEditor(QStringLiteral("Prompt"), rewritePrompt_, rewrite));
    column->addWidget(rewrite);

    auto* options = new SettingsSection(QStringLiteral("Options"), this);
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
    timeoutMinutes_->setValue(timeout.minutes);
    timeoutMinutes_->setVisible(timeout.enabled);
    timeoutLine->addWidget(timeoutEnabled_);
    timeoutLine->addWidget(timeoutMinutes_);
    timeoutLine->addStretch(1);
    enterCommand_ = field(s.enterCommand, QStringLiteral("shell command on activation"), options);
    leaveCommand_ = field(s.leaveCommand, QStringLiteral("shell command on deactivation"), options);
    options->form().addRow(timeoutRow);
    options->form().addRow(QStringLiteral("Enter Command"), enterCommand_);
    options->form().addRow(QStringLiteral("Leave Command"), leaveCommand_);
    column->addWidget(options);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 0, 20, 16);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    connect(timeoutEnabled_, &QCheckBox::toggled, timeoutMinutes_, &QWidget::setVisible);
    connect(name_, &QLineEdit::textChanged, this, &SceneEditorSheet::updateSaveEnabled);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject); // Escape too (QDialog)
    connect(save_, &QPushButton::clicked, this, &SceneEditorSheet::save);
    updateSaveEnabled();
}

ASRScene SceneEditorSheet::currentEdit() const {
    ASRScene e = scene_;
    e.name = name_->text().toStdString();
    e.description = description_->text().toStdString();
    e.transcriptionPrompt = transcriptionPrompt_->toPlainText().toStdString();
    e.rewritePrompt = rewritePrompt_->toPlainText().toStdString();
    e.hotwords = splitHotwords(hotwords_->text());
    e.idleTimeoutMinutes =
        timeoutEnabled_->isChecked() ? std::optional(double(timeoutMinutes_->value())) : std::nullopt;
    e.enterCommand = enterCommand_->text().toStdString();
    e.leaveCommand = leaveCommand_->text().toStdString();
    return e;
}

void SceneEditorSheet::save() {
    if (!isSaveableName(name_->text())) return;
    if (onSave_) onSave_(currentEdit());
    accept();
}

void SceneEditorSheet::updateSaveEnabled() { save_->setEnabled(isSaveableName(name_->text())); }

} // namespace talvora::settings
