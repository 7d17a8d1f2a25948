/*
 * Wraps a replaceable KeyEventSource made by a factory. Each instance enters a shared live set
 * while it exists, so rechooseAll() can rebuild every one. install() keeps the caller's handler
 * and hands the inner source a forwarding lambda, so rechoose() can give the same handler to a new
 * inner source.
 */
#include "platform/linux/SwitchableKeyEventSource.h"

#include <vector>

namespace talvora {

SwitchableKeyEventSource::SwitchableKeyEventSource(Factory make,
                                                   std::shared_ptr<std::set<SwitchableKeyEventSource*>> live)
    : make_(std::move(make)), live_(std::move(live)), inner_(make_()) {
    if (live_) live_->insert(this);
}

SwitchableKeyEventSource::~SwitchableKeyEventSource() {
    if (live_) live_->erase(this);
    remove();
}

bool SwitchableKeyEventSource::install(std::function<void(const RawKeyEvent&)> handler) {
    handler_ = std::move(handler);
    // The lambda forwards through handler_, which remove() clears, so a late event after removal
    // reaches nobody.
    installed_ = inner_->install([this](const RawKeyEvent& ev) {
        if (handler_) handler_(ev);
    });
    return installed_;
}

void SwitchableKeyEventSource::remove() {
    if (installed_) inner_->remove();
    installed_ = false;
    handler_ = nullptr;
}

void SwitchableKeyEventSource::rechoose() {
    std::unique_ptr<KeyEventSource> next = make_();
    if (!installed_) {
        inner_ = std::move(next);
        return;
    }
    // Keys held in the old source are read before its removal and released through the handler, so
    // a hold never stays open across the switch.
    const std::set<unsigned> held = inner_->pressedKeycodes();
    inner_->remove(); // before the next one installs: both may want the same bus name or device
    if (handler_)
        for (unsigned code : held) handler_(RawKeyEvent{code, false});
    inner_ = std::move(next);
    installed_ = inner_->install([this](const RawKeyEvent& ev) {
        if (handler_) handler_(ev);
    });
}

void SwitchableKeyEventSource::rechooseAll(const std::set<SwitchableKeyEventSource*>& live) {
    // The set is copied, so the loop does not walk the set itself while each rechoose runs factory
    // code.
    const std::vector<SwitchableKeyEventSource*> each(live.begin(), live.end());
    for (SwitchableKeyEventSource* source : each) source->rechoose();
}

} // namespace talvora
