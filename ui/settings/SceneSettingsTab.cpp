/*
 * Builds the Scenes tab over one shared AppState in three sections: Smart Rewrite with its API key
 * field and a voice-actions popup, the global hotwords edited in a popup, and the scenes list with
 * a detail pane. Each user action writes to AppState and then calls refresh(). AppState's
 * stateChanged signal also reaches refresh(), which reads everything back and sets the widgets
 * silently or with their signals blocked, so the read-back does not write again. Hotword edits go
 * through a debouncer that writes after a delay; it is flushed when the tab hides and when the
 * application quits. The list keeps apart the chosen scene, which is previewed, and the selected
 * one, which is active. New and edited scenes come back from a SceneEditorSheet and are stored as
 * custom scenes and saved.
 */
#include "ui/settings/SceneSettingsTab.h"

#include "app/AppState.h"
#include "core/DebouncedSetter.h"
#include "output/rewrite/VoiceAction.h"
#include "ui/settings/SceneEditorSheet.h"
#include "ui/settings/SettingsForm.h"
#include "ui/settings/SettingsRules.h"
#include "ui/widgets/ApiKeyField.h"
#include "ui/widgets/FittedPopup.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

// Each list item carries its scene's id under this role; that id, not the row index, leads clicks
// and current-item changes back to a scene.
constexpr int sceneIdRole = Qt::UserRole;

// A caption-sized notice line in a status colour.
QLabel* notice(const QString& text, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColour(label, colour);
    return label;
}

// A pop-up panel below its button, fitting the screen's work area (scrolling where it must).
ui::FittedPopup* popup(int width, QWidget* parent) {
    auto* frame = new ui::FittedPopup(parent);
    frame->setFixedWidth(width);
    frame->column()->setContentsMargins(12, 12, 12, 12);
    frame->column()->setSpacing(8);
    return frame;
}

// Each row becomes a small label cell and a value cell, or one cell across both columns when the
// label is empty. Labels and values are HTML-escaped, so scene text shows as typed, and newlines
// in a value become <br>.
QString detailHtml(const std::vector<DetailRow>& rows) {
    QString html = QStringLiteral("<table cellspacing='3'>");
    for (const auto& r : rows) {
        const QString value = r.value.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        if (r.label.isEmpty())
            html += QStringLiteral("<tr><td colspan='2'>%1</td></tr>").arg(value);
        else
            html +=
                QStringLiteral("<tr><td align='right' width='70'><small>%1</small></td><td><small>%2</small></td></tr>")
                    .arg(r.label.toHtmlEscaped(), value);
    }
    return html + QStringLiteral("</table>");
}

} // namespace

SceneSettingsTab::SceneSettingsTab(AppState& appState, QWidget* parent)
    : QWidget(parent), appState_(appState),
      hotwordsDebouncer_(std::make_unique<DebouncedSetter>(hotwordsDelayNanoseconds)) {
    // The default confirmation is a Yes/No question box; only Yes lets the deletion go ahead.
    confirm_ = [this](const QString& question) {
        return QMessageBox::question(this, QStringLiteral("Delete Scene"), question) == QMessageBox::Yes;
    };
    auto* column = new QVBoxLayout(this);
    failure_ = new QLabel(this);
    failure_->setWordWrap(true);
    ui::setTextStyle(failure_, ui::TextStyle::callout);
    ui::setTextColour(failure_, ui::red());
    // Hidden until a save or a key write fails; a later success hides it again.
    failure_->hide();
    buildRewriteSection(column);
    buildHotwordsSection(column);
    buildScenesSection(column);
    // Added after the three sections, so a failure shows below all of them.
    column->addWidget(failure_);
    column->addStretch(1);

    connect(&appState_, &AppState::stateChanged, this, &SceneSettingsTab::refresh);
    connect(&appState_, &AppState::hotwordsTextChanged, this, [this] {
        // A change made elsewhere (a voice action) shows in the editor unless the user is at it.
        if (!hotwordsDebouncer_->isPending() && !userIsEditing(hotwordsEditor_)) loadHotwords();
    });
    // The edit still waiting is written before the application quits.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &SceneSettingsTab::flushHotwords);
    // Fills the editor and every widget once before any signal arrives.
    loadHotwords();
    refresh();
}

SceneSettingsTab::~SceneSettingsTab() = default;

QPushButton* SceneSettingsTab::clearKeyButton() const { return apiKeyBox_->clearButton(); }

void SceneSettingsTab::buildRewriteSection(QVBoxLayout* column) {
    auto* section = new SettingsSection(QString(), this);
    auto* head = new QWidget(section);
    auto* headLine = new QHBoxLayout(head);
    headLine->setContentsMargins(0, 0, 0, 0);
    headLine->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Smart Rewrite"), head);
    ui::setTextStyle(title, ui::TextStyle::body, QFont::DemiBold);
    voiceActions_ = new QToolButton(head);
    voiceActions_->setText(QStringLiteral("Voice Actions"));
    voiceActions_->setIcon(ui::symbolIcon("sparkles"));
    voiceActions_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    voiceActions_->setAutoRaise(true);
    ui::setTextStyle(voiceActions_, ui::TextStyle::caption);
    smartRewrite_ = new ui::ToggleSwitch(QStringLiteral("Smart Rewrite"), ui::ToggleSwitch::Size::regular, head);
    headLine->addWidget(title);
    headLine->addWidget(voiceActions_);
    headLine->addStretch(1);
    headLine->addWidget(smartRewrite_);
    section->form().addRow(head);

    rewriteRows_ = new QWidget(section);
    auto* rows = new QVBoxLayout(rewriteRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    apiKeyBox_ = new ui::ApiKeyField(appState_, rewriteRows_);
    // apiKey_ is the ApiKeyField's own line edit, given its placeholder and width here.
    apiKey_ = apiKeyBox_->field();
    apiKey_->setPlaceholderText(QStringLiteral("Groq API Key"));
    apiKey_->setMaximumWidth(200);
    apiKeyNotice_ = notice(QStringLiteral("API key required for Smart Rewrite"), ui::orange(), rewriteRows_);
    networkNotice_ = notice(QStringLiteral("No network — rewrite unavailable"), ui::red(), rewriteRows_);
    auto* keyLine = new QHBoxLayout;
    keyLine->setContentsMargins(0, 0, 0, 0);
    keyLine->addWidget(apiKeyBox_);
    keyLine->addStretch(1);
    rows->addLayout(keyLine);
    rows->addWidget(apiKeyNotice_);
    rows->addWidget(networkNotice_);
    section->form().addRow(rewriteRows_);
    column->addWidget(section);

    actionsPopup_ = popup(260, this);
    for (const VoiceAction& action : VoiceAction::builtIn()) {
        auto* row = new QWidget(actionsPopup_->content());
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = new QLabel(QString::fromStdString(action.name), row);
        ui::setTextStyle(name, ui::TextStyle::callout);
        auto* description = new QLabel(QString::fromStdString(action.description), row);
        description->setWordWrap(true);
        ui::setTextStyle(description, ui::TextStyle::caption);
        ui::setSecondary(description);
        texts->addWidget(name);
        texts->addWidget(description);
        // Each switch is named after its action's id.
        auto* toggle = new ui::ToggleSwitch(QString::fromStdString(action.name), ui::ToggleSwitch::Size::small, row);
        toggle->setObjectName(QString::fromStdString(action.id));
        line->addLayout(texts, 1);
        line->addWidget(toggle);
        actionsPopup_->column()->addWidget(row);
        // actionSwitches_ is filled in builtIn() order; refresh() pairs switches and actions by
        // index, so that order must stay the same between the two calls.
        actionSwitches_.push_back(toggle);
        const std::string id = action.id;
        // The id is copied for each action, so each switch writes only its own action.
        connect(toggle, &QAbstractButton::toggled, this, [this, id](bool on) {
            appState_.setActionEnabled(id, on);
            refresh();
        });
    }

    connect(voiceActions_, &QToolButton::clicked, this, [this] { actionsPopup_->showBeside(voiceActions_, 0); });
    connect(smartRewrite_, &QAbstractButton::toggled, this, [this](bool on) {
        appState_.setSmartEditEnabled(on);
        refresh();
    });
    // The key goes to the Secret Service once editing ends, never on each keystroke.
    connect(apiKeyBox_, &ui::ApiKeyField::keyWritten, this, [this](const SecretResult& result, bool removing) {
        // A successful write also hides a failure left from an earlier scene save.
        if (result)
            failure_->hide();
        else
            showFailure(ui::ApiKeyField::failureText(result, removing));
        refresh();
    });
}

void SceneSettingsTab::buildHotwordsSection(QVBoxLayout* column) {
    auto* section = new SettingsSection(QString(), this);
    auto* row = new QWidget(section);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    hotwordsTitle_ = new QLabel(row);
    hotwordsTitle_->setTextFormat(Qt::RichText);
    hotwordsEdit_ = new QPushButton(QStringLiteral("Edit..."), row);
    line->addWidget(hotwordsTitle_);
    line->addStretch(1);
    line->addWidget(hotwordsEdit_);
    section->form().addRow(row);
    column->addWidget(section);

    hotwordsPopup_ = popup(320, this);
    auto* heading = new QLabel(QStringLiteral("Global Hotwords"), hotwordsPopup_->content());
    ui::setTextStyle(heading, ui::TextStyle::headline);
    hotwordsEditor_ = new QPlainTextEdit(hotwordsPopup_->content());
    hotwordsEditor_->setFixedHeight(100);
    auto* hint =
        new QLabel(QStringLiteral("Comma-separated. Used when the active scene has no scene-specific hotwords."),
                   hotwordsPopup_->content());
    hint->setWordWrap(true);
    ui::setTextStyle(hint, ui::TextStyle::caption);
    ui::setSecondary(hint);
    hotwordsPopup_->column()->addWidget(heading);
    hotwordsPopup_->column()->addWidget(hotwordsEditor_);
    hotwordsPopup_->column()->addWidget(hint);

    connect(hotwordsEdit_, &QPushButton::clicked, this, [this] { hotwordsPopup_->showBeside(hotwordsEdit_, 0); });
    connect(hotwordsEditor_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = hotwordsEditor_->toPlainText().toStdString();
        // The QPointer guards the delayed write: if AppState is gone when the delay ends, the
        // write is dropped.
        QPointer<AppState> controller(&appState_);
        // Each change hands the debouncer the whole text as it is now, not just the difference.
        hotwordsDebouncer_->schedule([controller, text] {
            if (controller) controller->setHotwords(text);
        });
    });
}

void SceneSettingsTab::buildScenesSection(QVBoxLayout* column) {
    auto* section = new SettingsSection(QStringLiteral("Scenes"), this);
    auto* row = new QWidget(section);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);

    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    list_ = new QListWidget(row);
    list_->setFixedSize(140, 240);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    auto* add = new QToolButton(row);
    add->setIcon(ui::symbolIcon("plus"));
    add->setToolTip(QStringLiteral("New Scene"));
    add->setAccessibleName(add->toolTip());
    add->setAutoRaise(true);
    edit_ = new QToolButton(row);
    edit_->setIcon(ui::symbolIcon("pencil"));
    edit_->setToolTip(QStringLiteral("Edit Scene"));
    edit_->setAccessibleName(edit_->toolTip());
    edit_->setAutoRaise(true);
    delete_ = new QToolButton(row);
    delete_->setIcon(ui::symbolIcon("minus"));
    delete_->setToolTip(QStringLiteral("Delete Scene"));
    delete_->setAccessibleName(delete_->toolTip());
    delete_->setAutoRaise(true);
    buttons->addWidget(add);
    buttons->addWidget(edit_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    left->addWidget(list_);
    left->addSpacing(4);
    left->addLayout(buttons);
    line->addLayout(left);

    detail_ = new QWidget(row);
    auto* detailColumn = new QVBoxLayout(detail_);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    detailColumn->setSpacing(6);
    auto* head = new QHBoxLayout;
    detailName_ = new QLabel(detail_);
    ui::setTextStyle(detailName_, ui::TextStyle::headline);
    activeMark_ = new QLabel(QStringLiteral("Active"), detail_);
    ui::setTextStyle(activeMark_, ui::TextStyle::caption);
    ui::setTextColour(activeMark_, ui::green());
    activate_ = new QPushButton(QStringLiteral("Activate"), detail_);
    head->addWidget(detailName_);
    head->addStretch(1);
    head->addWidget(activeMark_);
    head->addWidget(activate_);
    detailText_ = new QLabel(detail_);
    detailText_->setWordWrap(true);
    detailText_->setTextFormat(Qt::RichText);
    detailText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* scroll = new QScrollArea(detail_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(200);
    scroll->setWidget(detailText_);
    detailColumn->addLayout(head);
    detailColumn->addWidget(scroll);
    detailColumn->addStretch(1);
    line->addWidget(detail_, 1);
    section->form().addRow(row);
    column->addWidget(section);

    // A click both chooses the scene and makes it active; a current-item change, such as a move
    // with the keyboard, only previews it. refreshList() blocks the list's signals, so its own
    // setCurrentItem does not come back here.
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { clickScene(item->data(sceneIdRole).toString().toStdString()); });
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item, QListWidgetItem*) {
        if (item) chooseScene(item->data(sceneIdRole).toString().toStdString());
    });
    connect(add, &QToolButton::clicked, this, &SceneSettingsTab::addScene);
    connect(edit_, &QToolButton::clicked, this, &SceneSettingsTab::editPreviewedScene);
    connect(delete_, &QToolButton::clicked, this, &SceneSettingsTab::deletePreviewedScene);
    connect(activate_, &QPushButton::clicked, this, [this] {
        // Activate selects the previewed scene in AppState; the stateChanged signal then refreshes
        // the tab.
        if (auto scene = previewScene()) appState_.setSelectedSceneId(scene->id);
    });
}

void SceneSettingsTab::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Reloads on show unless a write is still waiting, so a pending edit is not replaced by the
    // stored text.
    if (!hotwordsDebouncer_->isPending()) loadHotwords();
}

void SceneSettingsTab::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    // Hiding writes any pending edit at once rather than waiting out the delay.
    flushHotwords();
}

void SceneSettingsTab::flushHotwords() { hotwordsDebouncer_->flush(); }

void SceneSettingsTab::loadHotwords() {
    // Signals are blocked so loading does not schedule a write of the same text back.
    QSignalBlocker block(hotwordsEditor_);
    const QString text = QString::fromStdString(appState_.hotwordsText());
    // Compared first, so text that is already equal is left untouched instead of being set again.
    if (hotwordsEditor_->toPlainText() != text) hotwordsEditor_->setPlainText(text);
}

std::optional<ASRScene> SceneSettingsTab::previewScene() const {
    // Works over the full scene list built from the custom scenes, the chosen id and the active
    // id. An empty result hides the detail pane and leaves no list item current.
    return settings::previewScene(sceneList(appState_.customScenes()), chosenSceneId_, appState_.selectedSceneId());
}

void SceneSettingsTab::chooseScene(const std::string& id) {
    chosenSceneId_ = id;
    refresh();
}

// Unlike chooseScene, a click also makes the scene active.
void SceneSettingsTab::clickScene(const std::string& id) {
    chosenSceneId_ = id;
    appState_.setSelectedSceneId(id);
    refresh();
}

void SceneSettingsTab::addScene() { openEditor(std::nullopt); }

void SceneSettingsTab::editPreviewedScene() {
    auto scene = previewScene();
    // Built-in scenes never open in the editor; refreshDetail also hides the edit button for them.
    if (scene && !scene->isBuiltIn) openEditor(scene);
}

void SceneSettingsTab::deletePreviewedScene() {
    auto scene = previewScene();
    if (!scene || scene->isBuiltIn) return;
    const QString question =
        QStringLiteral("Delete the scene “%1” with its prompts and commands?").arg(QString::fromStdString(scene->name));
    // A missing confirm function counts as No.
    if (!confirm_ || !confirm_(question)) return;
    appState_.deleteScene(scene->id);
    saveScenes();
    refresh();
}

void SceneSettingsTab::openEditor(const std::optional<ASRScene>& scene) {
    // Keeps one editor at a time: the previous sheet is scheduled for deletion before editor_
    // points to the new one.
    if (editor_) editor_->deleteLater();
    // The id is fixed when the sheet opens; applyEdit uses it later to find the scene, which may
    // have been deleted by then.
    const std::optional<std::string> id = scene ? std::optional(scene->id) : std::nullopt;
    editor_ = new SceneEditorSheet(
        scene,
        [this, id](const ASRScene& edit) {
            if (id)
                applyEdit(*id, edit);
            else
                addNew(edit);
        },
        this);
    editor_->setWindowModality(Qt::WindowModal);
    editor_->open();
}

namespace {

// The edited values as the custom scene with this id.
ASRScene sceneFrom(ASRScene edited, std::string id) {
    // isBuiltIn is forced to false, so whatever the sheet returns is stored as a custom scene.
    edited.id = std::move(id);
    edited.isBuiltIn = false;
    return edited;
}

// A fresh random UUID in upper case without braces serves as the new scene's id.
std::string newSceneId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

} // namespace

void SceneSettingsTab::addNew(const ASRScene& edit) {
    // Copies the custom list, appends to the copy, replaces the whole list in AppState and then
    // saves it.
    SceneList scenes = appState_.customScenes();
    scenes.push_back(sceneFrom(edit, newSceneId()));
    appState_.setCustomScenes(scenes);
    saveScenes();
}

void SceneSettingsTab::applyEdit(const std::string& id, const ASRScene& edit) {
    SceneList scenes = appState_.customScenes();
    // Matched by id; only the first match is replaced.
    auto it = std::find_if(scenes.begin(), scenes.end(), [&](const ASRScene& s) { return s.id == id; });
    if (it == scenes.end()) {
        // The scene went while its editor was open: the edits are kept as a new scene.
        scenes.push_back(sceneFrom(edit, newSceneId()));
        appState_.setCustomScenes(scenes);
        saveScenes();
        // saveScenes() has just run, so a save failure it showed is kept instead of being
        // overwritten by this note.
        if (failure_->isHidden())
            showFailure(
                QStringLiteral("The edited scene had been deleted meanwhile; the edits were kept as a new scene."));
        return;
    }
    *it = sceneFrom(edit, id);
    appState_.setCustomScenes(scenes);
    saveScenes();
}

void SceneSettingsTab::saveScenes() {
    // A success hides any earlier failure; on failure the change stays in AppState and the notice
    // says so.
    if (appState_.saveCustomScenes()) {
        failure_->hide();
        return;
    }
    showFailure(QStringLiteral("The scenes could not be saved; the change is kept until the next save."));
}

QString SceneSettingsTab::apiKeyNoticeText(SecretStatus readStatus) {
    const QString unread = ui::ApiKeyField::unreadKeyText(readStatus);
    // An empty unread text means there was no reading problem to report, so the plain "required"
    // text is used; refresh() shows it only while the key is empty.
    return unread.isEmpty() ? QStringLiteral("API key required for Smart Rewrite") : unread;
}

void SceneSettingsTab::showFailure(const QString& text) {
    failure_->setText(text);
    failure_->show();
}

void SceneSettingsTab::refresh() {
    const bool rewriting = appState_.smartEditEnabled();
    // Set silently, so putting the stored state back does not re-enter the toggle handler that
    // writes it.
    smartRewrite_->setCheckedSilently(rewriting);
    // The voice-actions button and the key rows show only while Smart Rewrite is on.
    voiceActions_->setVisible(rewriting);
    rewriteRows_->setVisible(rewriting);
    apiKeyBox_->showStored();
    apiKeyNotice_->setText(apiKeyNoticeText(appState_.groqAPIKeyReadStatus()));
    apiKeyNotice_->setVisible(appState_.groqAPIKey().empty());
    networkNotice_->setVisible(!appState_.isNetworkAvailable());
    const auto& actions = VoiceAction::builtIn();
    // Bounded by both sizes, so a mismatch between switches and actions cannot index past either
    // list.
    for (size_t i = 0; i < actionSwitches_.size() && i < actions.size(); ++i)
        actionSwitches_[i]->setCheckedSilently(appState_.isActionEnabled(actions[i].id));

    const int count = hotwordCount(appState_.hotwordsText());
    QString title = QStringLiteral("<b>Global Hotwords</b>");
    // A count of 0 shows only the bold title; 3 hotwords give "Global Hotwords (3)", with the
    // count in the palette's secondary text colour.
    if (count >= 1)
        title +=
            QStringLiteral(" <span style='color:%1'>(%2)</span>").arg(ui::secondaryText(palette()).name()).arg(count);
    hotwordsTitle_->setText(title);

    // The list comes first, then the detail; both work from the same previewScene().
    refreshList();
    refreshDetail();
}

void SceneSettingsTab::refreshList() {
    const SceneList scenes = sceneList(appState_.customScenes());
    const std::string active = appState_.selectedSceneId();
    const std::string selected = chosenSceneId_.value_or(active);
    // Blocked so that setCurrentItem below does not fire currentItemChanged and lead back into
    // chooseScene() and refresh().
    QSignalBlocker block(list_);
    // The rows are made again only when the scenes themselves changed; otherwise each row is brought
    // up to date in place, so that a press under way, the scroll position and the keyboard's place
    // in the list survive the controller's frequent change notices.
    bool sameScenes = list_->count() == static_cast<int>(scenes.size());
    for (int i = 0; sameScenes && i < list_->count(); ++i)
        sameScenes = list_->item(i)->data(sceneIdRole).toString() == QString::fromStdString(scenes[size_t(i)].id);
    if (!sameScenes) {
        list_->clear();
        for (const ASRScene& s : scenes) {
            auto* item = new QListWidgetItem;
            item->setData(sceneIdRole, QString::fromStdString(s.id));
            list_->addItem(item);
        }
    }
    QListWidgetItem* current = nullptr;
    for (int i = 0; i < list_->count(); ++i) {
        // Index i matches scenes[i], because the list was either just rebuilt from scenes or
        // checked to hold the same ids in the same order.
        const ASRScene& s = scenes[size_t(i)];
        QListWidgetItem* item = list_->item(i);
        const bool isActive = s.id == active;
        // The active scene is marked with a filled circle and every other scene with an empty one.
        const QString text = QString::fromUtf8(isActive ? "◉  " : "○  ") + QString::fromStdString(s.name);
        if (item->text() != text) item->setText(text);
        const QBrush foreground = isActive ? palette().highlight() : QBrush();
        if (item->foreground() != foreground) item->setForeground(foreground);
        // With nothing chosen, selected falls back to the active scene.
        if (s.id == selected) current = item;
    }
    // When nothing can be previewed, no row is current, which matches the hidden detail pane.
    if (!previewScene()) current = nullptr;
    if (list_->currentItem() != current) list_->setCurrentItem(current);
}

void SceneSettingsTab::refreshDetail() {
    const auto scene = previewScene();
    detail_->setVisible(scene.has_value());
    // Edit and delete show only for custom scenes, matching the guards in editPreviewedScene and
    // deletePreviewedScene.
    const bool custom = scene && !scene->isBuiltIn;
    edit_->setVisible(custom);
    delete_->setVisible(custom);
    if (!scene) return;
    const bool isActive = scene->id == appState_.selectedSceneId();
    detailName_->setText(QString::fromStdString(scene->name));
    activeMark_->setVisible(isActive);
    // Activate shows only while the previewed scene is not already the active one.
    activate_->setVisible(!isActive);
    detailText_->setText(detailHtml(sceneDetailRows(*scene)));
}

} // namespace talvora::settings
