#pragma once
// Key events this process sends through XTest (the paste chord, modifiers lifted around it), so
// the raw-key watcher, which must see XTest keys, can tell them from the user's own. The sender
// notes each event just before it sends it; the watcher takes each note off when the event
// arrives. Notes not matched within a short time are dropped, so a lost event costs nothing later.

#include <set>

namespace talvora::x11 {

class InjectedKeys {
public:
    static constexpr double lifetimeSeconds = 2.0;

    static void expect(unsigned keycode, bool pressed);
    // True (and the note is taken off) when the event is one we sent.
    static bool consume(unsigned keycode, bool pressed);

    // A key the user holds that we let up (so that our paste chord goes out alone) and do not
    // press again: pressing it again could leave it down for good once the user has let go
    // meanwhile. It counts as held until the user's own next event of that key.
    static void liftedForUser(unsigned keycode);
    // The user's own event of the key: it is no longer held for them by us.
    static void userEvent(unsigned keycode);
    static std::set<unsigned> lifted();
};

} // namespace talvora::x11
