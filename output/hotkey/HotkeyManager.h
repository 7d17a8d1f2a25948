#pragma once
// Watches every key of the session for the configured hold keys and tells its owner, on the main
// thread, when a hold begins, when it ends and when Esc goes down during a hold. It only listens.
// A 0.3 s heartbeat reads the real key state while a hold lasts, so a release that never arrived
// still ends the hold. Another key pressed with a hold key makes a chord (AltGr typing @ or €, a
// right-Alt shortcut): the hold ends there with onChordDuringHold instead of onHoldStop, and the
// hold keys still down start nothing until one of them is pressed afresh. A hold under way ends on
// the keys it began with: a new set of hold keys starts the holds that follow.

#include "base/Lifetime.h"
#include "output/hotkey/HoldKey.h"
#include "platform/KeyEventSource.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace talvora {

class Clock;
class Timer;

class HotkeyManager {
public:
    static constexpr double heartbeatInterval = 0.3;

    // On the session's X display.
    HotkeyManager();
    // On the given key source and clock (both outlive the monitor).
    HotkeyManager(KeyEventSource& source, Clock& clock);
    ~HotkeyManager();

    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Installs the key watch; true when it runs (also when it already ran). Without the ability to
    // watch the keyboard it asks again, calls onPermissionDenied and returns false, every time.
    bool start();
    // Removes the key watch (teardown).
    void stop();

    bool isRunning() const { return isRunning_; }
    bool isHeld() const { return isHeld_; }
    // The owner may set the held flag (at its setup); a hold it marks held is one of the current
    // hold keys.
    void setHeld(bool held) {
        isHeld_ = held;
        heldKeys_ = holdKeys_;
        chorded_ = false;
    }
    const std::set<HoldKey>& holdKeys() const { return holdKeys_; }
    // For the next hold; a hold under way still ends with the release of its own keys.
    void setHoldKeys(std::set<HoldKey> keys) { holdKeys_ = std::move(keys); }
    bool heartbeatRunning() const;
    // A hold key types characters on the keyboard's layout now: its key also shifts to the third
    // or fifth level (right Alt as AltGr, as on a German layout), or switches the group. Never for
    // a key the desktop bound: the desktop takes its presses, and our keymap does not name it.
    bool holdKeyTypesCharacters();
    // The key the desktop bound in place of the hold keys (see KeyEventSource::boundHoldKey).
    std::optional<BoundHoldKey> boundHoldKey() const;

    std::function<void()> onPermissionDenied;
    std::function<void()> onHoldStart;
    std::function<void()> onHoldStop;
    std::function<void()> onEscPressedDuringHold;
    std::function<void()> onChordDuringHold;

private:
    void handleKey(const RawKeyEvent& ev);
    std::set<unsigned> keycodesFor(HoldKey key);
    void startHeartbeat();
    void cancelHeartbeat();
    void heartbeatTick();
    void post(std::function<void()> HotkeyManager::*callback);

    std::unique_ptr<KeyEventSource> ownedSource_;
    KeyEventSource* source_;
    Clock& clock_;
    std::unique_ptr<Timer> heartbeatTimer_;
    bool isRunning_ = false;
    bool isHeld_ = false;
    bool chorded_ = false; // the last hold ended in a chord; its keys may still be down
    std::set<HoldKey> holdKeys_{HoldKey::rightOption};
    std::set<HoldKey> heldKeys_; // the hold keys of the hold under way, as it began
    std::set<unsigned> down_; // key codes down as far as the events tell
    Lifetime lifetime_;
};

} // namespace talvora
