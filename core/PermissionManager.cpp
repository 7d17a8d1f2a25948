/*
 * Turns the three accesses into names, card texts and statuses, and keeps the statuses current on
 * the main thread. The constructor probes once on its own thread. After that, each refresh runs
 * the probes on a serial worker and hands the result back through lifetime_ to apply() on the main
 * thread, which emits a signal only for a status that changed. In a Wayland session, the session's
 * back ends, read in apply(), decide the two key accesses in place of XTest and XInput 2.2. Two
 * "already asked" flags in the preferences, together with a paste or hold-key timer, decide what a
 * request does next.
 */
#include "core/PermissionManager.h"
#include "core/MissingServiceNotice.h"

#include "base/Clock.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "core/PreferencesManager.h"
#include "platform/Platform.h"

#include <QPointer>

namespace talvora {

const char* permissionTypeRawValue(PermissionType t) {
    switch (t) {
    case PermissionType::microphone: return "Microphone";
    case PermissionType::accessibility: return "Accessibility";
    case PermissionType::inputMonitoring: return "Input Monitoring";
    }
    // Reached only for a value outside the three enumerators, which permissionTypeFromRaw then
    // matches with nothing.
    return "";
}

const char* permissionTitle(PermissionType t) {
    switch (t) {
    case PermissionType::microphone: return "Microphone";
    case PermissionType::accessibility: return "Key Synthesis";
    case PermissionType::inputMonitoring: return "Key Monitoring";
    }
    return "";
}

const char* permissionDescription(PermissionType t, bool waylandSession) {
    if (waylandSession && t == PermissionType::accessibility)
        return "Typing the paste chord into the window in front, through this session's back end";
    if (waylandSession && t == PermissionType::inputMonitoring)
        return "Seeing the hold key held and released, through this session's back end";
    switch (t) {
    case PermissionType::microphone: return "The sound server's microphone (PulseAudio or PipeWire), to record";
    case PermissionType::accessibility: return "XTest key synthesis, to paste with Ctrl+V";
    case PermissionType::inputMonitoring: return "XInput 2.2 key monitoring, to see the hold key";
    }
    return "";
}

std::optional<PermissionType> permissionTypeFromRaw(const std::string& raw) {
    // Matches exactly the texts permissionTypeRawValue gives, so "Input Monitoring" gives
    // inputMonitoring while "input monitoring" gives nothing.
    for (auto t : {PermissionType::microphone, PermissionType::accessibility, PermissionType::inputMonitoring})
        if (raw == permissionTypeRawValue(t)) return t;
    return std::nullopt;
}

const char* permissionStatusName(PermissionStatus s) {
    switch (s) {
    case PermissionStatus::granted: return "granted";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::notDetermined: return "notDetermined";
    }
    return "notDetermined";
}

const char* permissionHelpText(PermissionType t) {
    switch (t) {
    case PermissionType::microphone:
        return "No microphone found. Make sure PulseAudio or PipeWire is running and a microphone is connected, "
               "then check again.";
    case PermissionType::accessibility:
        return "Pasting needs XTest key synthesis, which this display does not offer. Log in to an X11 (Xorg) "
               "session and start Talvora there.";
    case PermissionType::inputMonitoring:
        return "Seeing the hold key needs XInput 2.2 key monitoring, which this display does not offer. Log in to "
               "an X11 (Xorg) session and start Talvora there.";
    }
    return "";
}

const char* permissionSourceText(PermissionType t, bool waylandSession) {
    if (waylandSession && t == PermissionType::accessibility)
        return "Granted while this Wayland session offers a way to type the paste chord: the compositor's virtual "
               "keyboard or the desktop's remote control.";
    if (waylandSession && t == PermissionType::inputMonitoring)
        return "Granted while this Wayland session tells Talvora of the hold key: the desktop's shortcut, a "
               "compositor binding or the keyboard devices.";
    switch (t) {
    case PermissionType::microphone:
        return "Granted while the sound server (PulseAudio or PipeWire) lists a microphone.";
    case PermissionType::accessibility: return "Granted while the X server offers XTest, which pasting uses.";
    case PermissionType::inputMonitoring:
        return "Granted while the X server offers XInput 2.2 or later, which watching the hold key uses.";
    }
    return "";
}

const CapabilityBackend* capabilityFor(const SessionBackends& backends, PermissionType t) {
    switch (t) {
    case PermissionType::microphone: return nullptr;
    case PermissionType::accessibility: return &backends.paste;
    case PermissionType::inputMonitoring: return &backends.holdKey;
    }
    return nullptr;
}

// Builds one line per capability after the heading. With backend "portal" and no reason, the line
// reads "Paste: portal". When nothing serves it and no reason is given, the line reads "Paste:
// none. Nothing in this session serves it."
std::string waylandSessionNotice(const SessionBackends& backends) {
    const std::pair<const char*, const CapabilityBackend*> rows[] = {
        {"Hold key", &backends.holdKey},         {"Paste", &backends.paste},
        {"Clipboard", &backends.clipboard},      {"Preview bubble", &backends.overlay},
        {"Front window", &backends.frontWindow},
    };
    std::string text = "This is a Wayland session.";
    for (const auto& [name, cap] : rows) {
        text += std::string("\n") + name + ": ";
        // A served capability that still carries a reason is served in part, so the reason follows
        // the back end's name.
        if (cap->served())
            text += cap->backend + (cap->whyNone.empty() ? std::string() : ". " + cap->whyNone);
        else
            text +=
                "none. " + (cap->whyNone.empty() ? std::string("Nothing in this session serves it.") : cap->whyNone);
    }
    return text;
}

bool everyCapabilityServed(const SessionBackends& backends) {
    // A capability served only in part, with a non-empty whyNone, counts as not served, matching
    // the notice that still asks something of the user.
    for (const CapabilityBackend* cap :
         {&backends.holdKey, &backends.paste, &backends.clipboard, &backends.overlay, &backends.frontWindow})
        if (!cap->served() || !cap->whyNone.empty()) return false;
    return true;
}

PermissionProbes PermissionProbes::system() {
    PermissionProbes p;
    // An empty optional from listSources means no sound server answered, which is what the notice
    // hears. Monitor sources and sources with no channels do not count as a microphone.
    p.microphoneAvailable = [] {
        auto sources = platform().audioInput().listSources();
        MissingServiceNotice::soundServer().answered(sources.has_value());
        if (!sources) return false;
        for (const auto& s : *sources)
            if (!s.isMonitor && s.channels > 0) return true;
        return false;
    };
    // Each call asks the platform again, so a check sees the display as it is at that moment.
    p.hasXTest = [] { return platform().displayCapabilities().hasXTest; };
    p.hasXInput22 = [] { return platform().displayCapabilities().hasXInput22; };
    p.waylandSession = [] { return platform().displayCapabilities().waylandSession; };
    p.sessionBackends = [] { return platform().sessionBackends(); };
    p.requestSessionAccess = [] { platform().requestSessionAccess(); };
    p.watchSessionBackends = [](std::function<void()> changed) { platform().watchSessionBackends(std::move(changed)); };
    return p;
}

namespace {

// A key never saved reads as false, and setFlag only ever writes true, so nothing here clears a
// flag once it is set.
class PreferencesFlagStore : public PermissionFlagStore {
public:
    bool flag(const std::string& key) const override { return prefs_.boolean(key).value_or(false); }
    void setFlag(const std::string& key) override { prefs_.save(key, true); }

private:
    PreferencesManager prefs_;
};

} // namespace

std::unique_ptr<PermissionFlagStore> PermissionFlagStore::standard() {
    return std::make_unique<PreferencesFlagStore>();
}

PermissionManager& PermissionManager::shared() {
    // Made with new and never deleted, so its destructor does not run at process exit.
    static PermissionManager* instance =
        new PermissionManager(PermissionProbes::system(), PermissionFlagStore::standard());
    return *instance;
}

PermissionManager::PermissionManager(PermissionProbes probes, std::unique_ptr<PermissionFlagStore> flags, Clock* clock,
                                     QObject* parent)
    : QObject(parent), probes_(std::move(probes)), flags_(std::move(flags)), clock_(clock ? *clock : Clock::system()),
      probeQueue_(std::make_unique<SerialExecutor>("permission-checks")) {
    // An unset probe reads as not Wayland, and this value is fixed for the manager's whole life.
    waylandSession_ = probes_.waylandSession && probes_.waylandSession();
    // Runs on the constructing thread and may wait on the sound server or the display, so the
    // first statuses exist before the constructor returns.
    apply(probe()); // the first statuses, before any window is made
    if (waylandSession_ && probes_.watchSessionBackends)
        probes_.watchSessionBackends([self = QPointer<PermissionManager>(this)] {
            if (self) self->refreshAllPermissions();
        });
    logInfo(std::string("PermissionManager initialized. mic=") + permissionStatusName(microphone_) +
            " acc=" + permissionStatusName(accessibility_) + " input=" + permissionStatusName(inputMonitoring_));
}

PermissionManager::~PermissionManager() {
    probeQueue_.reset(); // a check in progress ends before the probes go
}

PermissionStatus PermissionManager::status(PermissionType t) const {
    switch (t) {
    case PermissionType::microphone: return microphone_;
    case PermissionType::accessibility: return accessibility_;
    case PermissionType::inputMonitoring: return inputMonitoring_;
    }
    return PermissionStatus::notDetermined;
}

// Emits through the given signal pointer only on a real change, so a refresh that finds the same
// state stays silent apart from permissionsRefreshed.
void PermissionManager::set(PermissionStatus& field, PermissionStatus value, void (PermissionManager::*changed)()) {
    if (field == value) return;
    field = value;
    emit(this->*changed)();
}

// An unset probe reads as denied, never notDetermined.
PermissionStatus PermissionManager::checkMicrophonePermission() const {
    return probes_.microphoneAvailable && probes_.microphoneAvailable() ? PermissionStatus::granted
                                                                        : PermissionStatus::denied;
}

// An unset probe reads as false. This runs on the worker in startCheck, but on the constructing
// thread when the constructor calls it.
PermissionManager::ProbeResult PermissionManager::probe() const {
    ProbeResult r;
    r.microphone = probes_.microphoneAvailable && probes_.microphoneAvailable();
    r.xtest = probes_.hasXTest && probes_.hasXTest();
    r.xinput22 = probes_.hasXInput22 && probes_.hasXInput22();
    return r;
}

// The waiter always joins the next check to start, never the one already running. For example,
// three refreshes asked during check 1 set probeAgain_ once and all wait for check 2, which sees
// results newer than their request.
void PermissionManager::refreshAllPermissions(std::function<void()> done) {
    if (done) nextCheckWaiters_.push_back(std::move(done));
    if (probing_) {
        probeAgain_ = true;
        return;
    }
    startCheck();
}

void PermissionManager::startCheck() {
    probing_ = true;
    // A moved-from vector is not guaranteed to be empty, so clear() makes sure the next check's
    // waiters start from nothing.
    auto waiters = std::move(nextCheckWaiters_);
    nextCheckWaiters_.clear();
    // The probes run on the serial worker. Only the plain ProbeResult goes back to the main
    // thread, where every member is read and written.
    probeQueue_->post([this, waiters = std::move(waiters)] {
        const ProbeResult result = probe();
        lifetime_.postToMain([this, result, waiters] {
            probing_ = false;
            apply(result);
            // One more check covers every refresh asked while this one ran, and its waiters
            // already sit in nextCheckWaiters_ for startCheck to take.
            if (probeAgain_) {
                probeAgain_ = false;
                startCheck();
            }
            // After the next check is under way, so a waiter that asks again joins the one after it.
            for (const auto& w : waiters) w();
        });
    });
}

// Input monitoring has three states. With a hold key, it is granted. Without one, it is
// notDetermined until requestInputMonitoringPermission sets the flag, and denied at every check
// after that.
void PermissionManager::apply(const ProbeResult& r) {
    bool paste = r.xtest, holdKey = r.xinput22;
    if (waylandSession_) {
        // XWayland's XTest and XInput 2.2 reach X11 programs only: what counts is the session's own.
        backends_ = probes_.sessionBackends ? probes_.sessionBackends() : SessionBackends{};
        backends_.waylandSession = true;
        paste = backends_.paste.served();
        holdKey = backends_.holdKey.served();
    }
    set(microphone_, r.microphone ? PermissionStatus::granted : PermissionStatus::denied,
        &PermissionManager::microphoneStatusChanged);
    set(accessibility_, paste ? PermissionStatus::granted : PermissionStatus::denied,
        &PermissionManager::accessibilityStatusChanged);
    PermissionStatus input;
    if (holdKey)
        input = PermissionStatus::granted;
    else
        input = flags_->flag(inputMonitoringRequestedDefaultsKey) ? PermissionStatus::denied
                                                                  : PermissionStatus::notDetermined;
    set(inputMonitoring_, input, &PermissionManager::inputMonitoringStatusChanged);
    // Emitted also from the constructor, before anything can be connected to this object.
    emit permissionsRefreshed();
}

// notDetermined counts as not granted, so a key monitor that was never asked for keeps this false.
bool PermissionManager::allPermissionsGranted() const {
    return accessibility_ == PermissionStatus::granted && inputMonitoring_ == PermissionStatus::granted &&
           microphone_ == PermissionStatus::granted;
}

std::string PermissionManager::servedBy(PermissionType t) const {
    // On X11, and for the microphone, there is no capability, so the result is empty.
    const CapabilityBackend* cap = waylandSession_ ? capabilityFor(backends_, t) : nullptr;
    return cap ? cap->backend : std::string();
}

std::string PermissionManager::whyNotServed(PermissionType t) const {
    const CapabilityBackend* cap = waylandSession_ ? capabilityFor(backends_, t) : nullptr;
    // Empty when there is no capability, or when one serves it with no reason given. A served
    // capability that has a reason returns that reason, and one not served with no reason returns
    // the X11 advice.
    if (!cap || (cap->served() && cap->whyNone.empty())) return {};
    return cap->whyNone.empty() ? std::string("Nothing in this Wayland session serves it. Log in to an X11 (Xorg) "
                                              "session.")
                                : cap->whyNone;
}

bool PermissionManager::hasRequestedMicrophone() const { return flags_->flag(microphoneRequestedDefaultsKey); }

// Acts only after a fresh check, so the decisions below use current statuses. For input
// monitoring, the first request sets the flag and checks again after requestRecheckSeconds, and
// later ones only log the help text.
void PermissionManager::requestPermission(PermissionType t, std::function<void()> done) {
    logInfo(std::string("requestPermission called: ") + permissionTypeRawValue(t));
    refreshAllPermissions([this, t, done = std::move(done)] {
        // In a Wayland session the desktop's own dialogs grant the key accesses: asked again here.
        if (waylandSession_ && t != PermissionType::microphone && status(t) != PermissionStatus::granted &&
            probes_.requestSessionAccess)
            probes_.requestSessionAccess();
        switch (t) {
        case PermissionType::microphone:
            if (microphone_ != PermissionStatus::granted) {
                recordMicrophoneRequest();
                reportMicrophoneRequest();
            }
            break;
        case PermissionType::accessibility:
            if (accessibility_ != PermissionStatus::granted) requestAccessibilityPermission();
            break;
        case PermissionType::inputMonitoring:
            if (inputMonitoring_ != PermissionStatus::granted) {
                if (flags_->flag(inputMonitoringRequestedDefaultsKey))
                    openSystemSettings(PermissionType::inputMonitoring);
                else
                    requestInputMonitoringPermission();
            }
            break;
        }
        if (done) done();
    });
}

void PermissionManager::refreshLater() {
    // Keeps only the latest one-shot timer; 0.5 s after a request the statuses are read again.
    pendingRefresh_ = clock_.singleShot(requestRecheckSeconds, [this] { refreshAllPermissions(); });
}

void PermissionManager::requestAccessibilityPermission() {
    logInfo("Requesting accessibility permission");
    refreshLater();
}

void PermissionManager::requestInputMonitoringPermission() {
    logInfo("Requesting input monitoring permission");
    // From now on a missing hold key reads as denied, not notDetermined.
    flags_->setFlag(inputMonitoringRequestedDefaultsKey);
    refreshLater();
}

void PermissionManager::recordMicrophoneRequest() {
    // Read before it is set, so the log can tell a first request from a repeated one.
    const bool hadRequested = flags_->flag(microphoneRequestedDefaultsKey);
    flags_->setFlag(microphoneRequestedDefaultsKey);
    logInfo(std::string("Requesting microphone permission (hadRequestedBefore=") + (hadRequested ? "true" : "false") +
            ")");
}

void PermissionManager::reportMicrophoneRequest() {
    const PermissionStatus status = microphone_;
    logInfo(std::string("Microphone permission callback source=SoundServer granted=") +
            (status == PermissionStatus::granted ? "true" : "false") + " status=" + permissionStatusName(status));
    if (status == PermissionStatus::granted) {
        logInfo("Microphone permission granted");
    } else {
        logWarn("Microphone permission denied: no microphone source on the sound server");
        // openSystemSettings only logs the help text; nothing is opened.
        openSystemSettings(PermissionType::microphone);
    }
}

// Unlike requestPermission, this records the request even when the microphone is already granted,
// and always reports after the check.
void PermissionManager::requestMicrophonePermission() {
    recordMicrophoneRequest();
    // Asking grants nothing here: check again and say what was found.
    refreshAllPermissions([this] { reportMicrophoneRequest(); });
}

void PermissionManager::openSystemSettings(PermissionType t) {
    logInfo(std::string("Opening System Settings for permission: ") + permissionTypeRawValue(t) + " (" +
            permissionHelpText(t) + ")");
}

void PermissionManager::startMonitoringPermissions() {
    // Dropped first, so calling this again while polling leaves exactly one timer, repeating every
    // pollIntervalSeconds.
    permissionMonitorTimer_.reset();
    permissionMonitorTimer_ = clock_.repeating(pollIntervalSeconds, [this] { refreshAllPermissions(); });
}

void PermissionManager::stopMonitoringPermissions() { permissionMonitorTimer_.reset(); }

void PermissionManager::startMonitoringPermissions(const void* watcher) {
    // The set ignores a duplicate, and a timer already running, even one started without a
    // watcher, is kept as it is.
    monitorWatchers_.insert(watcher);
    if (!permissionMonitorTimer_) startMonitoringPermissions();
}

void PermissionManager::stopMonitoringPermissions(const void* watcher) {
    // Stops only when the last known watcher leaves; erasing a watcher that was never added
    // changes nothing. The overload without a watcher stops polling whatever watchers remain.
    if (monitorWatchers_.erase(watcher) && monitorWatchers_.empty()) stopMonitoringPermissions();
}

} // namespace talvora
