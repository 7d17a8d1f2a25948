/*
 * Reads a RIFF/WAVE byte buffer into mono float samples. readWav loads the whole file into memory
 * and hands it to parseWav. parseWav checks the 12-byte RIFF/WAVE header, then walks the chunks
 * from offset 12 until it meets "data". Only a "fmt " chunk placed before "data" is seen, because
 * the walk stops there. It then checks the channel count and rate and converts the samples. Every
 * error is a std::runtime_error whose message starts with the given name.
 */
#include "asr/Wav.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace talvora::asr {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Both readers take little-endian fields on any host: bytes {0x34, 0x12} give 0x1234.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

}  // namespace

WavAudio parseWav(const std::vector<uint8_t>& bytes, const std::string& name) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        fail(name, "not a RIFF/WAVE file");

    bool haveFmt = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;

    size_t pos = 12;
    // Each chunk has an 8-byte header: a 4-byte id, then a 4-byte body size. available counts only
    // the bytes after that header.
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + pos;
        const uint32_t size = u32(chunk + 4);
        const size_t bodyStart = pos + 8;
        const size_t available = bytes.size() - bodyStart;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Body layout: format tag at 0, channels at 2, rate at 4, bits per sample at 14. The
            // byte rate and block align at 8 and 12 are not read.
            if (size < 16 || size > available) fail(name, "fmt chunk is truncated");
            const uint8_t* f = chunk + 8;
            format = u16(f);
            channels = u16(f + 2);
            rate = u32(f + 4);
            bits = u16(f + 14);
            if (format == kFormatExtensible) {
                // The extensible layout puts its sub-format after 24 bytes of fields, so a body
                // shorter than 40 bytes cannot hold it.
                if (size < 40) fail(name, "extensible fmt chunk is truncated");
                format = u16(f + 24);  // first two bytes of the sub-format GUID
            }
            haveFmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            // Streams written without knowing their length carry 0 or 0xFFFFFFFF here.
            dataSize = (size == 0 || size > available) ? available : size;
            break;
        }
        // A chunk claiming more bytes than remain ends the walk; if no data chunk was met by then,
        // the check below fails.
        if (size > available) break;
        // Example: a 5-byte body starting at 20 puts the next chunk at 26.
        pos = bodyStart + size + (size & 1u);  // chunks are padded to even sizes
    }

    if (!haveFmt) fail(name, "no fmt chunk");
    if (!data) fail(name, "no data chunk");
    if (channels != 1) fail(name, "has " + std::to_string(channels) + " channels, only mono is supported");
    if (rate == 0) fail(name, "sample rate is 0");

    WavAudio out;
    out.sampleRate = static_cast<int>(rate);
    if (format == kFormatPcm && bits == 16) {
        out.format = WavSampleFormat::Int16;
        // An odd trailing byte is dropped. 0x8000 becomes -1.0 and 0x7FFF becomes 0.99997, so the
        // scale is asymmetric by one step.
        const size_t n = dataSize / 2;
        out.samples.resize(n);
        for (size_t i = 0; i < n; ++i)
            out.samples[i] = static_cast<float>(static_cast<int16_t>(u16(data + 2 * i))) / 32768.0f;
    } else if (format == kFormatFloat && bits == 32) {
        out.format = WavSampleFormat::Float32;
        const size_t n = dataSize / 4;
        out.samples.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // The bits are assembled little-endian and then copied into the float, which avoids an
            // unaligned float load from the byte buffer.
            const uint32_t word = u32(data + 4 * i);
            std::memcpy(&out.samples[i], &word, 4);
        }
    } else {
        fail(name, "unsupported sample format (format tag " + std::to_string(format) + ", " +
                       std::to_string(bits) + " bits); only 16-bit PCM and 32-bit float are read");
    }
    return out;
}

WavAudio readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    // The extra parentheses make this a vector construction rather than a function declaration.
    // The whole file is read before parsing.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseWav(bytes, path);
}

}  // namespace talvora::asr
