// Owns the CLIPBOARD as another program does and offers the targets given, in that order (TARGETS
// lists them so), each with its bytes; the targets named with --slow are answered only after
// --slow-ms, without holding up the answers to the others (an image program that sends its PNG
// slowly). Prints "owning" once the selection is its own; ends when another client takes it, or
// after --timeout seconds.
//
//   talvora-clipboard-owner [--slow TARGET]... [--slow-ms MS] [--timeout S] TARGET=VALUE...

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    Atom atom = None;
    std::string bytes;
};

struct Answer {
    Clock::time_point due;
    XSelectionRequestEvent request;
};

} // namespace

int main(int argc, char** argv) {
    std::set<std::string> slowNames;
    int slowMs = 3000;
    double timeout = 120;
    std::vector<std::pair<std::string, std::string>> offered;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--slow" && i + 1 < argc) {
            slowNames.insert(argv[++i]);
        } else if (arg == "--slow-ms" && i + 1 < argc) {
            slowMs = std::atoi(argv[++i]);
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else if (auto eq = arg.find('='); eq != std::string::npos && eq > 0) {
            offered.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        } else {
            std::fprintf(stderr, "usage: %s [--slow TARGET]... [--slow-ms MS] [--timeout S] TARGET=VALUE...\n", argv[0]);
            return 2;
        }
    }
    // A slow answer may find its requestor gone (it gave up): that is no reason to end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targetsAtom = XInternAtom(d, "TARGETS", False);
    const Atom timestampAtom = XInternAtom(d, "TIMESTAMP", False);
    std::vector<Target> targets;
    std::set<Atom> slow;
    for (const auto& [name, bytes] : offered) {
        targets.push_back({XInternAtom(d, name.c_str(), False), bytes});
        if (slowNames.count(name)) slow.insert(targets.back().atom);
    }

    // A server time for the ownership, from a property change on our own window.
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, w, PropertyChangeMask, &ev);
    const Time since = ev.xproperty.time;
    XSetSelectionOwner(d, clipboard, w, since);
    if (XGetSelectionOwner(d, clipboard) != w) {
        std::fprintf(stderr, "the clipboard could not be taken\n");
        return 1;
    }
    std::printf("owning\n");
    std::fflush(stdout);

    auto answer = [&](const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property != None ? req.property : req.target;
        if (req.target == targetsAtom) {
            std::vector<Atom> list{targetsAtom, timestampAtom};
            for (const auto& t : targets) list.push_back(t.atom);
            XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
            reply.property = property;
        } else if (req.target == timestampAtom) {
            long t = long(since);
            XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
            reply.property = property;
        } else {
            for (const auto& t : targets) {
                if (t.atom != req.target) continue;
                XChangeProperty(d, req.requestor, property, t.atom, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(t.bytes.data()), int(t.bytes.size()));
                reply.property = property;
                break;
            }
        }
        XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    };

    std::vector<Answer> later;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    while (Clock::now() < end) {
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
                std::printf("lost\n");
                return 0;
            }
            if (ev.type != SelectionRequest) continue;
            const XSelectionRequestEvent& req = ev.xselectionrequest;
            if (slow.count(req.target))
                later.push_back({Clock::now() + std::chrono::milliseconds(slowMs), req});
            else
                answer(req);
        }
        for (auto it = later.begin(); it != later.end();) {
            if (it->due <= Clock::now()) {
                answer(it->request);
                it = later.erase(it);
            } else {
                ++it;
            }
        }
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    return 0;
}
