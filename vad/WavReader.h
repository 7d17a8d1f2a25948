#pragma once
// A small RIFF/WAVE reader for the voice-activity probe and tests: 16-bit PCM or 32-bit float,
// any rate and channel count (the caller checks them). Samples come back as floats, int16 / 32768.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace talvora::vad {

class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved when channels > 1
};

WavAudio parseWav(std::string_view bytes);
WavAudio readWav(const std::filesystem::path& file);

} // namespace talvora::vad
