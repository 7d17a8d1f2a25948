/*
 * Builds an xkbcommon keymap from layout names and searches it for the keys that carry a given key
 * symbol. Separately reads the system's layout names from a file of KEY=value lines. The two
 * functions share no state; a caller passes systemLayoutNames' result to keycodesInLayout.
 */
#include "platform/evdev/LayoutKeycodes.h"

#include <xkbcommon/xkbcommon.h>

#include <fstream>

namespace talvora::evdev {

// Returns keycodes as the compiled keymap numbers them. The result is empty when either the
// context or the keymap cannot be made.
std::vector<unsigned> keycodesInLayout(const LayoutNames& names, unsigned long keysym) {
    std::vector<unsigned> codes;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return codes;
    // An empty name becomes null, so xkbcommon uses its own default for that part.
    auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    // The rules field is null, so xkbcommon's default rules apply.
    const xkb_rule_names rmlvo{nullptr, orNull(names.model), orNull(names.layout), orNull(names.variant),
                               orNull(names.options)};
    if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            // The level scan stops at the first hit, so each key is pushed at most once. A symbol
            // on levels 0 and 2 of one key still yields one code.
            bool found = false;
            // The first group's levels: what the key does on the layout the user types with first.
            for (xkb_level_index_t level = 0; !found && level < xkb_keymap_num_levels_for_key(keymap, code, 0);
                 ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
                for (int i = 0; i < n; ++i)
                    if (syms[i] == keysym) found = true;
            }
            if (found) codes.push_back(code);
        }
        // The keymap is released before the context it was built from.
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return codes;
}

LayoutNames systemLayoutNames(const std::string& file) {
    LayoutNames names;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Skips lines without '=' and comment lines. line[0] exists here because a found '=' means
        // the line is not empty.
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // Strips one matching pair of quotes: "de" becomes de, while 'de" and a lone quote stay as
        // written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Unknown keys are ignored, and a key given twice keeps its last value.
        if (key == "XKBLAYOUT")
            names.layout = value;
        else if (key == "XKBVARIANT")
            names.variant = value;
        else if (key == "XKBOPTIONS")
            names.options = value;
        else if (key == "XKBMODEL")
            names.model = value;
    }
    return names;
}

} // namespace talvora::evdev
