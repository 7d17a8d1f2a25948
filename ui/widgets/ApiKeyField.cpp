#include "ui/widgets/ApiKeyField.h"

#include "app/AppState.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

namespace talvora::ui {

ApiKeyField::ApiKeyField(AppState& app, QWidget* parent) : QWidget(parent), app_(app) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    field_ = new QLineEdit(this);
    field_->setEchoMode(QLineEdit::Password);
    clear_ = new QPushButton(tr("Clear"), this);
    clear_->setToolTip(tr("Remove the stored API key"));
    status_ = new QLabel(tr("Saving…"), this);
    status_->setToolTip(tr("Waiting for the keyring (it may ask to be unlocked)"));
    status_->hide();
    row->addWidget(field_, 1);
    row->addWidget(status_);
    row->addWidget(clear_);

    connect(field_, &QLineEdit::editingFinished, this, &ApiKeyField::commit);
    connect(clear_, &QPushButton::clicked, this, &ApiKeyField::clearStored);
    // A key stored or removed anywhere replaces what waits here.
    connect(&app_, &AppState::groqAPIKeyChanged, this, [this] {
        refused_ = false;
        showStored();
    });
    showStored();
}

void ApiKeyField::showStored() {
    const QString stored = QString::fromStdString(app_.groqAPIKey());
    clear_->setVisible(!stored.isEmpty());
    if (writing_ || field_->hasFocus() || refused_ || field_->text() == stored) return;
    QSignalBlocker block(field_);
    field_->setText(stored);
}

void ApiKeyField::commit() {
    if (writing_) return;
    const std::string typed = field_->text().trimmed().toStdString();
    // An emptied field is not a request to delete the stored key.
    if (typed.empty() || typed == app_.groqAPIKey()) {
        refused_ = false;
        showWritten();
        return;
    }
    write(typed);
}

void ApiKeyField::clearStored() {
    if (!writing_) write(std::string());
}

void ApiKeyField::write(const std::string& key) {
    // The store may take long (a locked keyring waits for its unlock prompt): the windows go on
    // meanwhile, and the field holds still until the outcome is known.
    const bool removing = key.empty();
    setWriting(true);
    QPointer<ApiKeyField> self(this);
    app_.setGroqAPIKeyInBackground(key, [self, removing](const SecretResult& written) {
        if (!self) return;
        self->setWriting(false);
        // A refused key stays typed for another try; a refused removal leaves the stored key shown.
        self->refused_ = !removing && !written;
        emit self->keyWritten(written, removing);
        if (!self->refused_) self->showWritten();
    });
}

void ApiKeyField::setWriting(bool on) {
    writing_ = on;
    field_->setReadOnly(on);
    clear_->setEnabled(!on);
    status_->setVisible(on);
}

void ApiKeyField::showWritten() {
    QSignalBlocker block(field_);
    field_->setText(QString::fromStdString(app_.groqAPIKey()));
    clear_->setVisible(!app_.groqAPIKey().empty());
}

QString ApiKeyField::failureText(const SecretResult& result, bool removing) {
    return (removing ? tr("The API key could not be removed: %1.") : tr("The API key could not be saved: %1."))
        .arg(QString::fromUtf8(describe(result.status)));
}

QString ApiKeyField::unreadKeyText(SecretStatus readStatus) {
    // A key that is stored but could not be read is not a missing key.
    if (readStatus == SecretStatus::notFound || readStatus == SecretStatus::ok) return {};
    return tr("The stored API key could not be read: %1. Smart Rewrite needs it.")
        .arg(QString::fromUtf8(describe(readStatus)));
}

} // namespace talvora::ui
