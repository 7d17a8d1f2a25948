#pragma once
// Where the application's packaged resources (images, the voice-activity weights) are looked for,
// in order: the layouts an installation puts beside the executable first, the source tree's
// resources/ (a build run from its build folder) last. Plain C++, so the engines' tools share it.
// Header only: the build-tree folder comes from TALVORA_RESOURCES_DIR of the including target.

#include <filesystem>
#include <system_error>
#include <vector>

namespace talvora {

// The folder of the running executable (from /proc/self/exe), empty when unknown.
inline std::filesystem::path executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// <exe>/resources (a self-contained folder), <exe>/../share/talvora/resources (an installed
// prefix), then the build tree's folder. Folders are listed whether or not they exist.
inline std::vector<std::filesystem::path> resourceSearchOrder(const std::filesystem::path& exeFolder,
                                                              const std::filesystem::path& buildTreeFolder) {
    std::vector<std::filesystem::path> folders;
    if (!exeFolder.empty()) {
        folders.push_back(exeFolder / "resources");
        folders.push_back(exeFolder.parent_path() / "share" / "talvora" / "resources");
    }
    if (!buildTreeFolder.empty()) folders.push_back(buildTreeFolder);
    return folders;
}

#ifdef TALVORA_RESOURCES_DIR
inline std::vector<std::filesystem::path> resourceSearchOrder() {
    return resourceSearchOrder(executableFolder(), TALVORA_RESOURCES_DIR);
}
#endif

} // namespace talvora
