#pragma once
// The modifier keys that can serve as hold key. The raw value (the case name) is what the
// preferences store; the key symbols say which keys of the X keymap stand for each case.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvora {

enum class HoldKey { rightOption, rightCommand, rightControl, fn, leftControl, leftOption, leftCommand };

// Declaration order.
inline constexpr std::array<HoldKey, 7> allHoldKeys = {
    HoldKey::rightOption, HoldKey::rightCommand, HoldKey::rightControl, HoldKey::fn,
    HoldKey::leftControl, HoldKey::leftOption,   HoldKey::leftCommand};

std::string rawValue(HoldKey key);
// Exactly the seven raw strings; anything else gives nothing.
std::optional<HoldKey> holdKeyFromRawValue(std::string_view raw);

// The modifier group as an event flag mask (left and right key of one modifier share it).
unsigned long modifierFlag(HoldKey key);
// Glyph used in hint texts, e.g. "R⌥".
std::string glyph(HoldKey key);
// Name shown to the user, in this desktop's terms (e.g. "Right Alt").
std::string displayName(HoldKey key);

// Key symbols that stand for the key, in order of preference: the first one present in the keymap
// is used (right Option is Alt_R, or ISO_Level3_Shift where the layout puts AltGr there). Empty for
// fn, which the keyboard handles itself and X never reports.
std::vector<unsigned long> keysymsFor(HoldKey key);
// Whether the key can be watched at all here (false for fn).
bool isObservable(HoldKey key);

// A set of hold keys as the stored JSON array of raw strings, in declaration order, and back
// (unknown strings are skipped; anything that is not an array of strings gives nothing).
std::string encodeHoldKeys(const std::set<HoldKey>& keys);
std::optional<std::set<HoldKey>> decodeHoldKeys(std::string_view json);

} // namespace talvora
