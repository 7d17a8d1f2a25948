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
// Only 1 and 2 are ours (Talvora's own cache folder, which only this application writes): the marker
// is written only there, and deleting a model removes only those. The hub's cache (3) and the
// shared models folder (4) belong to other tools as well; they are read, never written.
// Every candidate, the hub's cache included, is checked as findUserFolder checks its own folders: a
// candidate with a folder on the way that belongs to another user is no candidate, and a model
// folder holding a file of another user (a link to one included) is not installed: nothing of
// theirs is loaded.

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
    struct Deletion {
        std::error_code error;                  // the first removal that failed; it ends the operation
        std::vector<std::filesystem::path> removed; // our own folders, removed
        std::vector<std::filesystem::path> left;    // existing folders of other tools, left in place
        explicit operator bool() const { return static_cast<bool>(error); }
    };
    // Removes our own existing candidate folders, and tells which folders of other tools that may
    // hold the model it left.
    Deletion deleteCache(const std::string& repoId) const;
    int64_t cachedSize(const std::string& repoId) const;

    // The folder to load the model from: the first candidate that counts as installed (for the hub's
    // cache, the snapshot folder that "main" points at). None when not installed.
    std::optional<std::filesystem::path> installedModelFolder(const std::string& repoId) const;

    // The folder a download fills (candidate 1). None for an invalid id or a refused cache folder.
    std::optional<std::filesystem::path> downloadFolder(const std::string& repoId) const;

    struct Candidate {
        std::filesystem::path path;
        bool ownedByUs;          // in Talvora's own cache folder
        bool hubLayout = false;  // the hub's cache layout (refs/, snapshots/, blobs/)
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
