#pragma once
// What talvora-vad-probe prints for one recording: the probability of every whole 512-sample
// window from a fresh stream, as a JSON object.

#include "vad/SileroVad.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace talvora::vad {

// Throws wav::WavError when the file is not a 16 kHz mono 16-bit PCM or float WAV.
nlohmann::json probeReport(const SileroModel& model, const std::filesystem::path& wavFile);

} // namespace talvora::vad
