#pragma once
// WAV reader for 16-bit PCM and 32-bit float files, mono. Samples come out as float:
// int16 divided by 32768, float32 unchanged.
#include <cstdint>
#include <string>
#include <vector>

namespace talvora::asr {

enum class WavSampleFormat { Int16, Float32 };

struct WavAudio {
    int sampleRate = 0;
    WavSampleFormat format = WavSampleFormat::Int16;
    std::vector<float> samples;
};

// Throws std::runtime_error naming the file and what is wrong with it (not RIFF/WAVE, no fmt or
// data chunk, more than one channel, a sample format other than 16-bit PCM or 32-bit float).
WavAudio readWav(const std::string& path);
WavAudio parseWav(const std::vector<uint8_t>& bytes, const std::string& nameForErrors = "WAV data");

}  // namespace talvora::asr
