#include "app/SingleInstance.h"

#include "core/UserFolders.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talvora {

namespace {

// A runtime folder counts only when it is ours and private, as the base-directory rules demand.
bool usableRuntimeFolder(const char* dir) {
    if (!dir || !*dir || dir[0] != '/') return false;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}


std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

} // namespace

SingleInstanceLock::Waits SingleInstanceLock::waitsFromEnvironment() {
    Waits waits;
    const char* relaunch = std::getenv(relaunchWaitVariable);
    if (relaunch && std::string(relaunch) == "1")
        waits.looks = static_cast<int>(std::ceil(relaunchWaitSeconds / waits.intervalSeconds));
    ::unsetenv(relaunchWaitVariable);
    return waits;
}

fs::path SingleInstanceLock::defaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (usableRuntimeFolder(runtime)) return fs::path(runtime) / "talvora.lock";
    // Never a shared folder: a lock file there could be held, or replaced, by another user.
    const UserFolder state = findUserFolder(UserFolderKind::state, "Talvora");
    if (!state) {
        sayFolderRefusal("instance lock: " + state.refusal);
        return {};
    }
    return state.path / "talvora.lock";
}

SingleInstanceLock::SingleInstanceLock(fs::path path, Waits waits) : path_(std::move(path)) {
    if (path_.empty()) {
        error_ = "no private folder for the lock file";
        return;
    }
    std::error_code ec;
    if (!path_.parent_path().empty() && !fs::exists(path_.parent_path(), ec)) {
        fs::create_directories(path_.parent_path(), ec);
        if (ec) {
            error_ = "cannot create " + path_.parent_path().string() + ": " + ec.message();
            return;
        }
    }
    // No truncation here: a duplicate must leave the holder's file as it is.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = errnoText("cannot open " + path_.string());
        return;
    }
    const int looks = std::max(1, waits.looks);
    for (int look = 0; look < looks; ++look) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            outcome_ = Outcome::acquired;
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = errnoText("cannot lock " + path_.string());
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // Every look that finds the other copy is followed by a wait, the last one too.
        std::this_thread::sleep_for(std::chrono::duration<double>(waits.intervalSeconds));
    }
    outcome_ = Outcome::duplicate;
    ::close(fd_);
    fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_); // releases the lock; the file stays for the next copy
}

} // namespace talvora
