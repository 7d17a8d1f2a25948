#pragma once
// Key events this process sends through XTest (the paste chord, modifiers lifted around it), so
// the raw-key watcher, which must see XTest keys, can tell them from the user's own. The sender
// notes each event just before it sends it; the watcher takes each note off when the event
// arrives. Notes not matched within a short time are dropped, so a lost event costs nothing later.

namespace talvora::x11 {

class InjectedKeys {
public:
    static constexpr double lifetimeSeconds = 2.0;

    static void expect(unsigned keycode, bool pressed);
    // True (and the note is taken off) when the event is one we sent.
    static bool consume(unsigned keycode, bool pressed);
};

} // namespace talvora::x11
