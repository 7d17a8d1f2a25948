/*
 * Builds the Models tab: a stack for the current model's row, a collapsible "All Models" group
 * holding the other rows, and a red failure notice. relayout rebuilds the rows only when the
 * catalogue, the current model or the pending model change their order. It then calls refreshRows,
 * which pushes a fresh ModelRowFacts snapshot into every row. Cache, availability, download and
 * load-failure signals only refresh the rows. Each row's actions menu is filled by actionsMenu as
 * it opens, and act passes the chosen entry on to AppState.
 */
#include "ui/settings/ModelsSettingsTab.h"

#include "app/AppState.h"
#include "ui/settings/SettingsForm.h"
#include "ui/widgets/ProgressFraction.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

// The progress bar counts in thousandths, so a fraction of 0.4567 becomes 456 and moves in finer
// steps than whole percent.
constexpr int progressSteps = 1000;

// Secondary takes the palette's secondary text colour rather than a fixed one.
QColor tintColour(StatusTint tint, const QPalette& palette) {
    switch (tint) {
    case StatusTint::blue: return ui::blue();
    case StatusTint::green: return ui::green();
    case StatusTint::red: return ui::red();
    case StatusTint::secondary: break;
    }
    return ui::secondaryText(palette);
}

// With a parent, the stack becomes the parent's layout; callers add rows to the returned layout.
QVBoxLayout* rowStack(QWidget* parent) {
    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    if (parent) parent->setLayout(stack);
    return stack;
}

} // namespace

// Builds the row's fixed parts once; refresh fills the subtitle, badges and progress from each
// snapshot.
ModelRow::ModelRow(const ASRModelOption& option, QWidget* parent) : QWidget(parent), option_(option) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(8);

    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* name = new QLabel(QString::fromStdString(option.displayName), this);
    name->setWordWrap(true);
    ui::setTextStyle(name, ui::TextStyle::body, QFont::Medium);
    subtitle_ = new QLabel(this);
    ui::setTextStyle(subtitle_, ui::TextStyle::caption);
    texts->addWidget(name);
    texts->addWidget(subtitle_);
    line->addLayout(texts, 1);

    badges_ = new QLabel(this);
    // Reserves room for the badges so the name column keeps its width whether or not any badge is
    // shown.
    badges_->setMinimumWidth(100);
    badges_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    ui::setTextStyle(badges_, ui::TextStyle::caption2);
    ui::setSecondary(badges_);
    line->addWidget(badges_, 0, Qt::AlignTop);

    actions_ = new QToolButton(this);
    actions_->setIcon(ui::symbolIcon("ellipsis"));
    actions_->setAutoRaise(true);
    actions_->setFixedSize(26, 26);
    actions_->setPopupMode(QToolButton::InstantPopup);
    // Hides the style's menu arrow; the ellipsis icon already marks the button.
    actions_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    actions_->setAccessibleName(QStringLiteral("Model Actions"));
    actions_->setToolTip(QStringLiteral("Model Actions"));
    // The button owns the menu, which stays empty until the tab's aboutToShow handler fills it.
    actions_->setMenu(new QMenu(actions_));
    line->addWidget(actions_, 0, Qt::AlignTop);
    column->addLayout(line);

    downloadLine_ = new QWidget(this);
    auto* download = new QHBoxLayout(downloadLine_);
    download->setContentsMargins(0, 0, 0, 0);
    download->setSpacing(8);
    progress_ = new QProgressBar(downloadLine_);
    progress_->setRange(0, progressSteps);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    phase_ = new QLabel(downloadLine_);
    ui::setTextStyle(phase_, ui::TextStyle::caption2);
    ui::setSecondary(phase_);
    download->addWidget(progress_, 1, Qt::AlignVCenter);
    download->addWidget(phase_, 0, Qt::AlignVCenter);
    // Hidden until refresh receives facts that carry a download.
    downloadLine_->hide();
    column->addWidget(downloadLine_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 115);")); // opacity 0.45
    column->addWidget(divider);
}

void ModelRow::refresh(const ModelRowFacts& facts) {
    // The subtitle reads the size, the precision, a middle dot, then the status text, for example
    // "<size> <precision> · Downloading 45%".
    subtitle_->setText(QString::fromStdString(option_.size) + QLatin1Char(' ') +
                       QString::fromStdString(option_.precision) + QStringLiteral(" \u00b7 ") + modelStatusText(facts));
    ui::setTextColour(subtitle_, tintColour(modelStatusTint(facts), palette()));
    // Badges stack one per line, so a model that is both current and pending shows two lines.
    badges_->setText(modelUsageBadges(facts).join(QLatin1Char('\n')));
    downloadLine_->setVisible(facts.download.has_value());
    // The bar and phase are written only during a download. While hidden, they keep their last
    // values.
    if (facts.download) {
        progress_->setValue(static_cast<int>(ui::shownFraction(facts.download->progress) * progressSteps));
        phase_->setText(QString::fromStdString(facts.download->phase));
    }
}

ModelsSettingsTab::ModelsSettingsTab(AppState& appState, QWidget* parent) : QWidget(parent), appState_(appState) {
    // The confirmation is held as a member. deleteCache treats an empty one as a refusal.
    confirm_ = [this](const QString& question) {
        return QMessageBox::question(this, QStringLiteral("Delete Cache"), question) == QMessageBox::Yes;
    };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(14);
    column->addWidget(calloutNote(QStringLiteral("Select the ASR model used for all speech recognition."), this));
    // relayout shows this only when there are no rows.
    empty_ = calloutNote(QStringLiteral("No models available."), this);
    column->addWidget(empty_);

    auto* active = new QWidget(this);
    activeRows_ = rowStack(active);
    column->addWidget(active);

    group_ = new QWidget(this);
    auto* groupColumn = new QVBoxLayout(group_);
    groupColumn->setContentsMargins(0, 0, 0, 0);
    allModelsToggle_ = new QToolButton(group_);
    allModelsToggle_->setText(QStringLiteral("All Models"));
    allModelsToggle_->setAutoRaise(true);
    allModelsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ui::setTextStyle(allModelsToggle_, ui::TextStyle::callout);
    groupColumn->addWidget(allModelsToggle_, 0, Qt::AlignLeft);
    otherBox_ = new QWidget(group_);
    otherRows_ = rowStack(otherBox_);
    groupColumn->addWidget(otherBox_);
    column->addWidget(group_);

    failure_ = calloutNote(QString(), this);
    ui::setTextColour(failure_, ui::red());
    failure_->hide();
    column->addWidget(failure_);
    column->addStretch(1);
    // Starts collapsed. The arrow and the other rows' visibility change together, in one place.
    setShowAllModels(false);

    connect(allModelsToggle_, &QToolButton::clicked, this, [this] { setShowAllModels(!showAllModels_); });
    // Signals that can change the row order go to relayout; those that change only a row's content
    // go to refreshRows.
    for (auto signal : {&AppState::modelOptionsChanged, &AppState::asrModelChanged, &AppState::pendingASRModelChanged})
        connect(&appState_, signal, this, &ModelsSettingsTab::relayout);
    for (auto signal : {&AppState::modelLocalCacheChanged, &AppState::modelAvailabilityChanged,
                        &AppState::downloadTasksChanged, &AppState::modelLoadFailuresChanged})
        connect(&appState_, signal, this, &ModelsSettingsTab::refreshRows);
    // A non-empty notice replaces the text. An empty notice hides the text only when there is no
    // download error at all, so an error held back during a retry does not clear a notice already
    // shown.
    auto showLastFailure = [this] {
        const QString notice = modelFailureNotice(appState_);
        if (!notice.isEmpty())
            showFailure(notice);
        else if (!appState_.downloadError())
            failure_->hide();
    };
    connect(&appState_, &AppState::downloadErrorChanged, this, showLastFailure);
    // Builds the rows before anything reads rows_.
    relayout();
    // The current model's files failing to load from before the window opened shows too.
    if (appState_.modelLoadFailures().count(appState_.asrModel())) showLastFailure();
}

ModelsSettingsTab::~ModelsSettingsTab() = default;

std::vector<std::string> ModelsSettingsTab::activeKeys() const { return activeKeys_; }
std::vector<std::string> ModelsSettingsTab::otherKeys() const { return otherKeys_; }

// nullptr for a key without a row, for example one no longer in the catalogue.
ModelRow* ModelsSettingsTab::row(const std::string& key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second;
}

void ModelsSettingsTab::setShowAllModels(bool show) {
    showAllModels_ = show;
    allModelsToggle_->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    otherBox_->setVisible(show);
}

void ModelsSettingsTab::relayout() {
    const ModelSplit split = splitModels(appState_.modelOptions(), appState_.asrModel(), appState_.pendingASRModel());
    auto keys = [](const ModelOptionList& list) {
        std::vector<std::string> k;
        for (const auto& o : list) k.push_back(o.key);
        return k;
    };
    // rows_.empty() forces a build on the first call. It also forces one on every call while the
    // catalogue is empty, and then nothing gets built.
    if (keys(split.active) != activeKeys_ || keys(split.others) != otherKeys_ || rows_.empty()) {
        // Rows are rebuilt only when the order changes; a refresh updates them in place, so an
        // open menu survives a progress tick.
        for (auto& [key, row] : rows_) row->deleteLater();
        // deleteLater defers destruction to the event loop, so clearing the map only drops the
        // pointers; the old rows stay alive until control returns there.
        rows_.clear();
        activeKeys_ = keys(split.active);
        otherKeys_ = keys(split.others);
        // Active rows are children of the tab and the others are children of otherBox_, so
        // collapsing the group hides only the others.
        for (const auto& o : split.active) activeRows_->addWidget(rows_[o.key] = new ModelRow(o, this));
        for (const auto& o : split.others) otherRows_->addWidget(rows_[o.key] = new ModelRow(o, otherBox_));
        // The key is copied into the lambda because the binding refers into rows_, which the next
        // rebuild clears.
        for (auto& [key, row] : rows_)
            connect(row->actionsButton()->menu(), &QMenu::aboutToShow, this, [this, k = key] { actionsMenu(k); });
    }
    // The group and its toggle disappear when at most the current model's row is left.
    empty_->setVisible(rows_.empty());
    group_->setVisible(!otherKeys_.empty());
    // Runs on every relayout, whether or not the rows were rebuilt, so new rows get their first
    // content here.
    refreshRows();
}

void ModelsSettingsTab::refreshRows() {
    for (auto& [key, row] : rows_) row->refresh(modelRowFacts(appState_, key));
}

// Rebuilds the menu from a fresh snapshot each time it opens, so its entries match the state at
// that moment.
QMenu& ModelsSettingsTab::actionsMenu(const std::string& key) {
    QMenu& menu = *rows_.at(key)->actionsButton()->menu();
    menu.clear();
    const auto entries = modelMenuEntries(modelRowFacts(appState_, key));
    // Example: entries [use, download, cancelDownload] give "Use This Model", a separator, then
    // the other two. Only an alreadyActive entry is disabled.
    for (size_t i = 0; i < entries.size(); ++i) {
        const ModelAction action = entries[i];
        QAction* a = menu.addAction(modelActionTitle(action));
        a->setEnabled(action != ModelAction::alreadyActive);
        // key and action are captured by value, so each handler keeps its own pair after the loop
        // moves on.
        connect(a, &QAction::triggered, this, [this, key, action] { act(key, action); });
        if (i == 0) menu.addSeparator();
    }
    return menu;
}

void ModelsSettingsTab::act(const std::string& key, ModelAction action) {
    // Each case makes at most one AppState call and returns. alreadyActive does nothing, and its
    // entry is disabled anyway.
    switch (action) {
    case ModelAction::alreadyActive: return;
    case ModelAction::use: appState_.setASRModel(key); return;
    case ModelAction::pauseDownload: appState_.pauseModelDownload(key); return;
    case ModelAction::cancelDownload: appState_.cancelModelDownload(key); return;
    case ModelAction::download:
        // Hides any earlier notice before the new attempt.
        failure_->hide();
        // Files that failed to load are replaced; a plain download would find them in place.
        appState_.downloadModel(key, modelRowFacts(appState_, key).failedToLoad());
        return;
    case ModelAction::deleteCache: deleteCache(key); return;
    }
}

void ModelsSettingsTab::deleteCache(const std::string& key) {
    // An unset confirmation or a No answer returns before anything is hidden or deleted.
    if (!confirm_ || !confirm_(QStringLiteral("Delete the downloaded files of this model?"))) return;
    failure_->hide();
    // The deletion runs in a main-thread task of the controller, which says what it left.
    QPointer<ModelsSettingsTab> self(this);
    appState_.deleteModelCache(key, [self](const std::optional<std::string>& note) {
        // Only a returned note is shown; nullopt leaves the notice hidden.
        if (self && note) self->showFailure(QString::fromStdString(*note));
    });
}

// Shows both controller notices and deletion notes; the latest call replaces the earlier text.
void ModelsSettingsTab::showFailure(const QString& text) {
    failure_->setText(text);
    failure_->show();
}

} // namespace talvora::settings
