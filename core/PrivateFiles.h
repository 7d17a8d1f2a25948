#pragma once
// The log and the history hold the user's words: their files are readable by the user alone
// (0600) and so are the folders the application makes for them (0700).

#include <filesystem>

namespace talvora {

// Makes the folder, with any missing parents (those keep the usual mode); a folder made here is
// 0700. An existing folder keeps its mode unless tightenExisting (the application's own folders).
// False when the folder does not exist afterwards.
bool createPrivateFolder(const std::filesystem::path& folder, bool tightenExisting);

// An existing file is set to 0600; a missing one is left missing.
void restrictToOwner(const std::filesystem::path& file);

// Creates an empty file of mode 0600 when none exists; an existing file is set to 0600.
bool createPrivateFile(const std::filesystem::path& file);

// Opens the file for writing (created 0600, or truncated); nullptr on failure.
std::FILE* openPrivateFileForWriting(const std::filesystem::path& file);

} // namespace talvora
