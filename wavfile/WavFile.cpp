/*
 * Reads and writes RIFF/WAVE audio as float samples. parseWav walks the chunks from byte 12, stops
 * at the first data chunk, then checks the format and the channel and rate limits and decodes.
 * Every error carries the given name. encodeFloatWav builds 32-bit float files, with optional
 * extra chunks placed between fmt and data. findChunk returns a chunk body by id. readSpeechWav
 * chains readWav and requireSpeechFormat. The byte helpers assemble values byte by byte, so
 * results do not depend on host byte order.
 */
#include "wavfile/WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace talvora::wav {

namespace {

constexpr uint16_t formatPcm = 1;
constexpr uint16_t formatFloat = 3;
constexpr uint16_t formatExtensible = 0xFFFE;

uint16_t le16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint32_t le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Ids are cut or space-padded to four characters, and the size field holds the unpadded body
// length.
void putChunk(std::string& out, std::string_view id, std::string_view body) {
    out.append(id.substr(0, 4));
    for (size_t i = id.size(); i < 4; ++i) out.push_back(' ');
    put32(out, static_cast<uint32_t>(body.size()));
    out.append(body);
    if (body.size() & 1u) out.push_back('\0'); // chunks are padded to even sizes
}

[[noreturn]] void fail(const std::string& name, const std::string& what) { throw WavError(name + ": " + what); }

} // namespace

WavAudio parseWav(std::string_view b, const std::string& name) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") fail(name, "not a RIFF/WAVE file");

    bool haveFmt = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::string_view data;
    bool haveData = false;

    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::string_view id = b.substr(pos, 4);
        const uint32_t size = le32(b.data() + pos + 4);
        const size_t bodyStart = pos + 8;
        const size_t available = b.size() - bodyStart;
        if (id == "fmt ") {
            if (size < 16 || size > available) fail(name, "fmt chunk is truncated");
            const char* f = b.data() + bodyStart;
            format = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            bits = le16(f + 14);
            if (format == formatExtensible) {
                if (size < 40) fail(name, "extensible fmt chunk is truncated");
                format = le16(f + 24); // first two bytes of the sub-format GUID
            }
            haveFmt = true;
        } else if (id == "data") {
            // Streams written without knowing their length carry 0 or 0xFFFFFFFF here.
            data = b.substr(bodyStart, (size == 0 || size > available) ? available : size);
            haveData = true;
            break;
        }
        if (size > available) break;
        // Skips the pad byte after an odd-sized chunk; a fmt chunk met after data is never read,
        // so the file then fails with no fmt chunk.
        pos = bodyStart + size + (size & 1u); // chunks are padded to even sizes
    }

    if (!haveFmt) fail(name, "no fmt chunk");
    if (!haveData) fail(name, "no data chunk");
    if (channels == 0 || channels > maxChannels)
        fail(name, "channel count " + std::to_string(channels) + " out of range");
    // Channel count and rate are range-checked before the sample format, so a file with a bad rate
    // fails on the rate first.
    if (rate == 0 || rate > maxSampleRate) fail(name, "sample rate " + std::to_string(rate) + " Hz out of range");

    WavAudio out;
    out.sampleRate = static_cast<int>(rate);
    out.channels = channels;
    if (format == formatPcm && bits == 16) {
        out.format = WavSampleFormat::Int16;
        // Trailing bytes that do not fill a whole sample are dropped.
        out.samples.resize(data.size() / 2);
        for (size_t i = 0; i < out.samples.size(); ++i)
            out.samples[i] = static_cast<float>(static_cast<int16_t>(le16(data.data() + 2 * i))) / 32768.0f;
    } else if (format == formatFloat && bits == 32) {
        out.format = WavSampleFormat::Float32;
        out.samples.resize(data.size() / 4);
        for (size_t i = 0; i < out.samples.size(); ++i) {
            const uint32_t word = le32(data.data() + 4 * i);
            std::memcpy(&out.samples[i], &word, 4);
        }
    } else {
        fail(name, "unsupported sample format (format tag " + std::to_string(format) + ", " + std::to_string(bits) +
                       " bits); only 16-bit PCM and 32-bit float are read");
    }
    return out;
}

std::string encodeFloatWav(const std::vector<float>& samples, int sampleRate, int channels,
                           const std::vector<WavChunk>& extraChunks) {
    std::string fmt;
    put16(fmt, formatFloat);
    put16(fmt, static_cast<uint16_t>(channels));
    put32(fmt, static_cast<uint32_t>(sampleRate));
    // Byte rate is rate x channels x 4, e.g. 16000 Hz mono gives 64000; the next field, block
    // align, is channels x 4.
    put32(fmt, static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * 4u);
    put16(fmt, static_cast<uint16_t>(channels * 4));
    put16(fmt, 32);
    std::string data(samples.size() * 4, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t word;
        std::memcpy(&word, &samples[i], 4);
        // The float's bit pattern is written least significant byte first, whatever the host
        // order.
        for (int k = 0; k < 4; ++k) data[4 * i + k] = static_cast<char>((word >> (8 * k)) & 0xff);
    }
    std::string body = "WAVE";
    putChunk(body, "fmt ", fmt);
    for (const auto& c : extraChunks) putChunk(body, c.id, c.body);
    putChunk(body, "data", data);
    std::string out = "RIFF";
    // The RIFF size counts everything after this field, including the "WAVE" tag.
    put32(out, static_cast<uint32_t>(body.size()));
    out += body;
    return out;
}

// Returns the first chunk with this id. Any chunk that claims more bytes than remain makes the
// whole search give nullopt, even when the id is not that chunk's.
std::optional<std::string_view> findChunk(std::string_view b, std::string_view id) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint32_t size = le32(b.data() + pos + 4);
        const size_t bodyStart = pos + 8;
        if (size > b.size() - bodyStart) return std::nullopt;
        if (b.substr(pos, 4) == id) return b.substr(bodyStart, size);
        pos = bodyStart + size + (size & 1u);
    }
    return std::nullopt;
}

// Views the vector's bytes in place and parses them with the string_view overload.
WavAudio parseWav(const std::vector<uint8_t>& bytes, const std::string& name) {
    return parseWav(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name);
}

WavAudio readWav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw WavError(file.string() + ": cannot open");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseWav(bytes, file.string());
}

// Checks only rate and channel count; the sample format was already limited by parseWav.
void requireSpeechFormat(const WavAudio& audio, const std::string& name) {
    if (audio.sampleRate != speechSampleRate || audio.channels != 1)
        fail(name, "expected " + std::to_string(speechSampleRate) + " Hz mono, got " +
                       std::to_string(audio.sampleRate) + " Hz with " + std::to_string(audio.channels) +
                       (audio.channels == 1 ? " channel" : " channels"));
}

WavAudio readSpeechWav(const std::filesystem::path& file) {
    WavAudio audio = readWav(file);
    requireSpeechFormat(audio, file.string());
    return audio;
}

} // namespace talvora::wav
