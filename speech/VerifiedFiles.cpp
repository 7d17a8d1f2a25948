/*
 * Keeps a per-folder record of the files already checked against a checksum: it is loaded from a
 * text file at construction and rewritten after each successful record. isVerified trusts an entry
 * only when the checksum matches and the file's current size and modification time, read by
 * describe, equal the stored ones. recordVerified captures those two values now, and save writes
 * every entry to a temporary file, then renames it onto the record file.
 */
#include "speech/VerifiedFiles.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace talvora {

VerifiedFiles::VerifiedFiles(fs::path folder) : folder_(std::move(folder)) {
    std::ifstream in(folder_ / fileName);
    // One line per file: checksum, size, modification time, then the relative path (may hold blanks).
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Entry e;
        std::string path;
        // Lines lacking any of the three leading fields are skipped, and a later line for the same
        // path overwrites an earlier one.
        if (!(fields >> e.checksum >> e.size >> e.modified)) continue;
        std::getline(fields >> std::ws, path);
        if (!path.empty()) entries_[path] = e;
    }
}

bool VerifiedFiles::describe(const fs::path& file, Entry& out) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) return false;
    auto time = fs::last_write_time(file, ec);
    if (ec) return false;
    out.size = static_cast<int64_t>(size);
    out.modified = static_cast<int64_t>(time.time_since_epoch().count());
    return true;
}

bool VerifiedFiles::isVerified(const std::string& relativePath, const std::string& checksum) const {
    auto it = entries_.find(relativePath);
    Entry now;
    return it != entries_.end() && it->second.checksum == checksum && describe(folder_ / relativePath, now) &&
           now.size == it->second.size && now.modified == it->second.modified;
}

void VerifiedFiles::recordVerified(const std::string& relativePath, const std::string& checksum) {
    Entry e;
    // A file whose size or time cannot be read is not recorded, and nothing is saved.
    if (!describe(folder_ / relativePath, e)) return;
    e.checksum = checksum;
    entries_[relativePath] = e;
    save();
}

void VerifiedFiles::save() const {
    const fs::path target = folder_ / fileName;
    const fs::path temporary = folder_ / temporaryFileName;
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [path, e] : entries_)
            out << e.checksum << ' ' << e.size << ' ' << e.modified << ' ' << path << '\n';
        if (!out.flush()) return;
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
}

} // namespace talvora
