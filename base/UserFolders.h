#pragma once
// Where the user's own files go: the base folders of the XDG base-directory rules, under the home
// folder unless their variable names an absolute path. The home folder is $HOME, else the one the
// password database gives for this user, never a shared folder such as /tmp. A folder that exists
// but belongs to another user is refused: whatever would be read or written there (commands in the
// preferences, the history, the log, the instance lock, a model's weights) could be read or planted
// by that user. Where what is read can run commands (the preferences), a folder on the way that
// others may write into is refused as well: they could put their own file, or folder, in its place.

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

enum class FolderCheck {
    owner,        // every folder on the way is the user's own
    ownerWrites,  // and none may be written by others: not by anyone (o+w), nor by a group other
                  // than the user's own private group (g+w)
};

// The base folder of this kind with `sub` below it (nothing is created). Refused when no home
// folder is known, or when a folder on the way from the base (or the home folder) down to it exists
// and fails the check.
UserFolder findUserFolder(UserFolderKind kind, const std::filesystem::path& sub = {},
                          FolderCheck check = FolderCheck::owner);

// `sub` below `base` (a folder of the user's that no XDG variable names, such as the home folder),
// checked from `base` down as findUserFolder checks its own.
UserFolder userFolderBelow(const std::filesystem::path& base, const std::filesystem::path& sub,
                           FolderCheck check = FolderCheck::owner);

// The first file or folder below `folder` (at any depth; a link counts as what it points at) that
// belongs to another user, with its owner; empty when there is none.
std::string foreignItemBelow(const std::filesystem::path& folder);

} // namespace talvora
