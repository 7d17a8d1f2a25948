/*
 * Builds the speech tab's input and background-listen sections and keeps each control in step with
 * AppState. Each menu button fills its menu through a callback that reads AppState when it runs,
 * and each action, stepper change or picker choice calls one AppState setter. refresh pulls every
 * value back into the controls. It runs at construction, after the stepper's own changes and
 * edits, after a hold-key toggle, and on every stateChanged signal. Showing a value blocks the
 * control's signals so refresh never writes it back, and it skips any control userIsEditing
 * reports busy.
 */
#include "ui/settings/SpeechSettingsTab.h"

#include "app/AppState.h"
#include "ui/settings/FormMenuButton.h"
#include "ui/settings/SettingsForm.h"
#include "ui/settings/SettingsRules.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

// The chosen entry is marked by a checkmark icon rather than a check state; setIconVisibleInMenu
// keeps that icon shown even where the application hides menu icons.
QAction* addChoice(QMenu& menu, const QString& title, bool chosen) {
    QAction* action = chosen ? menu.addAction(ui::symbolIcon("checkmark"), title) : menu.addAction(title);
    action->setIconVisibleInMenu(chosen);
    return action;
}

// Items are added one per choice in the choices' order, so a combo index is also an index into
// choices; the activated handlers below rely on this.
QComboBox* timeoutPicker(const std::vector<TimeoutChoice>& choices, QWidget* parent) {
    auto* picker = new QComboBox(parent);
    for (const auto& c : choices) picker->addItem(c.label);
    return picker;
}

// Does nothing while the user is choosing or when the index already matches; otherwise the blocker
// stops currentIndexChanged listeners from treating the displayed value as a new choice.
void showTimeout(QComboBox* picker, const std::vector<TimeoutChoice>& choices, double stored) {
    const int index = timeoutChoiceIndex(choices, stored);
    if (userIsEditing(picker) || picker->currentIndex() == index) return;
    QSignalBlocker block(picker);
    picker->setCurrentIndex(index);
}

} // namespace

SpeechSettingsTab::SpeechSettingsTab(AppState& appState, QWidget* parent) : QWidget(parent), appState_(appState) {
    auto* column = new QVBoxLayout(this);

    auto* input = new SettingsSection(QStringLiteral("Input"), this);
    // The callback reads AppState each time it fills the menu, so the checks match the keys stored
    // at that moment.
    holdKeys_ = new FormMenuButton(
        [this](QMenu& menu) {
            // The snapshot is only used for the initial checks; each toggle re-reads holdKeys, so
            // two toggles made in the same open menu both take effect.
            const HoldKeySet keys = appState_.holdKeys();
            for (HoldKey key : allHoldKeys) {
                QAction* a = menu.addAction(QString::fromStdString(displayName(key)));
                a->setCheckable(true);
                a->setChecked(keys.count(key) != 0);
                // A key this desktop cannot watch is offered only for removal.
                a->setEnabled(isObservable(key) || a->isChecked());
                // Connected after setChecked, so setting the initial state never triggers a write.
                connect(a, &QAction::toggled, this, [this, key](bool on) {
                    appState_.setHoldKeys(toggledHoldKeys(appState_.holdKeys(), key, on));
                    // Called directly so the button text and layout note follow the new key set at
                    // once.
                    refresh();
                });
            }
        },
        input);
    language_ = new FormMenuButton(
        [this](QMenu& menu) {
            for (ASRLanguage language : allASRLanguages) {
                QAction* a = addChoice(menu, languageName(language), language == appState_.preferredLanguage());
                connect(a, &QAction::triggered, this, [this, language] { appState_.setLanguage(language); });
            }
        },
        input);
    microphone_ = new FormMenuButton(
        [this](QMenu& menu) {
            const std::string chosen = appState_.selectedAudioDeviceUID();
            // An empty UID stands for Auto, so Auto is checked exactly when no device is selected.
            QAction* automatic = addChoice(menu, QStringLiteral("Auto"), chosen.empty());
            connect(automatic, &QAction::triggered, this, [this] { appState_.setAudioDevice(std::string()); });
            menu.addSeparator();
            for (const AudioDevice& device : appState_.availableAudioDevices()) {
                QAction* a =
                    addChoice(menu, QString::fromStdString(device.name), device.uid == chosen && !chosen.empty());
                // Copied so the lambda holds its own UID, independent of the lifetime of the
                // device list.
                const std::string uid = device.uid;
                connect(a, &QAction::triggered, this, [this, uid] { appState_.setAudioDevice(uid); });
            }
        },
        input);
    preroll_ = new QDoubleSpinBox(input);
    preroll_->setRange(prerollMinimum, prerollMaximum);
    preroll_->setSingleStep(prerollStep);
    preroll_->setDecimals(1);
    // With keyboard tracking off, valueChanged fires when typing ends or an arrow steps, not on
    // every keystroke, so partial numbers are never stored.
    preroll_->setKeyboardTracking(false);
    preroll_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    preroll_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); // a stepper, not a text field
    // Its text is set by refresh from the stored seconds, not from the stepper.
    prerollLabel_ = new QLabel(input);
    input->form().addRow(QStringLiteral("Hold Keys"), holdKeys_);
    holdKeyNote_ = new QLabel(input);
    holdKeyNote_->setWordWrap(true);
    // An unlabelled row; refresh hides the note whenever the layout note is empty.
    input->form().addRow(QString(), holdKeyNote_);
    input->form().addRow(QStringLiteral("Language"), language_);
    input->form().addRow(QStringLiteral("Microphone"), microphone_);
    input->form().addRow(prerollLabel_, preroll_);
    column->addWidget(input);

    auto* background = new SettingsSection(QStringLiteral("Background Listen"), this);
    background_ = background;
    paused_ = new QWidget(background);
    auto* pausedRow = new QHBoxLayout(paused_);
    pausedRow->setContentsMargins(0, 2, 0, 2);
    pausedRow->setSpacing(8);
    auto* pauseIcon = new QLabel(paused_);
    pauseIcon->setPixmap(ui::symbolPixmap("pause.circle.fill", 16, ui::orange()));
    pausedRow->addWidget(pauseIcon);
    pausedRow->addWidget(calloutNote(QStringLiteral("Paused by power policy"), paused_), 1);
    acPicker_ = timeoutPicker(acTimeoutChoices(), background);
    batteryPicker_ = timeoutPicker(batteryTimeoutChoices(), background);
    background->form().addRow(paused_);
    background->form().addRow(QStringLiteral("On AC"), acPicker_);
    background->form().addRow(QStringLiteral("On Battery"), batteryPicker_);
    column->addWidget(background);
    column->addStretch(1);

    // Each committed value is stored and refresh redraws the label; refresh leaves the stepper
    // alone while the user is still editing it.
    connect(preroll_, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        appState_.setHoldPrerollSeconds(v);
        refresh();
    });
    // Left alone while the user typed in it, the stepper shows the stored value once the edit ends.
    connect(preroll_, &QAbstractSpinBox::editingFinished, this, &SpeechSettingsTab::refresh);
    // Activated fires only on a user choice; a negative index is ignored, and any other index is
    // valid because items match choices one to one.
    connect(acPicker_, &QComboBox::activated, this, [this](int i) {
        if (i >= 0) appState_.setACTimeoutMinutes(acTimeoutChoices()[size_t(i)].minutes);
    });
    connect(batteryPicker_, &QComboBox::activated, this, [this](int i) {
        if (i >= 0) appState_.setBatteryTimeoutMinutes(batteryTimeoutChoices()[size_t(i)].minutes);
    });
    // Any AppState change re-syncs every control, including changes made from other windows.
    connect(&appState_, &AppState::stateChanged, this, &SpeechSettingsTab::refresh);
    refresh();
}

// Each time the tab is shown, the device list is re-scanned so the microphone menu lists the
// current devices.
void SpeechSettingsTab::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    appState_.refreshAudioDevices();
}

void SpeechSettingsTab::refresh() {
    holdKeys_->setValueText(QString::fromStdString(appState_.holdKeysDisplayText()));
    const std::string note = appState_.holdKeyLayoutNote();
    holdKeyNote_->setText(QString::fromStdString(note));
    holdKeyNote_->setVisible(!note.empty());
    language_->setValueText(languageName(appState_.preferredLanguage()));
    microphone_->setValueText(QString::fromStdString(appState_.currentAudioDevice()));
    // An exact comparison avoids a redundant set; the blocker stops valueChanged from storing the
    // same value again and re-entering refresh.
    if (!userIsEditing(preroll_) && preroll_->value() != appState_.holdPrerollSeconds()) {
        QSignalBlocker block(preroll_);
        preroll_->setValue(appState_.holdPrerollSeconds());
    }
    // Taken from the stored value, so the label shows what is saved even while the stepper holds
    // an uncommitted edit.
    prerollLabel_->setText(settings::prerollLabel(appState_.holdPrerollSeconds()));
    // The whole background section is shown only while AppState reports enabled.
    background_->setVisible(appState_.enabled());
    paused_->setVisible(appState_.backgroundSuspended());
    showTimeout(acPicker_, acTimeoutChoices(), appState_.acTimeoutMinutes());
    showTimeout(batteryPicker_, batteryTimeoutChoices(), appState_.batteryTimeoutMinutes());
}

} // namespace talvora::settings
