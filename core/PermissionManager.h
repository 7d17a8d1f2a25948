#pragma once
// The three things the application needs from the desktop, as statuses the windows show:
//   microphone       - the sound server answers and lists a microphone source;
//   accessibility    - the display has XTest (synthetic keys for pasting);
//   input monitoring - the display has XInput2 2.2 or later (raw key events for the hold key).
// Nothing here can be granted by asking: a request re-checks, and the setup window says what to do.

#include "base/Lifetime.h"
#include "core/PreferenceKeys.h"
#include "platform/SessionBackends.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvora {

class Clock;
class Timer;
class SerialExecutor;

enum class PermissionType { microphone, accessibility, inputMonitoring };
enum class PermissionStatus { granted, denied, notDetermined };

// "Microphone", "Accessibility", "Input Monitoring": the stored and logged names.
const char* permissionTypeRawValue(PermissionType t);
// What the windows call each access on this desktop: "Microphone", "Key Synthesis", "Key Monitoring".
const char* permissionTitle(PermissionType t);
// One line on what the access is here and what it is for (the setup window's cards); in a Wayland
// session the key accesses are served by the session's back ends, not by the X server's extensions.
const char* permissionDescription(PermissionType t, bool waylandSession = false);
// Exactly the three raw texts (case-sensitive); nothing for anything else.
std::optional<PermissionType> permissionTypeFromRaw(const std::string& raw);
// "granted", "denied", "notDetermined".
const char* permissionStatusName(PermissionStatus s);
// What the setup window and the Permissions tab tell the user to do for a missing permission.
const char* permissionHelpText(PermissionType t);
// What grants the permission on this desktop.
const char* permissionSourceText(PermissionType t, bool waylandSession = false);

// In a Wayland session the display that XWayland offers has XTest and XInput 2.2, yet it sees keys and
// takes synthetic ones only while an X11 program has the focus: there the hold key and the paste are
// served by the session's own back ends (the desktop portal, the compositor, the keyboard devices),
// or by none. The session's capabilities, one per line: which back end serves each, or why none does
// and what the user can do. For the start-up message and the windows.
std::string waylandSessionNotice(const SessionBackends& backends);
// Every capability of the session served whole: nothing in the notice asks anything of the user.
bool everyCapabilityServed(const SessionBackends& backends);
// The capability that stands behind a key access in a Wayland session (the hold key for key
// monitoring, the paste for key synthesis); none for the microphone, which works the same.
const CapabilityBackend* capabilityFor(const SessionBackends& backends, PermissionType t);

// The live checks, replaceable in tests. They may be called on a worker thread.
struct PermissionProbes {
    std::function<bool()> microphoneAvailable; // the sound server lists a microphone
    std::function<bool()> hasXTest;
    std::function<bool()> hasXInput22;
    // The desktop session is Wayland (asked once, when the manager is made; unset: not Wayland).
    std::function<bool()> waylandSession;
    // What serves each capability of a Wayland session; asked on the main thread after every check.
    std::function<SessionBackends()> sessionBackends;
    // Asks the session's desktop again for what it refused (main thread; unset: nothing to ask).
    std::function<void()> requestSessionAccess;
    // Hands over what to call (main thread) when the session's back ends change by themselves: a
    // desktop dialog answered, a portal session ended, a portal come late (unset: they never do).
    std::function<void(std::function<void()>)> watchSessionBackends;
    // The real checks: the process's sound-server connection and $DISPLAY.
    static PermissionProbes system();
};

// The two "already asked" flags, kept in the user's preferences.
class PermissionFlagStore {
public:
    virtual ~PermissionFlagStore() = default;
    virtual bool flag(const std::string& key) const = 0;
    virtual void setFlag(const std::string& key) = 0;
    // The application's standard preferences (PreferencesManager).
    static std::unique_ptr<PermissionFlagStore> standard();
};

class PermissionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(int microphoneStatus READ microphoneStatusValue NOTIFY microphoneStatusChanged)
    Q_PROPERTY(int accessibilityStatus READ accessibilityStatusValue NOTIFY accessibilityStatusChanged)
    Q_PROPERTY(int inputMonitoringStatus READ inputMonitoringStatusValue NOTIFY inputMonitoringStatusChanged)

public:
    static constexpr const char* microphoneRequestedDefaultsKey = prefName(PrefKey::microphonePermissionRequested);
    static constexpr const char* inputMonitoringRequestedDefaultsKey =
        prefName(PrefKey::inputMonitoringPermissionRequested);
    static constexpr double pollIntervalSeconds = 2.0;
    static constexpr double requestRecheckSeconds = 0.5;

    // The process-wide instance (made on first use, on the main thread).
    static PermissionManager& shared();

    PermissionManager(PermissionProbes probes, std::unique_ptr<PermissionFlagStore> flags, Clock* clock = nullptr,
                      QObject* parent = nullptr);
    ~PermissionManager() override;

    PermissionStatus microphoneStatus() const { return microphone_; }
    PermissionStatus accessibilityStatus() const { return accessibility_; }
    PermissionStatus inputMonitoringStatus() const { return inputMonitoring_; }
    PermissionStatus status(PermissionType t) const;
    int microphoneStatusValue() const { return static_cast<int>(microphone_); }
    int accessibilityStatusValue() const { return static_cast<int>(accessibility_); }
    int inputMonitoringStatusValue() const { return static_cast<int>(inputMonitoring_); }

    // Reads the three states again. The checks (each may wait seconds on the sound server or the
    // display) run on a worker thread; the statuses then change on the main thread and `done`, when
    // given, runs there after them. A refresh asked for while a check runs is folded into one more
    // check after it, whose results its `done` then sees.
    void refreshAllPermissions(std::function<void()> done = {});
    // The microphone check itself, on the calling thread (it may wait on the sound server).
    PermissionStatus checkMicrophonePermission() const;
    bool allPermissionsGranted() const;
    // A Wayland session: the key accesses are granted while a back end of the session serves the
    // capability behind them (capabilityFor), whatever XWayland's display offers.
    bool waylandSession() const { return waylandSession_; }
    const SessionBackends& sessionBackends() const { return backends_; }
    // Which back end serves the access in this Wayland session (shown in place of "Granted"); empty
    // on X11, for the microphone and while none serves.
    std::string servedBy(PermissionType t) const;
    // Why none serves it in this Wayland session and what the user can do (beside a back end that
    // serves part of it, what the rest needs); empty when one serves it all.
    std::string whyNotServed(PermissionType t) const;
    // A back end serves it, but only part of it (whyNotServed says what the rest needs).
    bool servedInPart(PermissionType t) const { return !servedBy(t).empty() && !whyNotServed(t).empty(); }
    bool hasRequestedMicrophone() const;

    // Checks again (in the background) and then asks for what is still missing, as far as this
    // desktop can be asked; `done` runs on the main thread once the statuses of that check are out.
    void requestPermission(PermissionType t, std::function<void()> done = {});
    void requestMicrophonePermission();
    void requestAccessibilityPermission();
    void requestInputMonitoringPermission();
    // There is no settings page to open here: logs the hint the setup window shows.
    void openSystemSettings(PermissionType t);

    void startMonitoringPermissions();
    void stopMonitoringPermissions();
    // Polling on behalf of a window: the statuses are polled while at least one watcher is in, so
    // one window closing never stops the polling another still shows. Adding a watcher twice counts
    // once.
    void startMonitoringPermissions(const void* watcher);
    void stopMonitoringPermissions(const void* watcher);
    bool isMonitoring() const { return permissionMonitorTimer_ != nullptr; }

signals:
    // Per status, only when it changes.
    void microphoneStatusChanged();
    void accessibilityStatusChanged();
    void inputMonitoringStatusChanged();
    // After every refresh, changed or not.
    void permissionsRefreshed();

private:
    struct ProbeResult {
        bool microphone = false;
        bool xtest = false;
        bool xinput22 = false;
    };
    ProbeResult probe() const;
    void apply(const ProbeResult& r);
    void set(PermissionStatus& field, PermissionStatus value, void (PermissionManager::*changed)());
    void refreshLater();
    void startCheck();
    void recordMicrophoneRequest();
    void reportMicrophoneRequest();

    PermissionProbes probes_;
    std::unique_ptr<PermissionFlagStore> flags_;
    Clock& clock_;
    bool waylandSession_ = false;
    SessionBackends backends_;
    PermissionStatus accessibility_ = PermissionStatus::notDetermined;
    PermissionStatus inputMonitoring_ = PermissionStatus::notDetermined;
    PermissionStatus microphone_ = PermissionStatus::notDetermined;
    std::unique_ptr<Timer> permissionMonitorTimer_;
    std::set<const void*> monitorWatchers_;
    std::unique_ptr<Timer> pendingRefresh_;
    bool probing_ = false;                                // a check runs (main thread)
    bool probeAgain_ = false;                             // and another was asked for meanwhile
    std::vector<std::function<void()>> nextCheckWaiters_; // for the next check to start
    Lifetime lifetime_;
    std::unique_ptr<SerialExecutor> probeQueue_; // last: stopped first
};

} // namespace talvora
