/*
 * Keeps a time-ordered queue of expected synthetic key events and a set of keys lifted for the
 * user, both behind one mutex so the sender and the watcher can share them. expect appends a note;
 * consume removes the first matching note. Each of them first drops any note older than
 * lifetimeSeconds.
 */
#include "platform/x11/InjectedKeys.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace talvora::x11 {

namespace {

struct Note {
    unsigned keycode;
    bool pressed;
    std::chrono::steady_clock::time_point at;
};

std::mutex gMutex;
std::deque<Note> gNotes;
std::set<unsigned> gLifted;

// Notes are appended in time order, so the expired ones sit at the front: with the 2 s lifetime, a
// note made at t=0 goes at the first call after t=2.
void dropExpired(std::chrono::steady_clock::time_point now) {
    const auto lifetime = std::chrono::duration<double>(InjectedKeys::lifetimeSeconds);
    while (!gNotes.empty() && now - gNotes.front().at > lifetime) gNotes.pop_front();
}

} // namespace

void InjectedKeys::expect(unsigned keycode, bool pressed) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(gMutex);
    dropExpired(now);
    gNotes.push_back({keycode, pressed, now});
}

bool InjectedKeys::consume(unsigned keycode, bool pressed) {
    std::lock_guard lock(gMutex);
    dropExpired(std::chrono::steady_clock::now());
    // Only the oldest match is taken, so two identical presses sent back to back need two arrivals
    // to clear.
    for (auto it = gNotes.begin(); it != gNotes.end(); ++it) {
        if (it->keycode == keycode && it->pressed == pressed) {
            gNotes.erase(it);
            return true;
        }
    }
    return false;
}

void InjectedKeys::liftedForUser(unsigned keycode) {
    std::lock_guard lock(gMutex);
    gLifted.insert(keycode);
}

void InjectedKeys::userEvent(unsigned keycode) {
    std::lock_guard lock(gMutex);
    gLifted.erase(keycode);
}

std::set<unsigned> InjectedKeys::lifted() {
    std::lock_guard lock(gMutex);
    return gLifted;
}

} // namespace talvora::x11
