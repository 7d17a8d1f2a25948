/*
 * Decodes a WAV held in memory into float samples. The chunk list is walked from byte 12; a fmt
 * chunk sets the format, and the first data chunk is decoded and returned at once. Rate and
 * channel count are stored but not checked beyond being non-zero. Every multi-byte field is read
 * with memcpy in host byte order.
 */
#include "vad/WavReader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace talvora::vad {

namespace {

constexpr std::uint16_t formatPcm = 1;
constexpr std::uint16_t formatFloat = 3;
constexpr std::uint16_t formatExtensible = 0xFFFE;

std::uint32_t le32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t le16(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace

WavAudio parseWav(std::string_view b) {
    // The 12-byte RIFF header must be present; the RIFF size field at offset 4 is not read.
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") throw WavError("not a RIFF/WAVE file");
    std::size_t pos = 12;
    bool haveFormat = false;
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    // Stops when fewer than the 8 bytes of a chunk header remain.
    while (pos + 8 <= b.size()) {
        const std::string_view id = b.substr(pos, 4);
        const std::uint32_t size = le32(b.data() + pos + 4);
        pos += 8;
        const std::size_t available = b.size() - pos;
        if (id == "fmt ") {
            if (size < 16 || size > available) throw WavError("bad fmt chunk");
            format = le16(b.data() + pos);
            channels = le16(b.data() + pos + 2);
            rate = le32(b.data() + pos + 4);
            // Offsets 8 to 13 (byte rate and block align) are skipped; bits per sample sits at 14.
            bits = le16(b.data() + pos + 14);
            if (format == formatExtensible) {
                if (size < 40) throw WavError("bad extensible fmt chunk");
                // For the extensible format the real format tag is at offset 24, which needs the
                // 40-byte extended fmt chunk.
                format = le16(b.data() + pos + 24); // first two bytes of the sub-format GUID
            }
            haveFormat = true;
        } else if (id == "data") {
            // Unlike a scan that stops at data and checks afterwards, here fmt must come first
            // because data is decoded as soon as it is met.
            if (!haveFormat) throw WavError("data chunk before fmt chunk");
            if (channels == 0 || rate == 0) throw WavError("bad channel count or sample rate");
            // A size beyond the end (streamed writers leave it unset) means "up to the end".
            const std::size_t bytes = size > available ? available : size;
            WavAudio out;
            out.sampleRate = static_cast<int>(rate);
            out.channels = channels;
            const char* p = b.data() + pos;
            if (format == formatPcm && bits == 16) {
                // An odd trailing byte is dropped, and for float data any bytes past a multiple of
                // 4 are dropped.
                out.samples.resize(bytes / 2);
                for (std::size_t i = 0; i < out.samples.size(); ++i)
                    out.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(p + 2 * i))) / 32768.0f;
            } else if (format == formatFloat && bits == 32) {
                out.samples.resize(bytes / 4);
                std::memcpy(out.samples.data(), p, out.samples.size() * 4);
            } else {
                throw WavError("unsupported sample format " + std::to_string(format) + " with " + std::to_string(bits) +
                               " bits (16-bit PCM or 32-bit float only)");
            }
            return out;
        }
        // A chunk that claims more bytes than remain ends the scan, so a data chunk after it is
        // never seen.
        if (size > available) break;
        // Odd-sized chunks are followed by one pad byte.
        pos += size + (size & 1);
    }
    throw WavError("no data chunk");
}

WavAudio readWav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw WavError("cannot open " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseWav(bytes);
}

} // namespace talvora::vad
