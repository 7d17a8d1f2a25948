#include "ui/settings/ModelsSettingsTab.h"

#include "app/AppState.h"
#include "ui/settings/SettingsForm.h"
#include "ui/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvora::settings {

QString modelStatusText(const AppState& appState, const ASRModelOption& option) {
    if (auto task = appState.downloadTask(option.key); task && task->active)
        return QStringLiteral("Downloading %1%").arg(int(task->progress * 100));
    const auto cache = appState.modelLocalCache();
    const auto it = cache.find(option.key);
    if (it == cache.end() || !it->second)
        return QStringLiteral("Not downloaded (%1)").arg(QString::fromStdString(option.estimatedSizeLabel));
    QString text = QStringLiteral("Downloaded");
    const auto availability = appState.modelAvailability();
    if (auto a = availability.find(option.key); a != availability.end() && !a->second.cachedSizeLabel.empty())
        text += QStringLiteral(" · ") + QString::fromStdString(a->second.cachedSizeLabel);
    if (appState.asrModel() == option.key) text += QStringLiteral(" · In use");
    return text;
}

ModelsSettingsTab::ModelsSettingsTab(AppState& appState, QWidget* parent) : QWidget(parent), appState_(appState) {
    confirm_ = [this](const QString& question) {
        return QMessageBox::question(this, QStringLiteral("Delete Cache"), question) == QMessageBox::Yes;
    };
    auto* column = new QVBoxLayout(this);
    auto* section = new SettingsSection(QStringLiteral("Speech Models"), this);
    rows_ = new QVBoxLayout;
    section->form().addRow(rows_);
    column->addWidget(section);
    failure_ = calloutNote(QString(), this);
    ui::setTextColour(failure_, ui::red());
    failure_->hide();
    column->addWidget(failure_);
    column->addStretch(1);
    connect(&appState_, &AppState::modelOptionsChanged, this, &ModelsSettingsTab::rebuild);
    connect(&appState_, &AppState::modelLocalCacheChanged, this, &ModelsSettingsTab::rebuild);
    connect(&appState_, &AppState::asrModelChanged, this, &ModelsSettingsTab::rebuild);
    connect(&appState_, &AppState::downloadTasksChanged, this, &ModelsSettingsTab::rebuild);
    connect(&appState_, &AppState::downloadProgressChanged, this, &ModelsSettingsTab::rebuild);
    connect(&appState_, &AppState::downloadErrorChanged, this, [this] {
        if (auto error = appState_.downloadError()) {
            failure_->setText(QString::fromStdString(*error));
            failure_->show();
        }
    });
    rebuild();
}

void ModelsSettingsTab::deleteCache(const std::string& key) {
    if (!confirm_ || !confirm_(QStringLiteral("Delete the downloaded files of this model?"))) return;
    appState_.deleteModelCache(key);
    appState_.refreshModelCacheStatusLocal();
    const auto cache = appState_.modelLocalCache();
    if (auto it = cache.find(key); it != cache.end() && it->second) {
        failure_->setText(QStringLiteral("The model's files could not be deleted."));
        failure_->show();
    }
}

void ModelsSettingsTab::rebuild() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    const auto cache = appState_.modelLocalCache();
    for (const ASRModelOption& option : appState_.modelOptions()) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        auto* texts = new QVBoxLayout;
        auto* name = new QLabel(QString::fromStdString(option.displayName), row);
        auto* status = calloutNote(modelStatusText(appState_, option), row);
        texts->addWidget(name);
        texts->addWidget(status);
        line->addLayout(texts, 1);
        const std::string key = option.key;
        const bool cached = cache.count(key) && cache.at(key);
        const auto task = appState_.downloadTask(key);
        auto button = [&](const QString& title, std::function<void()> act) {
            auto* b = new QPushButton(title, row);
            connect(b, &QPushButton::clicked, this, act);
            line->addWidget(b);
        };
        if (task && task->active) {
            button(QStringLiteral("Cancel Download"), [this, key] { appState_.cancelModelDownload(key); });
        } else if (cached) {
            if (appState_.asrModel() != key) button(QStringLiteral("Use"), [this, key] { appState_.setASRModel(key); });
            button(QStringLiteral("Delete Cache"), [this, key] { deleteCache(key); });
        } else {
            button(QStringLiteral("Download"), [this, key] { appState_.downloadModel(key, false); });
        }
        rows_->addWidget(row);
    }
}

} // namespace talvora::settings
