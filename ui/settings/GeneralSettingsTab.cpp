/*
 * Builds the General tab and keeps it in step with the controller and the permissions. Each switch
 * writes its new value into AppState and then calls refresh, which rereads every value. refresh
 * also runs once at construction and again whenever AppState reports a state change or the
 * permissions are refreshed. So the switches, the lock line and the Wayland hold-key line are
 * redrawn from the same sources each time. The switches are set through setCheckedSilently rather
 * than setChecked.
 */
#include "ui/settings/GeneralSettingsTab.h"

#include "app/AppState.h"
#include "core/PermissionManager.h"
#include "core/RuntimeResources.h"
#include "ui/settings/SettingsForm.h"
#include "ui/widgets/LockRule.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QFormLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include <cmath>

namespace talvora::settings {

namespace {
// " A hold whose release never arrives ends by itself after 3 minutes."
QString longestHoldText(double seconds) {
    // Rounds to whole seconds, then reads whole minutes as minutes and anything else as seconds.
    // For example, 180.2 becomes 180, giving "3 minutes"; 60 gives "1 minute"; 90 gives "90
    // seconds". The leading space lets the sentence be appended straight after the hold-key
    // sentence.
    const long whole = std::lround(seconds);
    const QString span = whole % 60 == 0 ? QStringLiteral("%1 minute%2").arg(whole / 60).arg(whole == 60 ? "" : "s")
                                         : QStringLiteral("%1 seconds").arg(whole);
    return QStringLiteral(" A hold whose release never arrives ends by itself after %1.").arg(span);
}
} // namespace

GeneralSettingsTab::GeneralSettingsTab(AppState& appState, PermissionManager& permissions, QWidget* parent)
    : QWidget(parent), appState_(appState), permissions_(permissions) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);

    // The illustration is optional. Without one, the tab starts with the Modes section and none of
    // the spacing around it.
    if (auto image = RuntimeResources::menuIllustration()) {
        auto* picture = new QLabel(this);
        picture->setObjectName(QStringLiteral("menuIllustration"));
        picture->setPixmap(
            QPixmap::fromImage(image->scaledToHeight(std::min(120, image->height()), Qt::SmoothTransformation)));
        picture->setAlignment(Qt::AlignCenter);
        column->addSpacing(12);
        column->addWidget(picture);
        column->addSpacing(4);
    }

    auto* modes = new SettingsSection(QStringLiteral("Modes"), this);
    holdToTalk_ = new ui::ToggleSwitch(QStringLiteral("Push to Talk"), ui::ToggleSwitch::Size::regular, modes);
    smartRewrite_ = new ui::ToggleSwitch(QStringLiteral("Smart Rewrite"), ui::ToggleSwitch::Size::regular, modes);
    background_ = new ui::ToggleSwitch(QStringLiteral("Background Listen"), ui::ToggleSwitch::Size::regular, modes);
    modes->form().addRow(QStringLiteral("Push to Talk"), holdToTalk_);
    modes->form().addRow(QStringLiteral("Smart Rewrite"), smartRewrite_);
    modes->form().addRow(QStringLiteral("Background Listen"), background_);
    modes->form().addRow(calloutNote(
        QStringLiteral("Transcribes ambient speech automatically (see Speech settings for options)"), modes));
    // Both notes start empty; refresh sets their text and visibility. The object names let them be
    // found by name.
    lockLabel_ = calloutNote(QString(), modes);
    lockLabel_->setObjectName(QStringLiteral("lockReason"));
    modes->form().addRow(lockLabel_);
    sessionHoldKey_ = calloutNote(QString(), modes);
    sessionHoldKey_->setObjectName(QStringLiteral("sessionHoldKey"));
    modes->form().addRow(sessionHoldKey_);
    column->addWidget(modes);
    column->addStretch(1);

    // Each toggle writes to AppState and then refreshes, so the switch ends up showing what
    // AppState holds after the write, not merely what was clicked.
    connect(holdToTalk_, &QAbstractButton::toggled, this, [this](bool on) {
        appState_.setHoldToTalkEnabled(on);
        refresh();
    });
    connect(smartRewrite_, &QAbstractButton::toggled, this, [this](bool on) {
        appState_.setSmartEditEnabled(on);
        refresh();
    });
    connect(background_, &QAbstractButton::toggled, this, [this](bool on) {
        appState_.setEnabled(on);
        refresh();
    });
    // Outside changes, such as another window changing the state or a permission being granted,
    // redraw the tab through the same refresh.
    connect(&appState_, &AppState::stateChanged, this, &GeneralSettingsTab::refresh);
    connect(&permissions_, &PermissionManager::permissionsRefreshed, this, &GeneralSettingsTab::refresh);
    // Fills the switches and notes for the first time. Until this runs, they show nothing from
    // AppState.
    refresh();
}

void GeneralSettingsTab::refresh() {
    const bool unlocked = ui::allPermissionsGranted(permissions_);
    // Values are read back from AppState, so a setter that refused or adjusted a value shows the
    // stored value.
    holdToTalk_->setCheckedSilently(appState_.holdToTalkEnabled());
    smartRewrite_->setCheckedSilently(appState_.smartEditEnabled());
    background_->setCheckedSilently(appState_.enabled());
    // Smart Rewrite stays enabled without permissions; only Push to Talk and Background Listen are
    // gated.
    holdToTalk_->setEnabled(unlocked);
    background_->setEnabled(unlocked);
    lockLabel_->setText(ui::lockReasonText(permissions_));
    lockLabel_->setVisible(!unlocked);
    // The desktop, not this window, chooses the key of a global shortcut: say which one it bound.
    const CapabilityBackend& holdKey = permissions_.sessionBackends().holdKey;
    // Visible only in a Wayland session, although the text below is set either way.
    sessionHoldKey_->setVisible(permissions_.waylandSession());
    sessionHoldKey_->setText(
        holdKey.served()
            ? QStringLiteral("Hold key in this Wayland session: ") + QString::fromStdString(holdKey.backend) + "."
            : QStringLiteral("No hold key in this Wayland session. ") +
                  QString::fromStdString(permissions_.whyNotServed(PermissionType::inputMonitoring)));
    // Where the desktop may never report a release, how long a hold lasts at most.
    const std::optional<BoundHoldKey> bound = appState_.boundHoldKey();
    // The limit is appended only when the desktop serves a hold key, a key is bound, and its
    // longest hold is positive. Otherwise the line ends with the served or not-served sentence.
    if (holdKey.served() && bound && bound->longestHoldSeconds > 0)
        sessionHoldKey_->setText(sessionHoldKey_->text() + longestHoldText(bound->longestHoldSeconds));
}

} // namespace talvora::settings
