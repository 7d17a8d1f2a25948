#pragma once
// One running copy per user: an exclusive flock on a lock file in the user's runtime folder.
// The kernel drops the lock when its holder's process ends however it ends, so a lock left behind
// by a crashed copy is free again at once. Plain POSIX: decided before any Qt object exists.

#include <filesystem>
#include <optional>
#include <string>

namespace talvora {

class SingleInstanceLock {
public:
    enum class Outcome {
        acquired,    // this copy is the one that runs
        duplicate,   // another live copy holds the lock after every look
        unavailable, // no lock could be made (folder or file unusable): nothing to enforce with
    };

    // How long a copy keeps looking before it counts as a duplicate.
    struct Waits {
        int looks = 5;
        double intervalSeconds = 0.3;
    };
    // Set by a copy that starts its own replacement: the new copy waits for the old one to quit.
    static constexpr const char* relaunchWaitVariable = "TALVORA_RELAUNCH_WAIT";
    static constexpr double relaunchWaitSeconds = 8.0;
    // Five looks 0.3 s apart; with the relaunch variable set to 1, looks for relaunchWaitSeconds.
    // The variable is removed from the environment, so programs this copy starts do not inherit it.
    static Waits waitsFromEnvironment();

    // $XDG_RUNTIME_DIR/talvora.lock; without a usable runtime folder, talvora.lock in the log
    // folder ($XDG_STATE_HOME/Talvora). Empty when that folder is refused (it belongs to another
    // user, or no home folder is known); a lock on an empty path is unavailable.
    static std::filesystem::path defaultPath();

    // Looks for the lock at path. On success it is held for the life of this object; the lock
    // file then carries this process's id. A duplicate writes nothing.
    SingleInstanceLock(std::filesystem::path path, Waits waits);
    ~SingleInstanceLock();

    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    Outcome outcome() const { return outcome_; }
    // For unavailable: what went wrong.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    Outcome outcome_ = Outcome::unavailable;
    std::string error_;
};

} // namespace talvora
