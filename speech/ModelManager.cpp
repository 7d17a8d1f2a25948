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
    if (!folder) {
        sayFolderRefusal(folder.refusal);
        return std::nullopt;
    }
    return folder.path;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

bool itemExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool hasMarker(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / ModelManager::markerName, ec);
}

} // namespace

std::vector<ModelManager::Candidate> ModelManager::cacheDirs(const std::string& repoId) const {
    if (!isValidRepoId(repoId)) return {};
    const fs::path ours = fs::path("Talvora") / "models";
    std::vector<Candidate> dirs;
    auto addOurs = [&dirs](const fs::path& sub) {
        if (auto folder = ourCacheFolder(sub)) dirs.push_back({*folder, true});
    };
    addOurs(ours / replaceAll(repoId, "/", "_"));
    addOurs(ours / replaceAll(repoId, "/", "--"));
    if (const fs::path home = userHomeFolder(); !home.empty())
        dirs.push_back(
            {home / ".cache" / "huggingface" / "hub" / ("models--" + replaceAll(repoId, "/", "--")), false});
    addOurs(fs::path("models") / repoId);
    return dirs;
}

std::optional<fs::path> ModelManager::downloadFolder(const std::string& repoId) const {
    if (!isValidRepoId(repoId)) return std::nullopt;
    return ourCacheFolder(fs::path("Talvora") / "models" / replaceAll(repoId, "/", "_"));
}

std::optional<fs::path> ModelManager::completeHubSnapshot(const fs::path& hubFolder) {
    // The hub's client moves each file into place only once it is whole, so a snapshot that holds
    // the config and every weight file the index names is complete.
    std::ifstream ref(hubFolder / "refs" / "main");
    std::string commit;
    if (!ref || !std::getline(ref, commit)) return std::nullopt;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' '))
        commit.pop_back();
    if (commit.empty() || commit.find('/') != std::string::npos || commit == "." || commit == "..") return std::nullopt;
    fs::path snapshot = hubFolder / "snapshots" / commit;
    std::error_code ec;
    if (!fs::exists(snapshot / "config.json", ec)) return std::nullopt;
    std::ifstream indexFile(snapshot / "model.safetensors.index.json");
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
        if (hasMarker(candidate.path)) {
            log().send(AppLogLevel::debug, "isCached: found complete model at " + candidate.path.string());
            if (!candidate.ownedByUs) {
                if (auto snapshot = completeHubSnapshot(candidate.path)) return snapshot;
            }
            return candidate.path;
        }
        if (!candidate.ownedByUs) {
            if (auto snapshot = completeHubSnapshot(candidate.path)) {
                log().send(AppLogLevel::debug, "isCached: found complete hub snapshot at " + snapshot->string());
                return snapshot;
            }
        }
        log().send(AppLogLevel::debug,
                   "isCached: directory exists but has no completion marker: " + candidate.path.string());
    }
    log().send(AppLogLevel::debug, "isCached: model not cached: " + repoId);
    return std::nullopt;
}

void ModelManager::markDownloadComplete(const std::string& repoId) const {
    for (const auto& candidate : cacheDirs(repoId)) {
        if (!candidate.ownedByUs || !itemExists(candidate.path)) continue;
        fs::path marker = candidate.path / markerName;
        { std::ofstream out(marker, std::ios::trunc | std::ios::binary); }
        log().send(AppLogLevel::info, "markDownloadComplete: wrote marker at " + marker.string());
        return;
    }
    log().send(AppLogLevel::error, "markDownloadComplete: no cache directory found for " + repoId);
}

std::error_code ModelManager::deleteCache(const std::string& repoId) const {
    for (const auto& candidate : cacheDirs(repoId)) {
        if (!candidate.ownedByUs || !itemExists(candidate.path)) continue;
        std::error_code ec;
        fs::remove_all(candidate.path, ec);
        if (ec) return ec;
        log().send(AppLogLevel::info, "Deleted cache: " + candidate.path.string());
    }
    return {};
}

int64_t ModelManager::cachedSize(const std::string& repoId) const {
    for (const auto& candidate : cacheDirs(repoId)) {
        if (!itemExists(candidate.path)) continue;
        if (!candidate.ownedByUs) {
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
        if (::lstat(it->path().c_str(), &st) == 0 && (fs::is_regular_file(status) || fs::is_directory(status)))
            total += static_cast<int64_t>(st.st_size);
    }
    return total;
}

} // namespace talvora
