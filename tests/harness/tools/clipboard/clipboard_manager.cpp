// A clipboard manager as desktops run one (freedesktop's clipboard manager protocol): it owns
// CLIPBOARD_MANAGER; a program that quits asks it to SAVE_TARGETS, and it reads each target named
// from the clipboard's owner and answers when it has them. Once the clipboard has no owner any more
// (that program is gone) it takes the clipboard and serves what it saved. It reads nothing on its
// own: what it holds is only what it was handed.
//
// Prints "manager" once it owns CLIPBOARD_MANAGER, "saved N" after each hand-off (N targets kept),
// "serving" once it took the clipboard. Ends after --timeout seconds (120).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Value {
    Atom type = None;
    int format = 8;
    std::vector<unsigned char> data; // format 32: longs, as Xlib hands them
    unsigned long items = 0;
};

Display* d = nullptr;
Window w = None;
Atom clipboard, manager, saveTargets, targetsAtom, incr, keep;

Time serverTime() {
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, w, PropertyChangeMask, &ev);
    return ev.xproperty.time;
}

// Waits for an event of ours that the test accepts, at most the given time.
template <typename Accept>
bool waitFor(XEvent& ev, double seconds, Accept accept) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (accept(ev)) return true;
        }
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    return false;
}

std::optional<Value> takeProperty(Window from, Atom property, bool remove) {
    Value v;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, from, property, 0, 1 << 24, remove ? True : False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success || type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    v.type = type;
    v.format = format;
    v.items = items;
    const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
    if (data) v.data.assign(data, data + items * unit);
    if (data) XFree(data);
    return v;
}

// One target of the clipboard, read as any client does (INCR included).
std::optional<Value> read(Atom target) {
    XConvertSelection(d, clipboard, target, keep, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    if (!waitFor(ev, 3, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }))
        return std::nullopt;
    if (ev.xselection.property == None) return std::nullopt;
    auto v = takeProperty(w, keep, true);
    if (!v || v->type != incr) return v;
    Value all;
    while (true) {
        if (!waitFor(ev, 3, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == keep &&
                       e.xproperty.state == PropertyNewValue;
            }))
            return std::nullopt;
        auto piece = takeProperty(w, keep, true);
        if (!piece) return std::nullopt;
        if (piece->data.empty()) return all;
        all.type = piece->type;
        all.format = piece->format;
        all.items += piece->items;
        all.data.insert(all.data.end(), piece->data.begin(), piece->data.end());
    }
}

void reply(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent r{};
    r.type = SelectionNotify;
    r.requestor = req.requestor;
    r.selection = req.selection;
    r.target = req.target;
    r.time = req.time;
    r.property = property;
    XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&r));
    XFlush(d);
}

} // namespace

int main(int argc, char** argv) {
    double timeout = 120;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = std::atof(argv[++i]);
    d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    saveTargets = XInternAtom(d, "SAVE_TARGETS", False);
    targetsAtom = XInternAtom(d, "TARGETS", False);
    incr = XInternAtom(d, "INCR", False);
    keep = XInternAtom(d, "TALVORA_TEST_MANAGER_KEEP", False);
    XSetSelectionOwner(d, manager, w, serverTime());
    if (XGetSelectionOwner(d, manager) != w) {
        std::fprintf(stderr, "CLIPBOARD_MANAGER could not be taken\n");
        return 1;
    }
    std::printf("manager\n");
    std::fflush(stdout);

    std::map<Atom, Value> saved;
    bool serving = false;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    while (Clock::now() < end) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) serving = false;
            if (ev.type != SelectionRequest) continue;
            const XSelectionRequestEvent req = ev.xselectionrequest;
            const Atom property = req.property != None ? req.property : req.target;
            if (req.selection == manager && req.target == saveTargets) {
                // The targets to keep are on the requestor's property; none named: all it offers.
                std::vector<Atom> wanted;
                if (req.property != None)
                    if (auto list = takeProperty(req.requestor, req.property, false); list && list->format == 32) {
                        const auto* atoms = reinterpret_cast<const long*>(list->data.data());
                        wanted.assign(atoms, atoms + list->items);
                    }
                if (wanted.empty())
                    if (auto list = read(targetsAtom); list && list->format == 32) {
                        const auto* atoms = reinterpret_cast<const long*>(list->data.data());
                        wanted.assign(atoms, atoms + list->items);
                    }
                std::map<Atom, Value> kept;
                for (Atom t : wanted)
                    if (t != targetsAtom)
                        if (auto v = read(t)) kept[t] = std::move(*v);
                saved = std::move(kept);
                reply(req, req.property);
                std::printf("saved %zu\n", saved.size());
                std::fflush(stdout);
            } else if (req.selection == manager && req.target == targetsAtom) {
                Atom list[] = {targetsAtom, saveTargets};
                XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 2);
                reply(req, property);
            } else if (req.selection == clipboard && serving) {
                if (req.target == targetsAtom) {
                    std::vector<Atom> list{targetsAtom};
                    for (const auto& [t, v] : saved) list.push_back(t);
                    XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
                    reply(req, property);
                } else if (auto it = saved.find(req.target); it != saved.end()) {
                    const Value& v = it->second;
                    XChangeProperty(d, req.requestor, property, v.type, v.format, PropModeReplace, v.data.data(),
                                    int(v.items));
                    reply(req, property);
                } else {
                    reply(req, None);
                }
            } else {
                reply(req, None);
            }
        }
        // The program that owned the clipboard is gone: what it handed over is the clipboard now.
        if (!serving && !saved.empty() && XGetSelectionOwner(d, clipboard) == None) {
            XSetSelectionOwner(d, clipboard, w, serverTime());
            serving = XGetSelectionOwner(d, clipboard) == w;
            if (serving) {
                std::printf("serving\n");
                std::fflush(stdout);
            }
        }
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    return 0;
}
