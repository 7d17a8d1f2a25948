#pragma once
// Whether keys read from the keyboard devices belong to the user at all: the devices deliver every
// key of the seat, also those typed into the lock screen or into another user's session that is
// in front. The gate is open only while this session is the active one and not locked.

#include <functional>
#include <memory>

namespace talvora::evdev {

class SessionGate {
public:
    virtual ~SessionGate() = default;
    virtual bool open() const = 0;
    // Called on the main thread when open() changes.
    std::function<void()> onChanged;
};

// Always open: where no session manager says otherwise.
class OpenSessionGate : public SessionGate {
public:
    bool open() const override { return true; }
};

// logind's view of this session (org.freedesktop.login1 on the system bus, the session of
// $XDG_SESSION_ID or of this process): open while Active and not LockedHint. Where logind does not
// answer the gate stays open, as nothing then tells a locked screen apart.
std::unique_ptr<SessionGate> makeLogindSessionGate();

} // namespace talvora::evdev
