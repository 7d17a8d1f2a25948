/*
 * Makes folders and files that only the owner can read and write: folders are created with mode
 * 0700, new files with 0600, and existing files are tightened to 0600. The file functions call
 * restrictToOwner when a file is already there. Each function reports failure through its return
 * value rather than by throwing.
 */
#include "core/PrivateFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talvora {

namespace {
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
} // namespace

// An existing directory counts as success. It is chmod-ed only when asked, and a failure of that
// chmod is not reported.
bool createPrivateFolder(const fs::path& folder, bool tightenExisting) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        if (tightenExisting) ::chmod(folder.c_str(), kFolderMode);
        return true;
    }
    // Parents are made with the default mode and their errors are ignored; a missing parent shows
    // up as a mkdir failure just below.
    if (folder.has_parent_path() && folder.parent_path() != folder) fs::create_directories(folder.parent_path(), ec);
    // EEXIST is tolerated because something else may create the folder first; the final check
    // below still returns false if that something is a regular file.
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    return fs::is_directory(folder, ec);
}

void restrictToOwner(const fs::path& file) {
    struct stat st {};
    // lstat does not follow symlinks, so a symlink is never chmod-ed, and neither is the file it
    // points to. Comparing all 07777 bits means leftover setuid, setgid or sticky bits also
    // trigger the chmod.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode)
        ::chmod(file.c_str(), kFileMode);
}

bool createPrivateFile(const fs::path& file) {
    // O_EXCL means the 0600 mode is applied only to a file this call creates.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Any existing path returns true, even one that is not a regular file.
    if (errno != EEXIST) return false;
    restrictToOwner(file);
    return true;
}

std::FILE* openPrivateFileForWriting(const fs::path& file) {
    // The mode takes effect only on creation; an existing file is truncated and keeps its mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    // On success the FILE owns the descriptor and the caller must fclose it; on failure the
    // descriptor is closed here.
    if (!f) ::close(fd);
    return f;
}

} // namespace talvora
