#include "platform/x11/X11ClipboardSnapshot.h"

#include "platform/x11/X11ErrorFilter.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace talvora::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

class Reader {
public:
    Reader(const ClipboardReadLimits& limits, ClipboardSelection selection)
        : limits_(limits), which_(selection),
          deadline_(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(limits.maxSeconds))) {}

    ForeignClipboard run() {
        ForeignClipboard result;
        Display* d = XOpenDisplay(nullptr);
        if (!d) return result;
        registerPrivateDisplay(d);
        d_ = d;
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d, window_, PropertyChangeMask);
        clipboard_ = which_ == ClipboardSelection::primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
        property_ = XInternAtom(d, "TALVORA_SNAPSHOT", False);
        incr_ = XInternAtom(d, "INCR", False);
        if (XGetSelectionOwner(d, clipboard_) != None) readAll(result);
        XDestroyWindow(d, window_);
        XSync(d, False);
        unregisterPrivateDisplay(d);
        XCloseDisplay(d);
        return result;
    }

private:
    std::string atomName(Atom a) {
        char* name = a ? XGetAtomName(d_, a) : nullptr;
        std::string out = name ? name : "";
        if (name) XFree(name);
        return out;
    }

    void readAll(ForeignClipboard& result) {
        const Atom targetsAtom = XInternAtom(d_, "TARGETS", False);
        auto targets = convert(targetsAtom);
        if (!targets) return;
        const auto* atoms = reinterpret_cast<const long*>(targets->constData());
        const size_t count = size_t(targets->size()) / sizeof(long);
        // One text entry, from the best text target offered.
        const char* textTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain"};
        std::optional<std::pair<std::string, Atom>> text;
        std::vector<std::pair<std::string, Atom>> others;
        for (size_t i = 0; i < count; ++i) {
            const std::string name = atomName(Atom(atoms[i]));
            bool isText = false;
            for (size_t rank = 0; rank < std::size(textTargets); ++rank) {
                if (name != textTargets[rank]) continue;
                isText = true;
                if (!text || rankOf(text->first, textTargets) > rank) text = std::make_pair(name, Atom(atoms[i]));
            }
            if (isText || name == "TEXT" || name == "COMPOUND_TEXT" || name.find('/') == std::string::npos) continue;
            if (std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == name; }) ==
                others.end())
                others.emplace_back(name, Atom(atoms[i]));
        }
        if (text) {
            if (auto bytes = convert(text->second)) {
                QByteArray utf8 = text->first == "STRING" || text->first == "text/plain"
                                      ? QString::fromLatin1(*bytes).toUtf8()
                                      : *bytes;
                result.formats.emplace_back(QStringLiteral("text/plain"), std::move(utf8));
            } else if (timedOutOrFull_) {
                result.complete = false;
            }
        }
        for (const auto& [name, atom] : others) {
            if (auto bytes = convert(atom))
                result.formats.emplace_back(QString::fromStdString(name), std::move(*bytes));
            else if (timedOutOrFull_)
                result.complete = false;
        }
    }

    static size_t rankOf(const std::string& name, const char* const (&list)[4]) {
        for (size_t i = 0; i < 4; ++i)
            if (name == list[i]) return i;
        return 4;
    }

    // Waits for an event the predicate accepts, until the deadline.
    bool waitFor(const std::function<bool(const XEvent&)>& accept, XEvent& ev) {
        while (true) {
            while (XPending(d_) > 0) {
                XNextEvent(d_, &ev);
                if (accept(ev)) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            poll(&fd, 1, int(left.count()));
        }
    }

    // Reads (and deletes) our property; nullopt when it is gone or too large.
    std::optional<QByteArray> takeProperty(Atom& type) {
        QByteArray out;
        long offset = 0;
        while (true) {
            Atom actual = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, window_, property_, offset, 1 << 20, False, AnyPropertyType, &actual, &format,
                                   &items, &after, &data) != Success)
                return std::nullopt;
            type = actual;
            const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
            if (data) {
                out.append(reinterpret_cast<const char*>(data), qsizetype(items * unit));
                XFree(data);
            }
            if (!addBytes(items * unit)) return std::nullopt;
            if (after == 0) break;
            offset += long(items) * format / 32; // offsets count 32-bit units
        }
        XDeleteProperty(d_, window_, property_);
        XFlush(d_);
        return out;
    }

    bool addBytes(size_t n) {
        total_ += n;
        if (total_ > limits_.maxTotalBytes) {
            timedOutOrFull_ = true;
            return false;
        }
        return true;
    }

    std::optional<QByteArray> convert(Atom target) {
        XDeleteProperty(d_, window_, property_);
        XConvertSelection(d_, clipboard_, target, property_, window_, CurrentTime);
        XFlush(d_);
        XEvent ev;
        if (!waitFor([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; },
                     ev)) {
            timedOutOrFull_ = true;
            return std::nullopt;
        }
        if (ev.xselection.property == None) return std::nullopt;
        Atom type = None;
        const size_t before = total_;
        auto value = takeProperty(type);
        if (!value || type != incr_) return value;
        // Incremental: each piece arrives as a new value of the property, an empty one ends it.
        total_ = before;
        QByteArray all;
        while (true) {
            if (!waitFor(
                    [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window_ &&
                               e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
                    },
                    ev)) {
                timedOutOrFull_ = true;
                return std::nullopt;
            }
            auto piece = takeProperty(type);
            if (!piece) return std::nullopt;
            if (piece->isEmpty()) return all;
            all += *piece;
        }
    }

    ClipboardReadLimits limits_;
    ClipboardSelection which_;
    SteadyClock::time_point deadline_;
    Display* d_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, property_ = 0, incr_ = 0;
    size_t total_ = 0;
    bool timedOutOrFull_ = false;
};

} // namespace

ForeignClipboard readForeignClipboard(const ClipboardReadLimits& limits, ClipboardSelection selection) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<ForeignClipboard> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, limits, selection] {
        ForeignClipboard r = Reader(limits, selection).run();
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(r);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The reader keeps its own deadline; the margin covers opening and closing its connection.
    const auto wait = std::chrono::duration<double>(limits.maxSeconds + 1.0);
    if (!shared->done.wait_for(lock, wait, [&] { return shared->result.has_value(); }))
        return ForeignClipboard{{}, false};
    return std::move(*shared->result);
}

} // namespace talvora::x11
