#include "platform/x11/X11ClipboardOwner.h"

#include "platform/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h> // the connection's resource-id mask
#undef min
#undef max
#include <algorithm>
#include <poll.h>
#include <vector>

namespace talvora::x11 {

X11ClipboardOwner::X11ClipboardOwner(ClipboardSelection selection) : which_(selection) {}

X11ClipboardOwner::~X11ClipboardOwner() {
    if (conn_ && conn_->isOpen()) {
        if (owns_) XSetSelectionOwner(conn_->display(), selection_, None, CurrentTime);
        if (window_) XDestroyWindow(conn_->display(), window_);
        XFlush(conn_->display());
    }
}

bool X11ClipboardOwner::ensureConnection() {
    if (conn_) return conn_->isOpen();
    conn_ = std::make_unique<X11Connection>();
    if (!conn_->isOpen()) return false;
    Display* d = conn_->display();
    window_ = XCreateSimpleWindow(d, conn_->rootWindow(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    selection_ = which_ == ClipboardSelection::primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    timestamp_ = XInternAtom(d, "TIMESTAMP", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    string_ = XA_STRING;
    text_atom_ = XInternAtom(d, "TEXT", False);
    mimeUtf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    mimePlain_ = XInternAtom(d, "text/plain", False);
    multiple_ = XInternAtom(d, "MULTIPLE", False);
    incr_ = XInternAtom(d, "INCR", False);
    // Every resource a client makes carries its connection's id base in the bits above the mask.
    resourceMask_ = reinterpret_cast<_XDisplay*>(d)->resource_mask;
    conn_->setEventHandler([this](XEvent& ev) { onEvent(ev); });
    conn_->startEventDelivery();
    return true;
}

bool X11ClipboardOwner::own(const QByteArray& utf8Text) {
    if (!ensureConnection()) return false;
    text_ = utf8Text;
    hasText_ = true;
    textIsOurs_ = true;
    contents_.clear();
    return takeSelection();
}

bool X11ClipboardOwner::ownContents(const ClipboardSnapshot& snapshot) {
    if (!ensureConnection()) return false;
    Display* d = conn_->display();
    text_.clear();
    hasText_ = false;
    textIsOurs_ = false;
    contents_.clear();
    std::vector<QByteArray> names;
    std::vector<const QByteArray*> values;
    for (const auto& [format, bytes] : snapshot) {
        if (format == QLatin1String("text/plain")) { // every text target serves it, as QClipboard does
            text_ = bytes;
            hasText_ = true;
            continue;
        }
        names.push_back(format.toUtf8());
        values.push_back(&bytes);
    }
    // Every format's atom in one round trip.
    std::vector<char*> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    std::vector<Atom> atoms(names.size(), None);
    if (!names.empty() && !XInternAtoms(d, pointers.data(), int(pointers.size()), False, atoms.data())) return false;
    for (size_t i = 0; i < atoms.size(); ++i) {
        const Atom a = atoms[i];
        // The selection protocol's own targets are answered by us, never from the contents.
        if (a == None || a == targets_ || a == timestamp_ || a == multiple_ || a == incr_) continue;
        auto same = std::find_if(contents_.begin(), contents_.end(), [&](const Served& c) { return c.target == a; });
        if (same != contents_.end())
            same->bytes = *values[i]; // a format listed twice keeps the later data
        else
            contents_.push_back({a, *values[i]});
    }
    return takeSelection();
}

bool X11ClipboardOwner::takeSelection() {
    Display* d = conn_->display();
    // A real server time for the ownership (ICCCM): a zero-length append to our own window
    // produces a PropertyNotify that carries it.
    XChangeProperty(d, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, window_, PropertyChangeMask, &ev);
    ownedSince_ = ev.xproperty.time;
    XSetSelectionOwner(d, selection_, window_, ownedSince_);
    owns_ = XGetSelectionOwner(d, selection_) == window_;
    XFlush(d);
    conn_->schedulePump();
    return owns_;
}

std::vector<unsigned long> X11ClipboardOwner::offeredTargets(bool protocolToo) const {
    std::vector<unsigned long> list;
    if (protocolToo) list = {targets_, timestamp_};
    if (hasText_) list.insert(list.end(), {utf8_, mimeUtf8_, string_, text_atom_, mimePlain_});
    for (const Served& c : contents_)
        if (std::find(list.begin(), list.end(), c.target) == list.end()) list.push_back(c.target);
    return list;
}

bool X11ClipboardOwner::requestorBelongsTo(unsigned long requestor, unsigned long window) const {
    if (!requestor || !window) return false;
    if (requestor == window) return true;
    return resourceMask_ && (requestor & ~resourceMask_) == (window & ~resourceMask_);
}

bool X11ClipboardOwner::isClipboardManager(unsigned long requestor) const {
    if (!requestor || !conn_ || !conn_->isOpen()) return false;
    Display* d = conn_->display();
    const Window manager = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False));
    return manager != None && requestorBelongsTo(requestor, manager);
}

long X11ClipboardOwner::incrementSize() const {
    // One ChangeProperty request must fit the server's (non-extended) request size.
    return std::max(4096L, XMaxRequestSize(conn_->display()) * 4 - 1024);
}

void X11ClipboardOwner::onEvent(XEvent& ev) {
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window != window_) {
        continueTransfer(ev.xproperty.window, ev.xproperty.atom);
        return;
    }
    dropStalledTransfers();
    if (ev.type == SelectionClear && ev.xselectionclear.selection == selection_) {
        // A clear from before our latest ownership (queued while we took the selection again)
        // speaks of an ownership that is over already.
        // The server has the last word when the times cannot tell (the same millisecond).
        const unsigned long time = ev.xselectionclear.time;
        const bool stale = time != CurrentTime && time < ownedSince_;
        if (owns_ && !stale && XGetSelectionOwner(conn_->display(), selection_) != window_) {
            owns_ = false;
            if (onLost) onLost();
        }
    } else if (ev.type == SelectionRequest && ev.xselectionrequest.selection == selection_) {
        serve(ev);
    }
}

bool X11ClipboardOwner::handOff(double seconds) {
    if (!owns_ || !conn_ || !conn_->isOpen() || which_ != ClipboardSelection::clipboard) return false;
    Display* d = conn_->display();
    const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    if (XGetSelectionOwner(d, manager) == None) return false;
    // freedesktop's clipboard manager protocol: SAVE_TARGETS names what to keep; the manager then
    // converts each of them from us like any reader, and answers the request when it has them.
    const Atom save = XInternAtom(d, "SAVE_TARGETS", False);
    const Atom property = XInternAtom(d, "TALVORA_SAVE_TARGETS", False);
    const auto saved = offeredTargets(false);
    std::vector<Atom> list(saved.begin(), saved.end());
    if (list.empty()) return false;
    XChangeProperty(d, window_, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                    int(list.size()));
    XConvertSelection(d, manager, save, property, window_, ownedSince_);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(seconds));
    while (true) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionNotify && ev.xselection.requestor == window_ && ev.xselection.selection == manager)
                return ev.xselection.property != None;
            onEvent(ev); // the manager's reads of our text
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, int(left.count()));
    }
}

void X11ClipboardOwner::serve(XEvent& ev) {
    Display* d = conn_->display();
    const XSelectionRequestEvent& req = ev.xselectionrequest;
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete clients pass no property: the target's name serves as one.
    Atom property = req.property != None ? req.property : req.target;
    reply.property = None;
    bool textServed = false;
    if (owns_ && req.owner == window_ && (req.time == CurrentTime || req.time >= ownedSince_)) {
        const Atom t = req.target;
        const auto exact =
            std::find_if(contents_.begin(), contents_.end(), [&](const Served& c) { return c.target == t; });
        if (t == targets_) {
            const auto offered = offeredTargets(true);
            std::vector<Atom> list(offered.begin(), offered.end());
            XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
            reply.property = property;
        } else if (t == timestamp_) {
            long time = long(ownedSince_);
            XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else if (exact != contents_.end()) {
            // A format of the contents, as it was read; its type is its own name, as owners give it.
            putText(req.requestor, property, t, exact->bytes);
            reply.property = property;
        } else if (hasText_ && (t == utf8_ || t == mimeUtf8_ || t == text_atom_ || t == mimePlain_ || t == string_)) {
            QByteArray bytes = text_;
            Atom type = t == text_atom_ ? utf8_ : t;
            if (t == string_ || t == mimePlain_) {
                // Latin-1 targets get the text as Latin-1, characters outside it as '?'.
                bytes = QString::fromUtf8(text_).toLatin1();
                type = t == string_ ? string_ : mimePlain_;
            }
            putText(req.requestor, property, type, std::move(bytes));
            reply.property = property;
            textServed = textIsOurs_;
        }
    }
    XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
    if (textServed && onTextRequested) onTextRequested(req.requestor);
}

void X11ClipboardOwner::putText(unsigned long requestor, unsigned long property, unsigned long type, QByteArray bytes) {
    Display* d = conn_->display();
    if (bytes.size() <= incrementSize()) {
        XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
        return;
    }
    // ICCCM incremental transfer: announce the size as INCR, then put one piece each time the
    // requestor deletes the property, and a zero-length piece at the end.
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = long(bytes.size());
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    Transfer& t = transfers_[{requestor, property}];
    t.bytes = std::move(bytes);
    t.type = type;
    t.offset = 0;
    t.lastStep = std::chrono::steady_clock::now();
}

void X11ClipboardOwner::continueTransfer(unsigned long requestor, unsigned long property) {
    auto it = transfers_.find({requestor, property});
    if (it == transfers_.end()) return;
    Display* d = conn_->display();
    Transfer& t = it->second;
    const long piece = std::min(incrementSize(), long(t.bytes.size()) - t.offset);
    XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.bytes.constData() + t.offset), int(piece));
    t.offset += piece;
    t.lastStep = std::chrono::steady_clock::now();
    if (piece == 0) { // the empty piece went out: done
        transfers_.erase(it);
        if (std::none_of(transfers_.begin(), transfers_.end(),
                         [&](const auto& e) { return e.first.first == requestor; }))
            XSelectInput(d, requestor, NoEventMask);
    }
    XFlush(d);
}

void X11ClipboardOwner::dropStalledTransfers() {
    const auto now = std::chrono::steady_clock::now();
    const auto stall = std::chrono::duration<double>(incrementalStallSeconds);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (now - it->second.lastStep > stall) {
            XSelectInput(conn_->display(), it->first.first, NoEventMask);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace talvora::x11
