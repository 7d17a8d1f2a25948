#include "platform/linux/HoldCommandBesideKeySource.h"

namespace talvora {

HoldCommandBesideKeySource::HoldCommandBesideKeySource(std::unique_ptr<KeyEventSource> other,
                                                       std::unique_ptr<KeyEventSource> command)
    : other_(std::move(other)), command_(std::move(command)) {}

HoldCommandBesideKeySource::~HoldCommandBesideKeySource() { remove(); }

bool HoldCommandBesideKeySource::canListen() { return command_->canListen() || other_->canListen(); }

void HoldCommandBesideKeySource::requestListenAccess() { other_->requestListenAccess(); }

bool HoldCommandBesideKeySource::install(std::function<void(const RawKeyEvent&)> handler) {
    remove();
    // The other source asks its desktop for access as it installs, and stays installed when
    // refused, so a grant given later (Check Again) is heard; the command serves meanwhile.
    otherListens_ = other_->install(handler);
    const bool command = command_->install(std::move(handler));
    return command || otherListens_;
}

void HoldCommandBesideKeySource::remove() {
    other_->remove();
    command_->remove();
    otherListens_ = false;
}

std::vector<unsigned> HoldCommandBesideKeySource::keycodesForKeysym(unsigned long keysym) {
    std::vector<unsigned> codes = other_->keycodesForKeysym(keysym);
    for (unsigned code : command_->keycodesForKeysym(keysym)) codes.push_back(code);
    return codes;
}

std::set<unsigned> HoldCommandBesideKeySource::pressedKeycodes() {
    std::set<unsigned> codes = other_->pressedKeycodes();
    codes.merge(command_->pressedKeycodes());
    return codes;
}

std::optional<BoundHoldKey> HoldCommandBesideKeySource::boundHoldKey() const {
    // A hold begun by the command ends as the command's does (a toggle at the next press).
    if (auto command = command_->boundHoldKey(); command && command->endsOnPress) return command;
    // The keyboard devices bind nothing (none: the monitor judges the keys by the layout); the
    // desktop's shortcut names its key.
    if (otherListens_ && other_->canListen()) {
        auto key = other_->boundHoldKey();
        if (!key || !key->name.empty()) return key;
    }
    return command_->boundHoldKey();
}

} // namespace talvora
