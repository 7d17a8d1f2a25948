#pragma once
// Where the voice-activity weights sit among the application's resources:
// <resources>/vad/silero_vad_16k_op15.onnx.

#include <filesystem>
#include <optional>
#include <vector>

namespace talvora::vad {

inline constexpr const char* modelSubfolder = "vad";
inline constexpr const char* modelFileName = "silero_vad_16k_op15.onnx";

// The model file inside one resource folder (whether or not it exists).
std::filesystem::path modelPathIn(const std::filesystem::path& resourceFolder);

// The first resource folder that holds the model file, with the file's path.
struct FoundModel {
    std::filesystem::path resourceFolder;
    std::filesystem::path modelFile;
};
std::optional<FoundModel> findModel(const std::vector<std::filesystem::path>& resourceFolders);

} // namespace talvora::vad
