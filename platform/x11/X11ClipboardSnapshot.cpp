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
#include <unordered_set>
#include <utility>
#include <vector>

namespace talvora::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Targets of the selection protocol itself and those that describe the owner (ICCCM), not what
// it holds: never part of a snapshot.
bool isProtocolTarget(const std::string& name) {
    static const char* const names[] = {
        "TARGETS", "MULTIPLE",    "TIMESTAMP",     "SAVE_TARGETS", "DELETE",     "INSERT_SELECTION", "INSERT_PROPERTY",
        "LENGTH",  "LIST_LENGTH", "CLIENT_WINDOW", "HOST_NAME",    "IP_ADDRESS", "DECNET_ADDRESS",   "OWNER_OS",
        "PROCESS", "TASK",        "USER",          "NAME",         "CLASS"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The text targets QClipboard serves from its one "text/plain" entry, best source first.
constexpr const char* kTextTargets[] = {"UTF8_STRING", "STRING", "text/plain", "TEXT"};

// At most this many distinct targets are read; an owner offering more loses the rest.
constexpr size_t kMaxTargets = 256;
// A format other than the text gets this part of the whole time at most.
constexpr double kFormatShares = 3.0;

bool isTextTarget(const std::string& name) {
    return std::find(std::begin(kTextTargets), std::end(kTextTargets), name) != std::end(kTextTargets);
}

// One converted value: its bytes, the property's type and item size (8, 16 or 32).
struct Value {
    QByteArray bytes;
    Atom type = None;
    int format = 8;
};

class Reader {
public:
    using Keep = std::function<void(QString format, QByteArray bytes)>;

    Reader(const ClipboardReadLimits& limits, ClipboardSelection selection, SteadyClock::time_point deadline, Keep keep)
        : limits_(limits), which_(selection), deadline_(deadline), keep_(std::move(keep)) {}

    // True when every format offered was read (or the selection has no owner).
    bool run() {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return false;
        registerPrivateDisplay(d);
        d_ = d;
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d, window_, PropertyChangeMask);
        clipboard_ = which_ == ClipboardSelection::primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
        incr_ = XInternAtom(d, "INCR", False);
        utf8_ = XInternAtom(d, "UTF8_STRING", False);
        const bool complete = XGetSelectionOwner(d, clipboard_) == None || readAll();
        XDestroyWindow(d, window_);
        XSync(d, False);
        unregisterPrivateDisplay(d);
        XCloseDisplay(d);
        return complete;
    }

private:
    bool pastDeadline() const { return SteadyClock::now() >= deadline_; }

    bool readAll() {
        stepDeadline_ = deadline_;
        auto targets = convert(XInternAtom(d_, "TARGETS", False));
        // An owner that names no targets has nothing we could give back.
        if (!targets || targets->format != 32) return false;
        const auto* atoms = reinterpret_cast<const long*>(targets->bytes.constData());
        const size_t count = size_t(targets->bytes.size()) / sizeof(long);
        // Bounded work whatever the owner offers: distinct atoms up to the cap, named in one round trip.
        std::vector<Atom> distinct;
        std::unordered_set<Atom> seen;
        bool complete = true;
        for (size_t i = 0; i < count; ++i) {
            const Atom a = Atom(atoms[i]);
            if (!a || !seen.insert(a).second) continue;
            if (distinct.size() == kMaxTargets) {
                complete = false; // the rest is not read
                break;
            }
            distinct.push_back(a);
        }
        if (pastDeadline()) return false;
        std::vector<char*> names(distinct.size(), nullptr);
        if (!distinct.empty() && !XGetAtomNames(d_, distinct.data(), int(distinct.size()), names.data())) return false;
        std::vector<std::pair<std::string, Atom>> offered;
        for (size_t i = 0; i < distinct.size(); ++i) {
            std::string name = names[i] ? names[i] : "";
            if (names[i]) XFree(names[i]);
            if (name.empty() || isProtocolTarget(name)) continue;
            offered.emplace_back(std::move(name), distinct[i]);
        }
        // The text first, with the whole deadline: a slow image listed before it never costs it.
        if (std::any_of(offered.begin(), offered.end(), [](const auto& o) { return isTextTarget(o.first); }))
            complete = readText(offered) && complete;
        // Every other format has a share of its own, so one slow or huge format leaves time for the rest.
        const auto share = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(limits_.maxSeconds / kFormatShares));
        for (const auto& [name, atom] : offered) {
            // One deadline for the whole read: what is left once it passed is not asked for.
            if (pastDeadline()) return false;
            if (isTextTarget(name)) continue;
            stepDeadline_ = std::min(deadline_, SteadyClock::now() + share);
            auto value = convert(atom);
            if (!value) {
                if (std::exchange(cutOff_, false)) complete = false;
                continue;
            }
            // Atoms, numbers and window ids mean something only to the owner: not bytes to give back.
            if (value->format != 8) continue;
            keep_(QString::fromStdString(name), std::move(value->bytes));
        }
        return complete;
    }

    // The one "text/plain" entry, from the best text target offered; false when a bound cut it off.
    bool readText(const std::vector<std::pair<std::string, Atom>>& offered) {
        for (const char* wanted : kTextTargets) {
            auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& o) { return o.first == wanted; });
            if (it == offered.end()) continue;
            auto value = convert(it->second);
            if (!value) {
                if (std::exchange(cutOff_, false)) return false;
                continue; // refused: the next best one
            }
            if (value->format != 8) continue;
            const bool latin1 = it->first == "STRING" || (it->first == "TEXT" && value->type == XA_STRING);
            if (it->first == "TEXT" && !latin1 && value->type != utf8_) continue; // compound text
            keep_(QStringLiteral("text/plain"), latin1 ? QString::fromLatin1(value->bytes).toUtf8() : value->bytes);
            return true;
        }
        return true;
    }

    // Waits for an event the predicate accepts, until the deadline.
    bool waitFor(const std::function<bool(const XEvent&)>& accept, XEvent& ev) {
        while (true) {
            while (XPending(d_) > 0) {
                XNextEvent(d_, &ev);
                if (accept(ev)) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stepDeadline_ - SteadyClock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            poll(&fd, 1, int(left.count()));
        }
    }

    // Reads (and deletes) the property; nullopt when it is gone or too large.
    std::optional<Value> takeProperty(Atom property) {
        Value out;
        long offset = 0;
        while (true) {
            Atom actual = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, window_, property, offset, 1 << 20, False, AnyPropertyType, &actual, &format,
                                   &items, &after, &data) != Success)
                return std::nullopt;
            out.type = actual;
            out.format = format ? format : 8;
            const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
            if (data) {
                out.bytes.append(reinterpret_cast<const char*>(data), qsizetype(items * unit));
                XFree(data);
            }
            if (!addBytes(items * unit)) return std::nullopt;
            if (after == 0) break;
            offset += long(items) * format / 32; // offsets count 32-bit units
        }
        XDeleteProperty(d_, window_, property);
        XFlush(d_);
        return out;
    }

    bool addBytes(size_t n) {
        total_ += n;
        if (total_ > limits_.maxTotalBytes) {
            cutOff_ = true;
            return false;
        }
        return true;
    }

    // One target's value; nullopt when the owner refused it, or a bound cut it off (cutOff_ set).
    // Each conversion has a property of its own, so the pieces of an increment given up on never
    // land in a later one. A value given up on does not count towards the size bound.
    std::optional<Value> convert(Atom target) {
        const size_t before = total_;
        auto value =
            convertInto(target, XInternAtom(d_, ("TALVORA_SNAPSHOT_" + std::to_string(conversions_++)).c_str(), False));
        if (!value) total_ = before;
        return value;
    }

    std::optional<Value> convertInto(Atom target, Atom property) {
        XConvertSelection(d_, clipboard_, target, property, window_, CurrentTime);
        XFlush(d_);
        XEvent ev;
        if (!waitFor(
                [&](const XEvent& e) {
                    // The answer names the target asked for; an owner that gets that wrong still
                    // names the property, which is this conversion's own.
                    return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                           (e.xselection.target == target || e.xselection.property == property);
                },
                ev)) {
            cutOff_ = true;
            return std::nullopt;
        }
        if (ev.xselection.property == None) return std::nullopt;
        const size_t before = total_;
        auto value = takeProperty(property);
        if (!value || value->type != incr_) return value;
        // Incremental: each piece arrives as a new value of the property, an empty one ends it.
        total_ = before;
        Value all;
        while (true) {
            if (!waitFor(
                    [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window_ &&
                               e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
                    },
                    ev)) {
                cutOff_ = true;
                return std::nullopt;
            }
            auto piece = takeProperty(property);
            if (!piece) return std::nullopt;
            if (piece->bytes.isEmpty()) return all;
            all.type = piece->type;
            all.format = piece->format;
            all.bytes += piece->bytes;
        }
    }

    ClipboardReadLimits limits_;
    ClipboardSelection which_;
    SteadyClock::time_point deadline_;
    SteadyClock::time_point stepDeadline_; // of the conversion under way
    Keep keep_;
    Display* d_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, incr_ = 0, utf8_ = 0;
    size_t total_ = 0;
    unsigned conversions_ = 0;
    bool cutOff_ = false; // the last conversion ran into the deadline or the size bound
};

} // namespace

ForeignClipboard readForeignClipboard(const ClipboardReadLimits& limits, ClipboardSelection selection) {
    // What the reader has kept so far, so that a reader still busy at the end gives what it has.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        ForeignClipboard read;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(limits.maxSeconds));
    std::thread([shared, limits, selection, deadline] {
        // One reader at a time: a later read waits for an earlier one only until its own deadline.
        static std::timed_mutex oneReader;
        std::unique_lock<std::timed_mutex> turn(oneReader, deadline);
        if (!turn.owns_lock()) {
            std::lock_guard lock(shared->mutex);
            shared->read.complete = false;
            shared->finished = true;
            shared->done.notify_all();
            return;
        }
        Reader reader(limits, selection, deadline, [shared](QString format, QByteArray bytes) {
            std::lock_guard lock(shared->mutex);
            if (!shared->finished) shared->read.formats.emplace_back(std::move(format), std::move(bytes));
        });
        const bool complete = reader.run();
        std::lock_guard lock(shared->mutex);
        if (!shared->finished) shared->read.complete = complete;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The margin covers opening and closing the reader's connection.
    if (!shared->done.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return shared->finished; })) {
        shared->finished = true; // what the reader finds later is not ours any more
        shared->read.complete = false;
    }
    return shared->read;
}

} // namespace talvora::x11
