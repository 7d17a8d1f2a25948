/*
 * Resolves the home folder and the XDG base folders, then walks each existing folder from the base
 * down to the wanted one. The path is refused when one of those folders belongs to another user
 * or, for ownerWrites, may be written by others. findUserFolder and userFolderBelow split the path
 * into a start and a rest, failingFolderOnTheWay walks it, and failedCheck judges each step. Group
 * write access is accepted only for the user's private group, which is looked up in the password
 * and group databases.
 */
#include "base/UserFolders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace talvora {

namespace {

fs::path passwordDatabaseHome() {
    // getpwuid_r returns ERANGE when the buffer is too small. The buffer starts at sysconf's hint,
    // or 16384 bytes when there is none, and doubles until the entry fits or the buffer reaches 1
    // MiB.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // A missing or relative home directory counts as unknown, so callers refuse instead of storing
    // relative to the working folder.
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return {};
    return fs::path(found->pw_dir);
}

struct Base {
    const char* variable;
    const char* underHome;
};

Base baseOf(UserFolderKind kind) {
    switch (kind) {
    case UserFolderKind::config: return {"XDG_CONFIG_HOME", ".config"};
    case UserFolderKind::data: return {"XDG_DATA_HOME", ".local/share"};
    case UserFolderKind::state: return {"XDG_STATE_HOME", ".local/state"};
    case UserFolderKind::cache: return {"XDG_CACHE_HOME", ".cache"};
    }
    return {"XDG_CONFIG_HOME", ".config"};
}

// Whether another account of the password database has `gid` as its primary group (such members
// are not listed in the group's entry).
bool isOthersPrimaryGroup(gid_t gid, uid_t self) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* pw = nullptr;
    bool found = false;
    static std::mutex enumeration; // setpwent/getpwent_r share one position per process
    std::lock_guard lock(enumeration);
    ::setpwent();
    for (;;) {
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &pw);
        // A buffer that is too small retries the same entry with twice the space, up to 1 MiB. An
        // ERANGE past that size ends the scan with found still false.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The end of the database, or any other error, stops the scan.
        if (error != 0 || !pw) break;
        if (pw->pw_gid == gid && pw->pw_uid != self) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

// Whether a group-writable folder's group is the user's own private group: the user's primary
// group, with no member listed but the user and no other account's primary group.
bool isPrivateGroup(gid_t gid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> pwBuffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pwEntry {};
    struct passwd* pw = nullptr;
    // Any lookup failure counts as not private, so the group-writable folder is refused.
    if (::getpwuid_r(::getuid(), &pwEntry, pwBuffer.data(), pwBuffer.size(), &pw) != 0 || !pw) return false;
    if (pw->pw_gid != gid) return false;
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> grBuffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group grEntry {};
    struct group* gr = nullptr;
    while (::getgrgid_r(gid, &grEntry, grBuffer.data(), grBuffer.size(), &gr) == ERANGE && grBuffer.size() < (1u << 20))
        grBuffer.resize(grBuffer.size() * 2);
    if (!gr) return false;
    // Only the user may be listed. An empty member list passes, because members whose primary
    // group this is are not listed and are checked next.
    for (char** member = gr->gr_mem; member && *member; ++member)
        if (std::strcmp(*member, pw->pw_name) != 0) return false;
    return !isOthersPrimaryGroup(gid, pw->pw_uid);
}

std::string modeText(mode_t mode) {
    char text[8];
    // Keeps the permission bits as four octal digits. For example, mode 040775 gives "0775".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the folder at `p` fails the check; empty when it passes or does not exist (made by us later).
std::string failedCheck(const fs::path& p, FolderCheck check) {
    struct stat st {};
    // Any stat failure, such as a path that does not exist yet, passes the check.
    if (::stat(p.c_str(), &st) != 0) return {};
    struct stat link {};
    if (::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A linked folder: the folder that holds its target could have the target swapped.
        std::error_code ec;
        const fs::path target = fs::canonical(p, ec);
        struct stat holder {};
        // A holder owned by root is accepted as well as one owned by the user. If canonical or the
        // holder's stat fails, this test is skipped.
        if (!ec && target.has_parent_path() && ::stat(target.parent_path().c_str(), &holder) == 0 &&
            holder.st_uid != ::getuid() && holder.st_uid != 0)
            return p.string() + " links into " + target.parent_path().string() +
                   ", which belongs to another user (uid " + std::to_string(holder.st_uid) + ")";
    }
    if (st.st_uid != ::getuid()) return p.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Write bits are checked only on folders, and only for ownerWrites; a file on the way is
    // judged by its owner alone.
    if (check == FolderCheck::ownerWrites && S_ISDIR(st.st_mode)) {
        if (st.st_mode & S_IWOTH)
            return p.string() + " may be written by other users (mode " + modeText(st.st_mode) + ")";
        if ((st.st_mode & S_IWGRP) && !isPrivateGroup(st.st_gid))
            return p.string() + " may be written by its group (gid " + std::to_string(st.st_gid) + ", mode " +
                   modeText(st.st_mode) + ")";
    }
    return {};
}

// The first existing folder of `start`, `start`/first part, ... `start`/rest that fails the check,
// with why; empty when there is none.
std::string failingFolderOnTheWay(const fs::path& start, const fs::path& rest, FolderCheck check) {
    fs::path at = start;
    // The start itself is checked first, so a foreign or writable base is refused even when rest
    // is empty.
    if (auto why = failedCheck(at, check); !why.empty()) return why;
    for (const auto& part : rest) {
        // Empty and "." parts add nothing and are skipped; every other part, ".." included, is
        // appended and checked.
        if (part.empty() || part == ".") continue;
        at /= part;
        if (auto why = failedCheck(at, check); !why.empty()) return why;
    }
    return {};
}

UserFolder checkedFolder(const fs::path& start, const fs::path& rest, FolderCheck check) {
    const fs::path folder = rest.empty() ? start : start / rest;
    if (auto why = failingFolderOnTheWay(start, rest, check); !why.empty())
        return {{}, "refusing " + folder.string() + ": " + why + "; nothing is read or written there"};
    return {folder, {}};
}

} // namespace

fs::path userHomeFolder() {
    const char* home = std::getenv("HOME");
    // Only an absolute HOME is used; an empty or relative one falls back to the password database.
    if (home && home[0] == '/') return fs::path(home);
    return passwordDatabaseHome();
}

UserFolder findUserFolder(UserFolderKind kind, const fs::path& sub, FolderCheck check) {
    const Base base = baseOf(kind);
    fs::path start;
    fs::path rest;
    const char* xdg = std::getenv(base.variable);
    // An XDG variable counts only when it is absolute. Otherwise the start is the home folder and
    // the rest is the kind's default. For example, data with sub "models" gives rest
    // .local/share/models, so the check begins at the home folder itself.
    if (xdg && xdg[0] == '/') {
        start = fs::path(xdg);
        rest = sub;
    } else {
        start = userHomeFolder();
        if (start.empty())
            return {{},
                    "no home folder is known (HOME is unset and the password database has no entry for uid " +
                        std::to_string(::getuid()) + "); nothing is stored"};
        rest = sub.empty() ? fs::path(base.underHome) : fs::path(base.underHome) / sub;
    }
    return checkedFolder(start, rest, check);
}

UserFolder userFolderBelow(const fs::path& base, const fs::path& sub, FolderCheck check) {
    if (base.empty() || !base.is_absolute()) return {{}, "no home folder is known; nothing is read there"};
    return checkedFolder(base, sub, check);
}

std::string foreignItemBelow(const fs::path& folder) {
    std::error_code ec;
    // Any error while opening or advancing the iterator ends the walk and yields empty. With
    // directory_options::none, links to folders are reported but not descended into.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // A link is judged by what it points at: that is what would be read.
        if (::stat(it->path().c_str(), &st) != 0) continue;
        if (st.st_uid == ::getuid()) continue;
        std::string what = it->path().string();
        if (it->is_symlink(ec)) what += " (a link to " + fs::canonical(it->path(), ec).string() + ")";
        return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    return {};
}

} // namespace talvora
