/*
 * Finds where a model's files live and whether they are complete. cacheDirs lists the candidate
 * folders in a fixed order: two namings of our own folder, the hub's cache under the home folder,
 * then a models folder below the cache. installedModelFolder takes the first candidate that is
 * complete, either by a hub snapshot or by the completion marker, and that holds nothing foreign.
 * markDownloadComplete writes that marker into our own folder, deleteCache removes only folders we
 * own, and cachedSize measures the first existing candidate.
 */
#include "speech/ModelManager.h"

#include "core/AppLogger.h"
#include "core/UserFolders.h"
#include "speech/ModelRepoId.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace talvora {

namespace {

const SystemLogger& log() { return SystemLogger::forCategory("models"); }

// A folder of our own below the user's cache folder; none when it is refused (said once).
std::optional<fs::path> ourCacheFolder(const fs::path& sub) {
    UserFolder folder = findUserFolder(UserFolderKind::cache, sub);
    // A refused folder is reported here and dropped, so callers see fewer candidates rather than
    // an error.
    if (!folder) {
        sayFolderRefusal(folder.refusal);
        return std::nullopt;
    }
    return folder.path;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so the replacement is never scanned again:
    // "org/name" with "--" gives "org--name".
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

bool itemExists(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at a link itself, so a dangling link still counts as present, while an
    // error counts as absent.
    return fs::exists(fs::symlink_status(p, ec));
}

bool hasMarker(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / ModelManager::markerName, ec);
}

} // namespace

std::vector<ModelManager::Candidate> ModelManager::cacheDirs(const std::string& repoId) const {
    // An invalid repository id gives no candidates, so every lookup below finds nothing for it.
    if (!isValidRepoId(repoId)) return {};
    const fs::path ours = fs::path("Talvora") / "models";
    std::vector<Candidate> dirs;
    auto addCached = [&dirs](const fs::path& sub, bool ownedByUs) {
        if (auto folder = ourCacheFolder(sub)) dirs.push_back({*folder, ownedByUs});
    };
    // The order matters: the first existing complete candidate wins, and downloadFolder writes
    // into this first form.
    addCached(ours / replaceAll(repoId, "/", "_"), true);
    addCached(ours / replaceAll(repoId, "/", "--"), true);
    // The hub's own cache sits under the home folder whatever the cache folder is; it is checked
    // from there down as our own are.
    if (const fs::path home = userHomeFolder(); !home.empty()) {
        const fs::path hub = fs::path(".cache") / "huggingface" / "hub" / ("models--" + replaceAll(repoId, "/", "--"));
        // The hub's folder is not ours, so it is never deleted or marked, and it is read as a
        // snapshot layout.
        if (UserFolder folder = userFolderBelow(home, hub))
            dirs.push_back({folder.path, false, true});
        else
            sayFolderRefusal(folder.refusal);
    }
    addCached(fs::path("models") / repoId, false);
    return dirs;
}

std::optional<fs::path> ModelManager::downloadFolder(const std::string& repoId) const {
    if (!isValidRepoId(repoId)) return std::nullopt;
    return ourCacheFolder(fs::path("Talvora") / "models" / replaceAll(repoId, "/", "_"));
}

std::optional<fs::path> ModelManager::completeHubSnapshot(const fs::path& hubFolder) {
    // The hub's client moves each file into place only once it is whole, so a snapshot that holds
    // the config and every weight file the index names is complete.
    if (UserFolder refs = userFolderBelow(hubFolder, "refs"); !refs || !foreignItemBelow(refs.path).empty())
        return std::nullopt;
    std::ifstream ref(hubFolder / "refs" / "main");
    std::string commit;
    if (!ref || !std::getline(ref, commit)) return std::nullopt;
    // Only the first line of refs/main is read. Trailing newlines, carriage returns and spaces are
    // trimmed, so "abc123\r" gives "abc123".
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' '))
        commit.pop_back();
    // The commit names one folder below snapshots, so a slash, "." or ".." is refused before any
    // path is built.
    if (commit.empty() || commit.find('/') != std::string::npos || commit == "." || commit == "..") return std::nullopt;
    const UserFolder checked = userFolderBelow(hubFolder, fs::path("snapshots") / commit);
    if (!checked) {
        sayFolderRefusal(checked.refusal);
        return std::nullopt;
    }
    const fs::path snapshot = checked.path;
    std::error_code ec;
    if (!fs::exists(snapshot / "config.json", ec)) return std::nullopt;
    std::ifstream indexFile(snapshot / "model.safetensors.index.json");
    // With an index, every file its weight_map names must exist, and a name containing ".." or
    // starting with a slash refuses the snapshot. Without an index, a single model.safetensors is
    // required.
    if (indexFile) {
        auto index = nlohmann::json::parse(indexFile, nullptr, false);
        if (index.is_discarded() || !index.contains("weight_map") || !index["weight_map"].is_object())
            return std::nullopt;
        for (auto& [name, file] : index["weight_map"].items()) {
            if (!file.is_string()) return std::nullopt;
            std::string f = file.get<std::string>();
            if (f.empty() || f.find("..") != std::string::npos || f.front() == '/' || !fs::exists(snapshot / f, ec))
                return std::nullopt;
        }
        return snapshot;
    }
    if (fs::exists(snapshot / "model.safetensors", ec)) return snapshot;
    return std::nullopt;
}

bool ModelManager::isCached(const std::string& repoId) const { return installedModelFolder(repoId).has_value(); }

std::optional<fs::path> ModelManager::installedModelFolder(const std::string& repoId) const {
    for (const auto& candidate : cacheDirs(repoId)) {
        if (!itemExists(candidate.path)) continue;
        std::optional<fs::path> complete;
        // A hub-layout candidate tries its snapshot first and then falls back to a marker in the
        // folder itself; every other candidate relies on the marker alone.
        if (candidate.hubLayout) complete = completeHubSnapshot(candidate.path);
        if (!complete && hasMarker(candidate.path)) complete = candidate.path;
        if (!complete) {
            log().send(AppLogLevel::debug,
                       "isCached: directory exists but has no completion marker: " + candidate.path.string());
            continue;
        }
        // The model's files are loaded from here and stay mapped while it is in use.
        if (const std::string why = foreignItemBelow(*complete); !why.empty()) {
            sayFolderRefusal("refusing the model in " + complete->string() + ": " + why + "; it is not loaded");
            continue;
        }
        log().send(AppLogLevel::debug, "isCached: found complete model at " + complete->string());
        return complete;
    }
    log().send(AppLogLevel::debug, "isCached: model not cached: " + repoId);
    return std::nullopt;
}

void ModelManager::markDownloadComplete(const std::string& repoId) const {
    for (const auto& candidate : cacheDirs(repoId)) {
        // Only the first existing folder we own gets the marker. An empty file is enough, since
        // hasMarker checks only that it is a regular file.
        if (!candidate.ownedByUs || !itemExists(candidate.path)) continue;
        fs::path marker = candidate.path / markerName;
        { std::ofstream out(marker, std::ios::trunc | std::ios::binary); }
        log().send(AppLogLevel::info, "markDownloadComplete: wrote marker at " + marker.string());
        return;
    }
    log().send(AppLogLevel::error, "markDownloadComplete: no cache directory found for " + repoId);
}

ModelManager::Deletion ModelManager::deleteCache(const std::string& repoId) const {
    Deletion deletion;
    for (const auto& candidate : cacheDirs(repoId)) {
        if (!itemExists(candidate.path)) continue;
        if (!candidate.ownedByUs) {
            // Another tool's folder: what is there was not written by us.
            deletion.left.push_back(candidate.path);
            continue;
        }
        // After the first failed removal, the remaining owned folders are skipped, though other
        // tools' folders are still reported in left.
        if (deletion.error) continue;
        fs::remove_all(candidate.path, deletion.error);
        if (deletion.error) continue;
        deletion.removed.push_back(candidate.path);
        log().send(AppLogLevel::info, "Deleted cache: " + candidate.path.string());
    }
    return deletion;
}

int64_t ModelManager::cachedSize(const std::string& repoId) const {
    // The first existing candidate is measured even when it is incomplete.
    for (const auto& candidate : cacheDirs(repoId)) {
        if (!itemExists(candidate.path)) continue;
        if (candidate.hubLayout) {
            // The hub's cache keeps the bytes once, in blobs/; snapshots only link to them.
            return directorySize(candidate.path / "blobs");
        }
        return directorySize(candidate.path);
    }
    return 0;
}

int64_t ModelManager::directorySize(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    // Folders that deny permission are skipped. An error opening the folder gives 0, and an error
    // mid-walk stops with the total so far.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sizeEc;
        auto status = it->symlink_status(sizeEc);
        if (sizeEc) continue;
        // Files count their length; folders the size the file system reports for them, as a
        // directory listing shows it.
        struct stat st {};
        // lstat does not follow links and links are neither files nor folders, so they add
        // nothing; the top folder itself is not counted either. Two 100-byte files in a subfolder
        // that lstat reports as 4096 bytes sum to 4296.
        if (::lstat(it->path().c_str(), &st) == 0 && (fs::is_regular_file(status) || fs::is_directory(status)))
            total += static_cast<int64_t>(st.st_size);
    }
    return total;
}

} // namespace talvora
