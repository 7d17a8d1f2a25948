#pragma once
// RIFF/WAVE reader for 16-bit PCM and 32-bit float files, and a writer of 32-bit float ones. Samples come out as float: int16
// divided by 32768, float32 unchanged, interleaved when there is more than one channel.
// The speech models take 16 kHz mono only: readSpeechWav refuses anything else instead of
// letting other audio be read as if it were 16 kHz.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::wav {

inline constexpr int speechSampleRate = 16000;
// Rates outside this range are not audio any recorder writes: the header is broken.
inline constexpr uint32_t maxSampleRate = 384000;
inline constexpr uint16_t maxChannels = 64;

class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class WavSampleFormat { Int16, Float32 };

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    WavSampleFormat format = WavSampleFormat::Int16;
    std::vector<float> samples;
};

// Throws WavError naming the file and what is wrong with it (not RIFF/WAVE, no fmt or data
// chunk, a channel count or rate out of range, a sample format other than 16-bit PCM or 32-bit
// float).
WavAudio parseWav(std::string_view bytes, const std::string& nameForErrors = "WAV data");
WavAudio parseWav(const std::vector<uint8_t>& bytes, const std::string& nameForErrors = "WAV data");
WavAudio readWav(const std::filesystem::path& file);

// A chunk of the file's own besides "fmt " and "data": a four-character id and its body.
struct WavChunk {
    std::string id;
    std::string body;
};

// The bytes of a 32-bit float WAV file; the extra chunks go between "fmt " and "data", where
// readers that do not know them skip them.
std::string encodeFloatWav(const std::vector<float>& samples, int sampleRate, int channels,
                           const std::vector<WavChunk>& extraChunks = {});
// The body of the first top-level chunk with this id; none when the file has no such chunk or
// is not RIFF/WAVE.
std::optional<std::string_view> findChunk(std::string_view bytes, std::string_view id);

// Throws WavError unless the audio is 16 kHz mono.
void requireSpeechFormat(const WavAudio& audio, const std::string& nameForErrors);
// readWav, then requireSpeechFormat.
WavAudio readSpeechWav(const std::filesystem::path& file);

} // namespace talvora::wav
