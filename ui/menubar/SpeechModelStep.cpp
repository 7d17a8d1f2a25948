/*
 * Builds step 1 of the setup window and keeps it in line with the controller. Free functions read
 * the model cache, display names and load failures from AppState and choose what the status area
 * shows. SpeechModelStep builds both cards once in its constructor. After that, refresh and
 * refreshSmartRewrite, wired to AppState's change signals, only set texts, enabled states and
 * visibility. The ModelPickerPopup rebuilds its rows only when the options, cache, selection or
 * failures differ from what it shows. A row click comes out as picked, which the step hides and
 * turns into modelPicked.
 */
#include "ui/menubar/SpeechModelStep.h"

#include "ui/menubar/StepCard.h"

#include "app/ModelLoadFailure.h"

#include "ui/widgets/ApiKeyField.h"
#include "ui/widgets/Card.h"
#include "ui/widgets/ProgressFraction.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace talvora::ui {

bool modelCached(const AppState& app, const std::string& key) {
    // The map is held by value, so the iterator from find stays valid for the test below.
    const auto cache = app.modelLocalCache();
    auto it = cache.find(key);
    // A key that is missing and a key mapped to false both count as not cached.
    return it != cache.end() && it->second;
}

std::string modelDisplayName(const AppState& app, const std::string& key) {
    // Linear search; the first entry with the key wins.
    for (const auto& o : app.modelOptions())
        if (o.key == key) return o.displayName;
    return key;
}

OptionalText modelLoadFailure(const AppState& app, const std::string& key) {
    // A failure recorded for a model that is not cached is ignored, so the card then shows the
    // plain download offer.
    if (!modelCached(app, key)) return std::nullopt;
    const auto failures = app.modelLoadFailures();
    auto it = failures.find(key);
    return it == failures.end() ? std::nullopt : OptionalText(it->second);
}

// The order of the branches sets the priority. A running download beats everything, even a cached
// model whose load failed. A cached model ignores any download error: cached with the error
// "timeout" still gives downloaded. Only an uncached model with a non-empty error gets a failure
// line. An empty error string leaves notDownloaded with empty text.
ModelStepStatus modelStepStatus(const std::optional<DownloadTask>& task, bool cached, const OptionalText& downloadError,
                                const OptionalText& loadFailure) {
    ModelStepStatus s;
    if (task) {
        s.kind = ModelStepStatus::Kind::downloading;
        s.progress = shownFraction(task->progress);
        s.text = task->desc.empty() ? "Downloading\u2026" : task->desc;
    } else if (cached && loadFailure) {
        s.kind = ModelStepStatus::Kind::failedToLoad;
        // The text carries the short reason for the label; detail keeps the full failure text for
        // the selectable label under it.
        s.text = "Could not be loaded: " + modelLoadFailureReason(*loadFailure) + ". Download it again.";
        s.detail = *loadFailure;
    } else if (cached) {
        s.kind = ModelStepStatus::Kind::downloaded;
    } else if (downloadError && !downloadError->empty()) {
        s.text = "Download failed: " + *downloadError;
    }
    return s;
}

namespace {

// The default colour is invalid, so the style's own colour is kept unless one is passed.
QLabel* text(const QString& t, TextStyle style, const QColor& colour = QColor()) {
    auto* l = new QLabel(t);
    setTextStyle(l, style);
    if (colour.isValid()) setTextColour(l, colour);
    return l;
}

QLabel* symbol(const char* name, TextStyle style, const QColor& colour) {
    auto* l = new QLabel;
    // The pixmap is as tall as one line of the given style, so the symbol lines up with text of
    // that style.
    l->setPixmap(symbolPixmap(name, QFontMetrics(ui::font(style)).height(), colour));
    return l;
}

// A negative spacing keeps the layout's default spacing.
QHBoxLayout* hrow(int spacing = -1) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) r->setSpacing(spacing);
    return r;
}

// Turns a layout into a widget so the group can be shown or hidden as one unit, as showStatus does
// with the three status areas.
QWidget* wrap(QLayout* layout) {
    auto* w = new QWidget;
    w->setLayout(layout);
    return w;
}

// A headline with its symbol in front.
QWidget* cardTitle(const char* sym, const QString& title) {
    auto* r = hrow(6);
    r->addWidget(symbol(sym, TextStyle::headline, QColor()));
    r->addWidget(text(title, TextStyle::headline));
    return wrap(r);
}

QLabel* wrappedLine(const QString& t) {
    auto* l = text(t, TextStyle::callout);
    setSecondary(l);
    l->setWordWrap(true);
    return l;
}

} // namespace

ModelPickerPopup::ModelPickerPopup(QWidget* parent) : FittedPopup(parent) {
    setFixedWidth(listWidth);
    list_ = column();
    list_->setContentsMargins(0, 4, 0, 4);
    list_->setSpacing(0);
}

void ModelPickerPopup::setEntries(const ModelOptionList& options, const ModelCacheMap& cache,
                                  const std::string& selected, const ModelLoadFailureMap& failures) {
    // The step redraws on every download progress tick: unchanged entries keep their rows, so an open
    // list keeps the keyboard's place and the row under the mouse.
    if (shown_ && shown_->options == options && shown_->cache == cache && shown_->selected == selected &&
        shown_->failures == failures)
        return;
    shown_ = Shown{options, cache, selected, failures};
    // The focused row is found again by its object name, the option key, because every row widget
    // is about to be replaced.
    const auto* focused = qobject_cast<QPushButton*>(focusWidget());
    const QString focusedKey = focused ? focused->objectName() : QString();
    // Rows go later: a pick rebuilds the list from inside the row's own click.
    while (auto* item = list_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (size_t i = 0; i < options.size(); ++i) {
        const auto& o = options[i];
        auto it = cache.find(o.key);
        const bool cached = it != cache.end() && it->second;
        const bool isSelected = o.key == selected;
        auto* rowButton = new QPushButton;
        rowButton->setFlat(true);
        // The key as object name lets focus be restored after a rebuild and ties the row to its
        // option.
        rowButton->setObjectName(QString::fromStdString(o.key));
        rowButton->setCheckable(true);
        rowButton->setChecked(isSelected);
        auto* r = new QHBoxLayout(rowButton);
        r->setContentsMargins(10, 6, 10, 6);
        r->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(text(QString::fromStdString(o.displayName), TextStyle::body));
        // Overrides the body style's font with medium weight for the entry's name.
        texts->itemAt(0)->widget()->setFont(ui::font(TextStyle::body, QFont::Medium));
        auto* sizeRow = hrow(4);
        auto* size = text(QString::fromStdString(o.estimatedSizeLabel), TextStyle::caption);
        setSecondary(size);
        sizeRow->addWidget(size);
        // As in modelLoadFailure, a load failure is marked only on a cached entry; otherwise the
        // row just says Downloaded.
        if (cached && failures.count(o.key)) {
            sizeRow->addWidget(symbol("exclamationmark.triangle.fill", TextStyle::caption, red()));
            sizeRow->addWidget(text(tr("Could not be loaded"), TextStyle::caption, red()));
        } else if (cached) {
            sizeRow->addWidget(symbol("arrow.down.circle.fill", TextStyle::caption, green()));
            sizeRow->addWidget(text(tr("Downloaded"), TextStyle::caption, green()));
        }
        sizeRow->addStretch();
        texts->addLayout(sizeRow);
        r->addLayout(texts, 1);
        if (isSelected) r->addWidget(symbol("checkmark", TextStyle::callout, palette().color(QPalette::Highlight)));
        // The button's own size hint ignores the layout inside it, so the layout's height becomes
        // the minimum.
        rowButton->setMinimumHeight(r->sizeHint().height());
        // The chosen row gets a light tint. Every row gets the focus border, so keyboard movement
        // stays visible.
        rowButton->setStyleSheet(QString(isSelected ? "QPushButton { border: none; background: rgba(0,122,255,26); }"
                                                    : "QPushButton { border: none; background: transparent; }") +
                                 "QPushButton:focus { border: 1px solid palette(highlight); border-radius: 4px; }");
        // Labels inside the button ignore the mouse, so clicks and hover land on the button
        // itself.
        for (auto* child : rowButton->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        const QString key = QString::fromStdString(o.key);
        connect(rowButton, &QPushButton::clicked, this, [this, key] { emit picked(key); });
        // The popup watches each row's key presses for the Up and Down handling in eventFilter.
        rowButton->installEventFilter(this);
        list_->addWidget(rowButton);
        // Dividers go only between rows: 3 options give 3 rows and 2 dividers, each named
        // "divider" so dividerCount can find them.
        if (i + 1 < options.size()) {
            auto* divider = new QFrame;
            divider->setObjectName("divider");
            divider->setFixedHeight(1);
            divider->setStyleSheet("background: rgba(128,128,128,77); margin-left: 8px; margin-right: 8px;");
            list_->addWidget(divider);
        }
    }
    // 340 wide, or wider where a larger font needs it for a row's texts, with room for a scroll bar
    // (a row is a button, whose own size hint knows nothing of the texts laid out in it).
    int rowWidth = 0;
    // Example: the widest row layout wants 360 pixels, the frame is 1 and the scroll bar 14. That
    // gives max(340, 360 + 2 + 14) = 376. At the default font the rows fit and the width stays
    // 340.
    for (auto* row : rows()) rowWidth = std::max(rowWidth, row->layout()->sizeHint().width());
    setFixedWidth(std::max(listWidth, rowWidth + 2 * frameWidth() + scrollArea()->verticalScrollBar()->sizeHint().width()));
    adjustSize();
    // When the focused key is no longer listed, no row takes focus.
    if (!focusedKey.isEmpty())
        for (auto* row : rows())
            if (row->objectName() == focusedKey) row->setFocus(Qt::OtherFocusReason);
}

QList<QPushButton*> ModelPickerPopup::rows() const {
    return content()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
}

int ModelPickerPopup::dividerCount() const {
    return static_cast<int>(content()->findChildren<QFrame*>("divider", Qt::FindDirectChildrenOnly).size());
}

// When no row is checked, focus stays where it was.
void ModelPickerPopup::focusChosenRow() {
    for (auto* row : rows())
        if (row->isChecked()) {
            row->setFocus(Qt::PopupFocusReason);
            // Scrolls the list so the focused row is visible when the popup is shorter than its
            // rows.
            bringIntoView(row);
        }
}

bool ModelPickerPopup::eventFilter(QObject* watched, QEvent* event) {
    // Up and Down move through the rows and stop at either end (a button alone would walk the whole
    // focus chain and wrap); Space picks.
    if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Any key other than Up or Down gives step 0 and is passed on unchanged.
    const int step = key == Qt::Key_Up ? -1 : key == Qt::Key_Down ? 1 : 0;
    const auto list = rows();
    // A watched object that is not a row gives index -1, and its event is passed on.
    const int at = static_cast<int>(list.indexOf(qobject_cast<QPushButton*>(watched)));
    if (!step || at < 0) return QFrame::eventFilter(watched, event);
    // The index is clamped to the list: Up on the first row gives clamp(-1, 0, n-1) = 0, so focus
    // stays there. The key is still consumed, so it does not move focus out of the list.
    QPushButton* next = list[std::clamp(at + step, 0, static_cast<int>(list.size()) - 1)];
    next->setFocus(Qt::TabFocusReason);
    bringIntoView(next);
    return true;
}

void ModelPickerPopup::hideEvent(QHideEvent* e) {
    QFrame::hideEvent(e);
    // Emitted after the base class has handled the hide.
    emit hidden();
}

SpeechModelStep::SpeechModelStep(AppState& appState, QWidget* parent) : QWidget(parent), app_(appState) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(buildModelCard());
    column->addWidget(buildSmartRewriteCard());

    // The five catalogue, cache, download and failure signals all redraw the model card. The two
    // calls below fill both cards before any signal arrives.
    for (auto signal :
         {&AppState::modelOptionsChanged, &AppState::modelLocalCacheChanged, &AppState::downloadTasksChanged,
          &AppState::downloadErrorChanged, &AppState::modelLoadFailuresChanged})
        connect(&app_, signal, this, &SpeechModelStep::refresh);
    connect(&app_, &AppState::smartEditEnabledChanged, this, &SpeechModelStep::refreshSmartRewrite);
    connect(&app_, &AppState::groqAPIKeyChanged, this, &SpeechModelStep::refreshSmartRewrite);
    refresh();
    refreshSmartRewrite();
}

Card* SpeechModelStep::buildModelCard() {
    QVBoxLayout* col;
    Card* card = stepCard(col);

    auto* titleRow = hrow();
    titleRow->addWidget(cardTitle("waveform", tr("Speech Recognition")));
    titleRow->addStretch();
    menuButton_ = new QToolButton;
    menuButton_->setAutoRaise(true);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    menuButton_->setIcon(symbolIcon("ellipsis.circle", secondaryText(palette())));
    menuButton_->setAccessibleName(tr("More"));
    auto* menu = new QMenu(menuButton_);
    redownload_ = menu->addAction(symbolIcon("arrow.clockwise"), tr("Re-download Model"));
    // Passes true so the chosen model's files are fetched again even when they are cached. refresh
    // enables this action only for a cached model.
    connect(redownload_, &QAction::triggered, this, [this] { app_.downloadModel(selectedKey_, true); });
    menuButton_->setMenu(menu);
    titleRow->addWidget(menuButton_);
    col->addLayout(titleRow);

    col->addWidget(wrappedLine(tr("Choose a model size. Larger models are more accurate but use more memory.")));

    pickerButton_ = new QPushButton;
    pickerButton_->setFlat(true);
    pickerButton_->setStyleSheet("QPushButton { border: none; border-radius: 6px; background: rgba(128,128,128,26); }"
                                 "QPushButton:focus { border: 1px solid palette(highlight); }");
    auto* pr = new QHBoxLayout(pickerButton_);
    pr->setContentsMargins(8, 5, 8, 5);
    pickerName_ = text(QString(), TextStyle::body);
    pr->addWidget(pickerName_);
    pr->addStretch();
    pr->addWidget(symbol("chevron.up.chevron.down", TextStyle::caption, secondaryText(palette())));
    for (auto* child : pickerButton_->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    pickerButton_->setMinimumHeight(pr->sizeHint().height());
    // The same button opens the picker and closes it when it is already visible.
    connect(pickerButton_, &QPushButton::clicked, this, [this] { setShowModelPicker(!showModelPicker()); });
    col->addWidget(pickerButton_);

    picker_ = new ModelPickerPopup(this);
    connect(picker_, &ModelPickerPopup::picked, this, [this](const QString& key) {
        setShowModelPicker(false);
        // selectedKey_ is not changed here; re-picking the current entry only closes the list.
        if (key.toStdString() != selectedKey_) emit modelPicked(key);
    });

    // Status: downloading, downloaded, or the offer to download.
    auto* dl = new QVBoxLayout;
    dl->setContentsMargins(0, 0, 0, 0);
    dl->setSpacing(4);
    progress_ = new QProgressBar;
    // A range of 1000 gives the 0…1 fraction steps of a tenth of a percent; showStatus scales by
    // 1000, so 0.4567 becomes 456.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    dl->addWidget(progress_);
    statusText_ = text(QString(), TextStyle::caption);
    setSecondary(statusText_);
    dl->addWidget(statusText_);
    downloading_ = wrap(dl);
    col->addWidget(downloading_);

    auto* done = hrow(4);
    done->addWidget(symbol("checkmark.circle.fill", TextStyle::caption, green()));
    done->addWidget(text(tr("Downloaded"), TextStyle::caption, green()));
    done->addStretch();
    downloaded_ = wrap(done);
    col->addWidget(downloaded_);

    auto* offer = new QVBoxLayout;
    offer->setContentsMargins(0, 0, 0, 0);
    offer->setSpacing(6);
    failure_ = text(QString(), TextStyle::caption, red());
    failure_->setWordWrap(true);
    offer->addWidget(failure_);
    failureDetail_ = text(QString(), TextStyle::caption);
    setSecondary(failureDetail_);
    failureDetail_->setWordWrap(true);
    // Plain text keeps the engine's description from being read as markup. Being selectable lets
    // it be copied.
    failureDetail_->setTextFormat(Qt::PlainText);
    failureDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failureDetail_->hide();
    offer->addWidget(failureDetail_);
    download_ = new QPushButton(symbolIcon("arrow.down.circle"), tr("Download"));
    // fetchAgain_ is read at click time, so the button follows the last status that showStatus was
    // given.
    connect(download_, &QPushButton::clicked, this, [this] { app_.downloadModel(selectedKey_, fetchAgain_); });
    auto* buttonRow = hrow();
    buttonRow->addWidget(download_);
    buttonRow->addStretch();
    offer->addLayout(buttonRow);
    offer_ = wrap(offer);
    col->addWidget(offer_);
    return card;
}

Card* SpeechModelStep::buildSmartRewriteCard() {
    QVBoxLayout* col;
    Card* card = stepCard(col);
    auto* titleRow = hrow();
    titleRow->addWidget(cardTitle("sparkles", tr("Smart Rewrite")));
    titleRow->addStretch();
    smartSwitch_ = new ToggleSwitch(tr("Smart Rewrite"));
    connect(smartSwitch_, &ToggleSwitch::toggled, this, [this](bool on) { app_.setSmartEditEnabled(on); });
    titleRow->addWidget(smartSwitch_);
    col->addLayout(titleRow);
    col->addWidget(wrappedLine(tr("Clean up grammar, punctuation and filler words via Groq API")));

    auto* keyRow = hrow(6);
    keyBox_ = new ApiKeyField(app_);
    keyField_ = keyBox_->field();
    keyField_->setAccessibleName(tr("Groq API Key"));
    // The placeholder is the key prefix followed by "...".
    keyField_->setPlaceholderText(QString::fromUtf8(groqKeyPrefix) + "...");
    clearKey_ = keyBox_->clearButton();
    connect(keyBox_, &ApiKeyField::keyWritten, this, &SpeechModelStep::showKeyResult);
    keyRow->addWidget(keyBox_, 1);
    keyRow_ = wrap(keyRow);
    col->addWidget(keyRow_);

    keyFailure_ = text(QString(), TextStyle::caption, red());
    keyFailure_->setWordWrap(true);
    keyFailure_->hide();
    col->addWidget(keyFailure_);

    auto* hint = hrow(4);
    hint->addWidget(symbol("exclamationmark.triangle", TextStyle::caption, orange()), 0, Qt::AlignTop);
    keyHintText_ = text(QString(), TextStyle::caption, orange());
    keyHintText_->setWordWrap(true);
    hint->addWidget(keyHintText_, 1);
    keyHint_ = wrap(hint);
    col->addWidget(keyHint_);
    return card;
}

void SpeechModelStep::showKeyResult(const SecretResult& result, bool removing) {
    // A result that tests true means the store accepted the change, and any earlier failure line
    // goes away.
    if (result) {
        keyFailure_->hide();
        return;
    }
    keyFailure_->setText(ApiKeyField::failureText(result, removing));
    keyFailure_->show();
}

void SpeechModelStep::setSelectedModelKey(const std::string& key) {
    selectedKey_ = key;
    // Redraws at once, so the picker's check mark, the name and the status follow the new key.
    refresh();
}

void SpeechModelStep::refresh() {
    const bool cached = modelCached(app_, selectedKey_);
    pickerName_->setText(QString::fromStdString(modelDisplayName(app_, selectedKey_)));
    // Re-download is possible only for a model that is cached.
    redownload_->setEnabled(cached);
    // Called on every progress tick; the popup skips the rebuild when nothing it shows has
    // changed.
    picker_->setEntries(app_.modelOptions(), app_.modelLocalCache(), selectedKey_, app_.modelLoadFailures());
    showStatus(modelStepStatus(app_.downloadTask(selectedKey_), cached, app_.downloadError(),
                               modelLoadFailure(app_, selectedKey_)));
}

void SpeechModelStep::showStatus(const ModelStepStatus& status) {
    using Kind = ModelStepStatus::Kind;
    // Downloading and downloaded each have their own area. notDownloaded and failedToLoad share
    // the offer, and only failedToLoad also shows the detail label.
    downloading_->setVisible(status.kind == Kind::downloading);
    downloaded_->setVisible(status.kind == Kind::downloaded);
    offer_->setVisible(status.kind == Kind::notDownloaded || status.kind == Kind::failedToLoad);
    // Files that failed to load are fetched afresh: a plain download would find them in place.
    fetchAgain_ = status.kind == Kind::failedToLoad;
    failureDetail_->setVisible(fetchAgain_);
    if (status.kind == Kind::downloading) {
        progress_->setValue(static_cast<int>(status.progress * 1000.0));
        statusText_->setText(QString::fromStdString(status.text));
    } else if (status.kind == Kind::notDownloaded || fetchAgain_) {
        // An empty text hides the failure line, as for a model never downloaded and with no error.
        failure_->setText(QString::fromStdString(status.text));
        failure_->setVisible(!status.text.empty());
        failureDetail_->setText(QString::fromStdString(status.detail));
    }
}

void SpeechModelStep::refreshSmartRewrite() {
    const bool on = app_.smartEditEnabled();
    // The switch follows the controller, for changes that came from elsewhere too.
    smartSwitch_->setCheckedSilently(on);
    keyRow_->setVisible(on);
    // Switching off hides any failure line left from an earlier key change.
    if (!on) keyFailure_->hide();
    const bool empty = app_.groqAPIKey().empty();
    // A key stored but not read at start is not offered as missing: the hint says why it is not in.
    const QString unread = ApiKeyField::unreadKeyText(app_.groqAPIKeyReadStatus());
    // The hint text is the unread-key reason when there is one, and otherwise where to get a key.
    keyHintText_->setText(unread.isEmpty() ? tr("Get a free key at ") + QString::fromUtf8(groqKeyConsoleHost)
                                           : unread);
    // The hint shows only while Smart Rewrite is on and no key is held.
    keyHint_->setVisible(on && empty);
    keyBox_->showStored();
}

bool SpeechModelStep::showModelPicker() const { return picker_->isVisible(); }

void SpeechModelStep::setShowModelPicker(bool show) {
    if (!show) {
        picker_->hide();
        return;
    }
    // The entries are brought up to date before opening, because the list may have been built
    // against older state.
    picker_->setEntries(app_.modelOptions(), app_.modelLocalCache(), selectedKey_, app_.modelLoadFailures());
    // Before showing, so the popup opens with its focus there; again after, where it is already open.
    picker_->focusChosenRow();
    picker_->showBeside(pickerButton_);
    picker_->focusChosenRow();
}

} // namespace talvora::ui
