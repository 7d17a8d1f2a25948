#pragma once
// A key source whose back end can change while it runs: the user turns reading the keyboard devices
// on or off, and the hold-key monitor, already watching, goes on with the newly chosen source. Keys
// down in the old source are released on the switch, so no hold stays open across it. Main thread.

#include "platform/KeyEventSource.h"

#include <functional>
#include <memory>
#include <set>

namespace talvora {

class SwitchableKeyEventSource : public KeyEventSource {
public:
    using Factory = std::function<std::unique_ptr<KeyEventSource>()>;
    // Every source made by the factory is alive while it is in `live`, so the one who switches
    // reaches it (see rechoose()).
    SwitchableKeyEventSource(Factory make, std::shared_ptr<std::set<SwitchableKeyEventSource*>> live);
    ~SwitchableKeyEventSource() override;

    bool canListen() override { return inner_->canListen(); }
    void requestListenAccess() override { inner_->requestListenAccess(); }
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override { return inner_->keycodesForKeysym(keysym); }
    std::set<unsigned> pressedKeycodes() override { return inner_->pressedKeycodes(); }
    std::optional<BoundHoldKey> boundHoldKey() const override { return inner_->boundHoldKey(); }

    // Makes the source afresh from the factory; an installed one is installed again.
    void rechoose();
    // Every source in `live` made afresh.
    static void rechooseAll(const std::set<SwitchableKeyEventSource*>& live);

private:
    Factory make_;
    std::shared_ptr<std::set<SwitchableKeyEventSource*>> live_;
    std::unique_ptr<KeyEventSource> inner_;
    std::function<void(const RawKeyEvent&)> handler_;
    bool installed_ = false;
};

} // namespace talvora
