#pragma once
// Where the running copy answers the hold command on the session bus: `talvora hold down`, `up`
// and `toggle` from a line of the compositor's configuration (or the desktop's own shortcuts).

namespace talvora::wayland::holdbus {

inline constexpr const char* service = "com.brennic.talvora";
inline constexpr const char* path = "/com/brennic/talvora/Hold";
inline constexpr const char* interface = "com.brennic.talvora.Hold";

} // namespace talvora::wayland::holdbus
