/*
 * Keeps the compositor's list of toplevel windows, to tell which one is in front, describe a given
 * one, and ask for one to be raised. ToplevelListener takes each handle's events: title, app id
 * and state are stored in pending fields, and the handle's done event copies them into the live
 * fields, so a toplevel is never seen half updated. Each toplevel gets a number from nextId_ for
 * the run, and callers use that number to name a window. Queries make a round trip first, so the
 * list includes everything the compositor has sent by then.
 */
#include "platform/wayland/ForeignToplevelTracker.h"

#include "platform/wayland/WaylandClient.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <wayland-client.h>

namespace talvora::wayland {

// An empty id is never ours. The application name is compared without regard to case; the desktop
// file name must match exactly, and counts only when one is set.
bool isOwnAppId(const std::string& appId) {
    if (appId.empty()) return false;
    const QString id = QString::fromStdString(appId);
    if (id.compare(QCoreApplication::applicationName(), Qt::CaseInsensitive) == 0) return true;
    return !QGuiApplication::desktopFileName().isEmpty() && id == QGuiApplication::desktopFileName();
}

struct ToplevelListener {
    static ForeignToplevelTracker::Toplevel* find(void* data, zwlr_foreign_toplevel_handle_v1* h) {
        auto& map = static_cast<ForeignToplevelTracker*>(data)->toplevels_;
        auto it = map.find(h);
        return it == map.end() ? nullptr : &it->second;
    }
    static void title(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
        if (auto* t = find(data, h)) t->pendingTitle = title ? title : "";
    }
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* appId) {
        if (auto* t = find(data, h)) t->pendingAppId = appId ? appId : "";
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    // pendingActivated is cleared first because the array lists every state that currently holds.
    // An array without activated therefore means the toplevel lost focus. The array holds uint32
    // values, so it has size / sizeof(uint32_t) entries.
    static void state(void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
        auto* t = find(data, h);
        if (!t) return;
        t->pendingActivated = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
            if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pendingActivated = true;
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1* h) {
        static_cast<ForeignToplevelTracker*>(data)->done(h);
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* h) {
        static_cast<ForeignToplevelTracker*>(data)->closed(h);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
};

namespace {
const zwlr_foreign_toplevel_handle_v1_listener handleListener = {
    &ToplevelListener::title, &ToplevelListener::appId, &ToplevelListener::outputEnter,
    &ToplevelListener::outputLeave, &ToplevelListener::state, &ToplevelListener::done,
    &ToplevelListener::closed, &ToplevelListener::parent};
} // namespace

ForeignToplevelTracker::ForeignToplevelTracker() : ForeignToplevelTracker(WaylandClient::shared()) {}

ForeignToplevelTracker::ForeignToplevelTracker(WaylandClient* client) : client_(client) {
    if (!client_) return;
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(client_->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (!manager_) return;
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {&ForeignToplevelTracker::onToplevel,
                                                                       &ForeignToplevelTracker::onFinished};
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    // The toplevels open now, each with its first "done".
    client_->roundtrip();
    client_->roundtrip();
}

ForeignToplevelTracker::~ForeignToplevelTracker() {
    for (auto& [handle, t] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager_) zwlr_foreign_toplevel_manager_v1_stop(manager_);
    if (client_) client_->flush();
}

void ForeignToplevelTracker::onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                                        zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<ForeignToplevelTracker*>(data);
    Toplevel t;
    // Ids start at 1 and are never reused, so 0 never names a toplevel; isFocused relies on this
    // to answer false for window 0.
    t.id = self->nextId_++;
    self->toplevels_.emplace(handle, t);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, self);
}

// After this, manager_ is null and isWatching turns false. Handles already known stay in
// toplevels_ until they close.
void ForeignToplevelTracker::onFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    auto* self = static_cast<ForeignToplevelTracker*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    self->manager_ = nullptr;
}

FrontApplication ForeignToplevelTracker::describe(const Toplevel& t) const {
    FrontApplication app;
    app.window = t.id;
    app.wmClass = t.appId;
    app.title = t.title;
    app.ours = isOwnAppId(t.appId);
    return app;
}

void ForeignToplevelTracker::done(zwlr_foreign_toplevel_handle_v1* handle) {
    auto it = toplevels_.find(handle);
    if (it == toplevels_.end()) return;
    Toplevel& t = it->second;
    // Only a change from not activated to activated is reported. A done that only changes the
    // front window's title, or keeps it active, triggers no callback. lastExternal_ records only
    // windows that are not ours, so our own windows coming to the front do not replace it.
    const bool becameActive = t.pendingActivated && !t.activated;
    t.appId = t.pendingAppId;
    t.title = t.pendingTitle;
    t.activated = t.pendingActivated;
    if (!becameActive) return;
    const FrontApplication app = describe(t);
    if (!app.ours) lastExternal_ = app;
    if (onActivated) onActivated(app);
}

// The entry is erased before the handle is destroyed, so no lookup can find the dead handle.
void ForeignToplevelTracker::closed(zwlr_foreign_toplevel_handle_v1* handle) {
    toplevels_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

void ForeignToplevelTracker::sync() {
    // Events read elsewhere on the connection are dispatched by now; a round trip brings the newest.
    if (client_) client_->roundtrip();
}

std::optional<FrontApplication> ForeignToplevelTracker::frontmost() {
    sync();
    // toplevels_ is ordered by handle address, so if more than one toplevel reports activated, the
    // one with the lowest address is returned.
    for (const auto& [handle, t] : toplevels_)
        if (t.activated) return describe(t);
    return std::nullopt;
}

std::optional<FrontApplication> ForeignToplevelTracker::describeWindow(unsigned long window) {
    sync();
    for (const auto& [handle, t] : toplevels_)
        if (t.id == window) return describe(t);
    return std::nullopt;
}

bool ForeignToplevelTracker::activate(pid_t) {
    // The compositor does not say which process a toplevel belongs to.
    return false;
}

bool ForeignToplevelTracker::activateWindow(unsigned long window) {
    if (!client_ || !client_->seat()) return false;
    for (const auto& [handle, t] : toplevels_) {
        if (t.id != window) continue;
        // Returns true once the request is sent; the compositor may still refuse to raise the
        // window.
        zwlr_foreign_toplevel_handle_v1_activate(handle, client_->seat());
        client_->flush();
        return true;
    }
    return false;
}

bool ForeignToplevelTracker::isFocused(unsigned long window) {
    auto front = frontmost();
    return window && front && front->window == window;
}

} // namespace talvora::wayland
