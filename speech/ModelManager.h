#pragma once
// Where speech models live on disk and whether a download is complete. A model counts as installed
// only when one of its candidate folders holds the empty marker ".download-complete", so a download
// that was cut off is never taken for an installed model.
//
// Candidates, in order, for "owner/name":
//   1. $XDG_CACHE_HOME/Talvora/models/owner_name       (the folder downloads fill)
//   2. $XDG_CACHE_HOME/Talvora/models/owner--name
//   3. ~/.cache/huggingface/hub/models--owner--name     (the model hub's own cache: read only to us;
//                                                        its files sit under snapshots/<commit>/)
//   4. $XDG_CACHE_HOME/models/owner/name
// Only 1, 2 and 4 are ours: the marker is written only into our own folders and deleting a model
// never touches the hub's shared cache. The cache and home folders are the user's own as
// findUserFolder finds them; a folder of ours that it refuses (another user's) is no candidate, and
// nothing is read from it or written into it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace talvora {

class ModelManager {
public:
    ModelManager() = default;

    bool isCached(const std::string& repoId) const;
    // Writes the marker into the folder that was downloaded (the first candidate) when it exists,
    // else into the first existing candidate of our own. Never fails outward.
    void markDownloadComplete(const std::string& repoId) const;
    // Removes our own existing candidate folders; the first failure ends the operation.
    std::error_code deleteCache(const std::string& repoId) const;
    int64_t cachedSize(const std::string& repoId) const;

    // The folder to load the model from: the first candidate that counts as installed (for the hub's
    // cache, the snapshot folder that "main" points at). None when not installed.
    std::optional<std::filesystem::path> installedModelFolder(const std::string& repoId) const;

    // The folder a download fills (candidate 1). None for an invalid id or a refused cache folder.
    std::optional<std::filesystem::path> downloadFolder(const std::string& repoId) const;

    struct Candidate {
        std::filesystem::path path;
        bool ownedByUs;
    };
    // The candidates in order, those refused left out; empty for an invalid id.
    std::vector<Candidate> cacheDirs(const std::string& repoId) const;

    static int64_t directorySize(const std::filesystem::path& folder);

    static constexpr const char* markerName = ".download-complete";

private:
    // For the hub's cache layout: the snapshot that refs/main names, when its weights are all there.
    static std::optional<std::filesystem::path> completeHubSnapshot(const std::filesystem::path& hubFolder);
};

} // namespace talvora
