// Sends exact key events through XTest, nothing else (no extra modifiers are added or cleared).
// Usage: talvora-xkey STEP...
//   down:KEY  up:KEY  tap:KEY  hold:KEY:MS  chord:KEY+KEY[+KEY...]  sleep:MS
// KEY is a key symbol name (Alt_R, Escape, v) or a key code written #108.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opened once in main before any step runs; keycodeOf needs it for the keymap lookup, and send
// needs it for every fake event.
Display* dpy = nullptr;

// A '#' form is taken as a decimal key code with no keymap check; a name must be a known key
// symbol present in the current keymap, else the program exits with status 2.
unsigned keycodeOf(const std::string& key) {
    if (!key.empty() && key[0] == '#') return static_cast<unsigned>(std::strtoul(key.c_str() + 1, nullptr, 10));
    KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) {
        std::fprintf(stderr, "talvora-xkey: unknown key symbol %s\n", key.c_str());
        std::exit(2);
    }
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (!code) {
        std::fprintf(stderr, "talvora-xkey: %s is not in the keymap\n", key.c_str());
        std::exit(2);
    }
    return code;
}

void send(unsigned code, bool press) {
    XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
    // Flushing after each event makes the server handle it before a following sleep, so hold and
    // sleep steps time the real key state.
    XSync(dpy, False);
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Keeps empty parts: "a++b" gives a, an empty part and b, and an empty string gives one empty
// part, so parts[0] in the hold step always exists.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "talvora-xkey: cannot open display\n");
        return 1;
    }
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
        std::fprintf(stderr, "talvora-xkey: no XTEST\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        size_t colon = step.find(':');
        std::string verb = step.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "down") {
            send(keycodeOf(arg), true);
        } else if (verb == "up") {
            send(keycodeOf(arg), false);
        } else if (verb == "tap") {
            unsigned code = keycodeOf(arg);
            send(code, true);
            send(code, false);
        } else if (verb == "hold") {
            // "hold:Alt_R:250" leaves arg "Alt_R:250", which splits into the key and 250 ms;
            // without a second part the key is held 100 ms.
            auto parts = split(arg, ':');
            unsigned code = keycodeOf(parts[0]);
            send(code, true);
            sleepMs(parts.size() > 1 ? std::atol(parts[1].c_str()) : 100);
            send(code, false);
        } else if (verb == "chord") {
            std::vector<unsigned> codes;
            // All keys are resolved before the first press, so an unknown key exits before
            // anything is left held down.
            for (const auto& k : split(arg, '+')) codes.push_back(keycodeOf(k));
            for (unsigned c : codes) send(c, true);
            // Releases in reverse order: chord:Control_L+v presses Control_L then v, and releases
            // v then Control_L.
            for (auto it = codes.rbegin(); it != codes.rend(); ++it) send(*it, false);
        } else if (verb == "sleep") {
            sleepMs(std::atol(arg.c_str()));
        } else {
            std::fprintf(stderr, "talvora-xkey: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
