/*
 * Finds the golden data under the fixtures folder and the weights in the source tree, both through
 * folder macros set at build time. It reads JSON files, WAV samples and the model for the VAD
 * tests.
 */
#pragma once
// Paths and loaders for the Silero golden data beside the checkout, and the shipped weights.

#include "vad/SileroVad.h"
#include "wavfile/WavFile.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace vadtest {

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(TALVORA_FIXTURES_DIR) / "vad" / name;
}

inline std::filesystem::path shippedModel() {
    return std::filesystem::path(TALVORA_SOURCE_DIR) / "resources" / "vad" / "silero_vad_16k_op15.onnx";
}

inline nlohmann::json readJson(const std::string& name) {
    std::ifstream in(fixture(name));
    return nlohmann::json::parse(in);
}

inline std::vector<float> clip(const std::string& name) {
    return talvora::wav::readSpeechWav(fixture(name + ".wav")).samples;
}

// The model is loaded on the first call and kept for the run. model() and sharedModel() each hold
// their own static, so the file is loaded at most twice.
inline const talvora::vad::SileroModel& model() {
    static const auto m = talvora::vad::SileroModel::load(shippedModel());
    return *m;
}

inline std::shared_ptr<const talvora::vad::SileroModel> sharedModel() {
    static const auto m = talvora::vad::SileroModel::load(shippedModel());
    return m;
}

} // namespace vadtest
