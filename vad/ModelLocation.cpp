/*
 * Builds the model path inside a resource folder and probes candidate folders in order for it.
 */
#include "vad/ModelLocation.h"

#include <system_error>

namespace talvora::vad {

std::filesystem::path modelPathIn(const std::filesystem::path& resourceFolder) {
    return resourceFolder / modelSubfolder / modelFileName;
}

std::optional<FoundModel> findModel(const std::vector<std::filesystem::path>& resourceFolders) {
    for (const auto& folder : resourceFolders) {
        if (folder.empty()) continue;
        std::error_code ec;
        auto file = modelPathIn(folder);
        // The first regular file in the given order wins; empty entries are skipped, and a
        // filesystem error counts as not found instead of throwing.
        if (std::filesystem::is_regular_file(file, ec)) return FoundModel{folder, file};
    }
    return std::nullopt;
}

} // namespace talvora::vad
