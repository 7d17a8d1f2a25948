#include "ui/widgets/ApiKeyField.h"

#include "app/AppState.h"

#include <QHBoxLayout>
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
    row->addWidget(field_, 1);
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
    if (field_->hasFocus() || refused_ || field_->text() == stored) return;
    QSignalBlocker block(field_);
    field_->setText(stored);
}

void ApiKeyField::commit() {
    const std::string typed = field_->text().trimmed().toStdString();
    // An emptied field is not a request to delete the stored key.
    if (!typed.empty() && typed != app_.groqAPIKey()) {
        const SecretResult saved = app_.setGroqAPIKey(typed);
        refused_ = !saved;
        emit keyWritten(saved, false);
        if (!saved) return; // stays typed for another try
    } else {
        refused_ = false;
    }
    QSignalBlocker block(field_);
    field_->setText(QString::fromStdString(app_.groqAPIKey()));
    clear_->setVisible(!app_.groqAPIKey().empty());
}

void ApiKeyField::clearStored() {
    const SecretResult removed = app_.setGroqAPIKey("");
    refused_ = false;
    emit keyWritten(removed, true);
    QSignalBlocker block(field_);
    field_->setText(QString::fromStdString(app_.groqAPIKey()));
    clear_->setVisible(!app_.groqAPIKey().empty());
}

QString ApiKeyField::failureText(const SecretResult& result, bool removing) {
    return (removing ? tr("The API key could not be removed: %1.") : tr("The API key could not be saved: %1."))
        .arg(QString::fromUtf8(describe(result.status)));
}

} // namespace talvora::ui
