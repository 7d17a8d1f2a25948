#include "output/hotkey/HotkeyManager.h"

#include "base/Clock.h"
#include "base/MainThread.h"
#include "core/AppLogger.h"
#include "platform/Platform.h"

#include <X11/keysym.h>

namespace talvora {

HotkeyManager::HotkeyManager()
    : ownedSource_(platform().keyEventSource()), source_(ownedSource_.get()), clock_(Clock::system()) {}

HotkeyManager::HotkeyManager(KeyEventSource& source, Clock& clock) : source_(&source), clock_(clock) {}

HotkeyManager::~HotkeyManager() {
    stop();
    onPermissionDenied = nullptr;
    onHoldStart = nullptr;
    onHoldStop = nullptr;
    onEscPressedDuringHold = nullptr;
    onChordDuringHold = nullptr;
}

bool HotkeyManager::start() {
    if (isRunning_) return true;
    if (!source_->canListen()) {
        source_->requestListenAccess();
        if (onPermissionDenied) onPermissionDenied();
        return false;
    }
    if (!source_->install([this](const RawKeyEvent& ev) { handleKey(ev); })) {
        if (onPermissionDenied) onPermissionDenied();
        return false;
    }
    isRunning_ = true;
    return true;
}

void HotkeyManager::stop() {
    if (!isRunning_) return;
    cancelHeartbeat();
    source_->remove();
    isRunning_ = false;
}

bool HotkeyManager::heartbeatRunning() const { return heartbeatTimer_ && heartbeatTimer_->isActive(); }

std::set<unsigned> HotkeyManager::keycodesFor(HoldKey key) {
    // The first key symbol the keymap carries stands for the key.
    for (unsigned long sym : keysymsFor(key)) {
        auto codes = source_->keycodesForKeysym(sym);
        if (!codes.empty()) return {codes.begin(), codes.end()};
    }
    return {};
}

std::optional<BoundHoldKey> HotkeyManager::boundHoldKey() const { return source_->boundHoldKey(); }

bool HotkeyManager::holdKeyTypesCharacters() {
    if (source_->boundHoldKey()) return false;
    std::set<unsigned> shifting;
    for (unsigned long sym : {XK_ISO_Level3_Shift, XK_ISO_Level5_Shift, XK_Mode_switch})
        for (unsigned code : source_->keycodesForKeysym(sym)) shifting.insert(code);
    for (HoldKey key : holdKeys_)
        for (unsigned code : keycodesFor(key))
            if (shifting.count(code)) return true;
    return false;
}

void HotkeyManager::post(std::function<void()> HotkeyManager::*callback) {
    lifetime_.postToMain([this, callback] {
        if (auto& fn = this->*callback) fn();
    });
}

void HotkeyManager::handleKey(const RawKeyEvent& ev) {
    // A press of a key that is down already is its repeat, not a new key.
    const bool repeat = ev.pressed && down_.count(ev.keycode) > 0;
    if (ev.pressed)
        down_.insert(ev.keycode);
    else
        down_.erase(ev.keycode);

    if (ev.pressed && isHeld_) {
        for (unsigned code : source_->keycodesForKeysym(XK_Escape)) {
            if (code == ev.keycode) {
                post(&HotkeyManager::onEscPressedDuringHold);
                return;
            }
        }
    }

    // A hold under way is watched on the keys it began with, whatever the settings changed since.
    const std::set<HoldKey>& keys = isHeld_ ? heldKeys_ : holdKeys_;
    std::optional<HoldKey> matched;
    for (HoldKey key : keys) {
        if (keycodesFor(key).count(ev.keycode)) {
            matched = key;
            break;
        }
    }
    if (!matched) {
        if (ev.pressed && !repeat && isHeld_) {
            // Typing or a shortcut with the hold key held, not a dictation.
            isHeld_ = false;
            chorded_ = true;
            cancelHeartbeat();
            AppLogger::log(AppLogLevel::info, "HotkeyManager: key chord detected");
            post(&HotkeyManager::onChordDuringHold);
        }
        return;
    }

    if (ev.pressed) {
        if (isHeld_) return;
        if (chorded_) {
            // Another hold key of the chord is still down: pressing this one continues the chord.
            const std::set<unsigned> pressed = source_->pressedKeycodes();
            for (HoldKey other : holdKeys_) {
                if (other == *matched) continue;
                for (unsigned code : keycodesFor(other))
                    if (pressed.count(code)) return;
            }
            chorded_ = false;
        }
        isHeld_ = true;
        heldKeys_ = holdKeys_;
        AppLogger::log(AppLogLevel::info, "HotkeyManager: key DOWN detected");
        startHeartbeat();
        post(&HotkeyManager::onHoldStart);
        return;
    }

    if (!isHeld_) return;
    // The hold goes on while any other hold key is still down. Unlike a shared modifier flag, the
    // key codes tell left and right apart, so releasing the hold key ends the hold even while its
    // twin on the other side is down.
    for (HoldKey other : heldKeys_) {
        if (other == *matched) continue;
        for (unsigned code : keycodesFor(other))
            if (down_.count(code)) return;
    }
    isHeld_ = false;
    cancelHeartbeat();
    AppLogger::log(AppLogLevel::info, "HotkeyManager: key UP detected");
    post(&HotkeyManager::onHoldStop);
}

void HotkeyManager::startHeartbeat() {
    cancelHeartbeat();
    heartbeatTimer_ = clock_.repeating(heartbeatInterval, lifetime_.guard([this] { heartbeatTick(); }));
}

void HotkeyManager::cancelHeartbeat() { heartbeatTimer_.reset(); }

void HotkeyManager::heartbeatTick() {
    if (!isHeld_) return;
    const std::set<unsigned> pressed = source_->pressedKeycodes();
    down_ = pressed;
    for (HoldKey key : heldKeys_)
        for (unsigned code : keycodesFor(key))
            if (pressed.count(code)) return;
    AppLogger::log(AppLogLevel::warn, "HotkeyManager: heartbeat detected missed release");
    isHeld_ = false;
    cancelHeartbeat();
    if (onHoldStop) onHoldStop();
}

} // namespace talvora
