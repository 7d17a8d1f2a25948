#pragma once
// Which files of a model folder have already been checked against their listed checksum (SHA-256
// or git blob id), so that a later download attempt need not read them again. Kept as a small text file in the model
// folder; an entry counts only while the file keeps the size and modification time it had when checked.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace talvora {

class VerifiedFiles {
public:
    static constexpr const char* fileName = ".verified-files";
    static constexpr const char* temporaryFileName = ".verified-files.tmp"; // while it is saved

    explicit VerifiedFiles(std::filesystem::path folder);

    // True when the file at `relativePath` was checked with this checksum and has not changed since.
    bool isVerified(const std::string& relativePath, const std::string& checksum) const;
    // Records the file as checked with this checksum (its size and time as they are now) and saves
    // the record. A record that cannot be saved only costs a hash on the next attempt.
    void recordVerified(const std::string& relativePath, const std::string& checksum);

private:
    struct Entry {
        std::string checksum;
        int64_t size = -1;
        int64_t modified = 0;
    };
    static bool describe(const std::filesystem::path& file, Entry& out);
    void save() const;

    std::filesystem::path folder_;
    std::map<std::string, Entry> entries_;
};

} // namespace talvora
