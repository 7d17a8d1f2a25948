/*
 * Describes each push-to-talk hold key: its stored raw text, a modifier flag value, a short glyph,
 * a display name and the X11 keysyms that identify it. A key with no keysyms cannot be observed.
 * Sets of keys are saved as a JSON array of raw values and read back tolerantly. Every per-key
 * mapping is a switch over all seven keys, with an empty or zero fallback for values outside the
 * enum.
 */
#include "output/hotkey/HoldKey.h"

#include <nlohmann/json.hpp>

#include <X11/keysym.h>

namespace talvora {

std::string rawValue(HoldKey key) {
    switch (key) {
    case HoldKey::rightOption: return "rightOption";
    case HoldKey::rightCommand: return "rightCommand";
    case HoldKey::rightControl: return "rightControl";
    case HoldKey::fn: return "fn";
    case HoldKey::leftControl: return "leftControl";
    case HoldKey::leftOption: return "leftOption";
    case HoldKey::leftCommand: return "leftCommand";
    }
    return {};
}

// The key is found by comparing each of allHoldKeys' raw values with the text exactly.
std::optional<HoldKey> holdKeyFromRawValue(std::string_view raw) {
    for (HoldKey key : allHoldKeys)
        if (rawValue(key) == raw) return key;
    return std::nullopt;
}

// The left and right keys of each pair share one flag, so the flag alone cannot tell them apart.
unsigned long modifierFlag(HoldKey key) {
    switch (key) {
    case HoldKey::rightOption:
    case HoldKey::leftOption: return 0x80000;
    case HoldKey::rightCommand:
    case HoldKey::leftCommand: return 0x100000;
    case HoldKey::rightControl:
    case HoldKey::leftControl: return 0x40000;
    case HoldKey::fn: return 0x800000;
    }
    return 0;
}

std::string glyph(HoldKey key) {
    switch (key) {
    case HoldKey::rightOption: return "R⌥";
    case HoldKey::rightCommand: return "R⌘";
    case HoldKey::rightControl: return "R⌃";
    case HoldKey::fn: return "Fn";
    case HoldKey::leftControl: return "⌃";
    case HoldKey::leftOption: return "⌥";
    case HoldKey::leftCommand: return "⌘";
    }
    return {};
}

std::string displayName(HoldKey key) {
    switch (key) {
    case HoldKey::rightOption: return "Right Alt";
    case HoldKey::rightCommand: return "Right Super";
    case HoldKey::rightControl: return "Right Ctrl";
    case HoldKey::fn: return "Fn (not available on X11)";
    case HoldKey::leftControl: return "Left Ctrl";
    case HoldKey::leftOption: return "Left Alt";
    case HoldKey::leftCommand: return "Left Super";
    }
    return {};
}

std::vector<unsigned long> keysymsFor(HoldKey key) {
    switch (key) {
    // Right Alt is matched by either keysym, since keyboard layouts with AltGr report that key as
    // ISO_Level3_Shift.
    case HoldKey::rightOption: return {XK_Alt_R, XK_ISO_Level3_Shift};
    case HoldKey::rightCommand: return {XK_Super_R};
    case HoldKey::rightControl: return {XK_Control_R};
    // Fn has no keysym here, which is why isObservable is false for it.
    case HoldKey::fn: return {};
    case HoldKey::leftControl: return {XK_Control_L};
    case HoldKey::leftOption: return {XK_Alt_L};
    case HoldKey::leftCommand: return {XK_Super_L};
    }
    return {};
}

bool isObservable(HoldKey key) { return !keysymsFor(key).empty(); }

std::string encodeHoldKeys(const std::set<HoldKey>& keys) {
    nlohmann::json array = nlohmann::json::array();
    // Output follows the allHoldKeys order rather than the set's order, so the same set always
    // encodes to the same text.
    for (HoldKey key : allHoldKeys)
        if (keys.count(key)) array.push_back(rawValue(key));
    return array.dump();
}

std::optional<std::set<HoldKey>> decodeHoldKeys(std::string_view json) {
    // Parsing with exceptions off marks bad input as discarded instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::set<HoldKey> keys;
    for (const auto& item : parsed) {
        // A single non-string entry fails the whole decode. Unknown strings are skipped,
        // duplicates collapse in the set, and "[]" gives an empty set.
        if (!item.is_string()) return std::nullopt;
        if (auto key = holdKeyFromRawValue(item.get<std::string>())) keys.insert(*key);
    }
    return keys;
}

} // namespace talvora
