#pragma once
// Where the user's own files go: the base folders of the XDG base-directory rules, under the home
// folder unless their variable names an absolute path. The home folder is $HOME, else the one the
// password database gives for this user, never a shared folder such as /tmp. A folder that exists
// but belongs to another user is refused: whatever would be read or written there (commands in the
// preferences, the history, the log, the instance lock) could be read or planted by that user.

#include <filesystem>
#include <string>

namespace talvora {

enum class UserFolderKind {
    config, // $XDG_CONFIG_HOME, else ~/.config
    data,   // $XDG_DATA_HOME, else ~/.local/share
    state,  // $XDG_STATE_HOME, else ~/.local/state
    cache,  // $XDG_CACHE_HOME, else ~/.cache
};

struct UserFolder {
    std::filesystem::path path; // empty when refused
    std::string refusal;        // why there is no folder, for the user to read
    explicit operator bool() const { return refusal.empty(); }
};

// $HOME, else the password database's home folder of the real user; empty when neither is known.
std::filesystem::path userHomeFolder();

// The base folder of this kind with `sub` below it (nothing is created). Refused when no home
// folder is known, or when a folder on the way from the base (or the home folder) down to it exists
// and belongs to another user.
UserFolder findUserFolder(UserFolderKind kind, const std::filesystem::path& sub = {});

// Says a refusal once per text: on standard error and, when toLog, as a warning in the log.
void sayFolderRefusal(const std::string& refusal, bool toLog = true);

} // namespace talvora
