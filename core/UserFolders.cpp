#include "core/UserFolders.h"

#include "core/AppLogger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace talvora {

namespace {

fs::path passwordDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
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

// The first existing folder of `start`, `start`/first part, ... `start`/rest that belongs to someone
// else, with its owner; empty when there is none.
std::string foreignFolderOnTheWay(const fs::path& start, const fs::path& rest) {
    fs::path at = start;
    auto check = [&](const fs::path& p) -> std::string {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return {}; // missing: made by us later
        if (st.st_uid == ::getuid()) return {};
        return p.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    };
    if (auto why = check(at); !why.empty()) return why;
    for (const auto& part : rest) {
        if (part.empty() || part == ".") continue;
        at /= part;
        if (auto why = check(at); !why.empty()) return why;
    }
    return {};
}

} // namespace

fs::path userHomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home);
    return passwordDatabaseHome();
}

UserFolder findUserFolder(UserFolderKind kind, const fs::path& sub) {
    const Base base = baseOf(kind);
    fs::path start;
    fs::path rest;
    const char* xdg = std::getenv(base.variable);
    if (xdg && xdg[0] == '/') {
        start = fs::path(xdg);
        rest = sub;
    } else {
        start = userHomeFolder();
        if (start.empty())
            return {{}, "no home folder is known (HOME is unset and the password database has no entry for uid " +
                            std::to_string(::getuid()) + "); nothing is stored"};
        rest = sub.empty() ? fs::path(base.underHome) : fs::path(base.underHome) / sub;
    }
    const fs::path folder = rest.empty() ? start : start / rest;
    if (auto why = foreignFolderOnTheWay(start, rest); !why.empty())
        return {{}, "refusing " + folder.string() + ": " + why + "; nothing is read or written there"};
    return {folder, {}};
}

void sayFolderRefusal(const std::string& refusal, bool toLog) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(refusal).second) return;
    }
    std::fprintf(stderr, "talvora: %s\n", refusal.c_str());
    std::fflush(stderr);
    if (toLog) logWarn(refusal);
}

} // namespace talvora
