#pragma once
// The window in front as the compositor's toplevel list tells it (zwlr_foreign_toplevel_manager_v1):
// the activated toplevel's application id stands for the window class, and its title comes with
// it; a toplevel is named by a number of ours for the run. Raising asks the compositor to activate
// the toplevel on our seat, which it may refuse.

#include "platform/FrontApplication.h"

#include <map>
#include <memory>

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace talvora::wayland {

class WaylandClient;

class ForeignToplevelTracker : public FrontApplicationTracker {
public:
    // On the shared connection; check isWatching().
    ForeignToplevelTracker();
    explicit ForeignToplevelTracker(WaylandClient* client);
    ~ForeignToplevelTracker() override;
    bool isWatching() const { return manager_ != nullptr; }

    std::optional<FrontApplication> frontmost() override;
    std::optional<FrontApplication> describeWindow(unsigned long window) override;
    std::optional<FrontApplication> lastExternal() const override { return lastExternal_; }
    bool activate(pid_t pid) override;
    bool activateWindow(unsigned long window) override;
    bool isFocused(unsigned long window) override;

    struct Toplevel {
        unsigned long id = 0;
        std::string appId, title;
        bool activated = false;
        // As last sent, before the compositor's "done" makes it the state.
        std::string pendingAppId, pendingTitle;
        bool pendingActivated = false;
    };

private:
    static void onToplevel(void*, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1*);
    static void onFinished(void*, zwlr_foreign_toplevel_manager_v1*);
    void done(zwlr_foreign_toplevel_handle_v1* handle);
    void closed(zwlr_foreign_toplevel_handle_v1* handle);
    FrontApplication describe(const Toplevel& t) const;
    void sync();

    WaylandClient* client_;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;
    unsigned long nextId_ = 1;
    std::optional<FrontApplication> lastExternal_;
    friend struct ToplevelListener;
};

// Whether an application id is one of this process's own windows (our XWayland windows carry
// our class, a native one our desktop file name).
bool isOwnAppId(const std::string& appId);

} // namespace talvora::wayland
