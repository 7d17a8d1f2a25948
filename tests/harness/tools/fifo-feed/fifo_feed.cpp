// fifo-feed: writes audio into the harness microphone's FIFO (or any FIFO or file), paced at real
// time or as one burst, padded with silence before and after. Run without arguments for the usage.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsage = R"(usage: fifo-feed [options] INPUT FIFO
       fifo-feed --drain FIFO
Writes 16-bit little-endian mono samples into FIFO.
  INPUT             a WAV file (16-bit PCM or 32-bit float, mono, at --rate), raw s16le samples
                    (any file that is not RIFF/WAVE), "-" for raw s16le on stdin, or "none" for
                    silence only (--pre/--post)
  --burst           write everything at once (default: paced at real time)
  --pre SECONDS     silence written before the audio (default 0)
  --post SECONDS    silence written after the audio (default 0)
  --rate HZ         sample rate of INPUT and of the pacing (default 16000); a WAV at another rate or
                    with more channels is refused: convert it first (sox in.wav -r 16000 -c 1 -b 16 out.wav)
  --chunk-ms MS     size of each paced write (default 20)
  --timeout SECONDS give up when the FIFO has no reader or takes no data for this long (default 10)
  --wait-capture SOURCE
                    before writing, wait (up to --timeout) until PulseAudio reports SOURCE as RUNNING,
                    i.e. someone records from it (asks `pactl list short sources`)
  --drain           read and discard whatever is waiting in FIFO, then exit
Exit status: 0 when everything was written, 1 on an error, 2 on a bad command line.
)";

struct Options {
    bool burst = false;
    bool drain = false;
    double pre = 0, post = 0;
    int rate = 16000;
    int chunkMs = 20;
    double timeout = 10;
    std::string waitSource;
    std::string input, fifo;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fifo-feed: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void badUsage(const std::string& message) {
    std::fprintf(stderr, "fifo-feed: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

double parseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno || end == text.c_str() || *end || !std::isfinite(v) || v < 0)
        badUsage(std::string("bad value for ") + what + ": " + text);
    return v;
}

Options parseArgs(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) badUsage(std::string(what) + " needs a value");
            return argv[++i];
        };
        if (a == "--burst")
            o.burst = true;
        else if (a == "--realtime")
            o.burst = false;
        else if (a == "--drain")
            o.drain = true;
        else if (a == "--pre")
            o.pre = parseNumber(value("--pre"), "--pre");
        else if (a == "--post")
            o.post = parseNumber(value("--post"), "--post");
        else if (a == "--rate")
            o.rate = int(parseNumber(value("--rate"), "--rate"));
        else if (a == "--chunk-ms")
            o.chunkMs = int(parseNumber(value("--chunk-ms"), "--chunk-ms"));
        else if (a == "--timeout")
            o.timeout = parseNumber(value("--timeout"), "--timeout");
        else if (a == "--wait-capture")
            o.waitSource = value("--wait-capture");
        else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a.size() > 1 && a[0] == '-' && a != "-")
            badUsage("unknown option " + a);
        else
            positional.push_back(a);
    }
    if (o.rate <= 0 || o.chunkMs <= 0) badUsage("--rate and --chunk-ms must be positive");
    if (o.drain) {
        if (positional.size() != 1) badUsage("--drain takes only FIFO");
        o.fifo = positional[0];
    } else {
        if (positional.size() != 2) badUsage("expected INPUT and FIFO");
        o.input = positional[0];
        o.fifo = positional[1];
    }
    return o;
}

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<unsigned char> readAll(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (path == "-") {
        unsigned char buf[65536];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        if (n < 0) fail(std::string("reading stdin: ") + std::strerror(errno));
        return bytes;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return bytes;
}

int16_t floatToS16(float x) {
    if (!std::isfinite(x)) return 0;
    long v = std::lrint(double(std::clamp(x, -1.0f, 1.0f)) * 32767.0);
    return int16_t(v);
}

// Samples of a RIFF/WAVE file; fails with a clear message on anything but mono 16-bit PCM or
// 32-bit float at the expected rate.
std::vector<int16_t> decodeWav(const std::vector<unsigned char>& b, int expectedRate, const std::string& name) {
    std::optional<uint16_t> format;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        uint32_t id = le32(&b[pos]);
        size_t size = le32(&b[pos + 4]);
        size_t body = pos + 8;
        size_t avail = b.size() - body;
        if (id == 0x20746d66) { // "fmt "
            if (size < 16 || avail < 16) fail(name + ": truncated fmt chunk");
            format = le16(&b[body]);
            channels = le16(&b[body + 2]);
            rate = le32(&b[body + 4]);
            bits = le16(&b[body + 14]);
            if (*format == 0xFFFE) {
                if (size < 26 || avail < 26) fail(name + ": truncated extensible fmt chunk");
                format = le16(&b[body + 24]);
            }
        } else if (id == 0x61746164) { // "data"
            if (!format) fail(name + ": data before fmt");
            if (channels != 1 || int(rate) != expectedRate)
                fail(name + ": " + std::to_string(channels) + " channel(s) at " + std::to_string(rate) +
                     " Hz; want mono at " + std::to_string(expectedRate) + " Hz (convert with sox first)");
            size = std::min(size, avail); // a streaming writer may leave the size open
            std::vector<int16_t> out;
            if (*format == 1 && bits == 16) {
                out.resize(size / 2);
                for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(le16(&b[body + 2 * i]));
            } else if (*format == 3 && bits == 32) {
                out.resize(size / 4);
                for (size_t i = 0; i < out.size(); ++i) {
                    uint32_t u = le32(&b[body + 4 * i]);
                    float f;
                    std::memcpy(&f, &u, 4);
                    out[i] = floatToS16(f);
                }
            } else {
                fail(name + ": unsupported sample format " + std::to_string(*format) + "/" + std::to_string(bits) +
                     " bits; want 16-bit PCM or 32-bit float");
            }
            return out;
        }
        if (size > avail) break;
        pos = body + size + (size & 1);
    }
    fail(name + ": no data chunk");
}

std::vector<int16_t> loadInput(const Options& o) {
    if (o.input == "none") return {};
    auto bytes = readAll(o.input);
    if (bytes.size() >= 12 && !std::memcmp(bytes.data(), "RIFF", 4) && !std::memcmp(&bytes[8], "WAVE", 4))
        return decodeWav(bytes, o.rate, o.input);
    if (bytes.size() % 2) fail(o.input + ": raw input has an odd number of bytes (want s16le samples)");
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(le16(&bytes[2 * i]));
    return out;
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool sourceRunning(const std::string& source) {
    FILE* p = ::popen("pactl list short sources 2>/dev/null", "r");
    if (!p) return false;
    char line[1024];
    bool running = false;
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream fields(line);
        std::string index, name, driver, spec1, spec2, spec3, state;
        fields >> index >> name;
        if (name != source) continue;
        // "<index>\t<name>\t<driver>\t<format> <channels> <rate>\t<state>": the state is last.
        std::string word, last;
        while (fields >> word) last = word;
        running = last == "RUNNING";
    }
    ::pclose(p);
    return running;
}

void waitCapture(const Options& o) {
    auto deadline = deadlineAfter(o.timeout);
    while (!sourceRunning(o.waitSource)) {
        if (Clock::now() > deadline)
            fail("nobody records from " + o.waitSource + " (waited " + std::to_string(o.timeout) + " s)");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int openWriter(const Options& o) {
    struct stat st {};
    bool isFifo = ::stat(o.fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    if (!isFifo) {
        int fd = ::open(o.fifo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot open " + o.fifo + ": " + std::strerror(errno));
        return fd;
    }
    auto deadline = deadlineAfter(o.timeout);
    for (;;) {
        int fd = ::open(o.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != ENXIO) fail("cannot open " + o.fifo + ": " + std::strerror(errno));
        if (Clock::now() > deadline) fail(o.fifo + " has no reader (waited " + std::to_string(o.timeout) + " s)");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Writes all bytes, waiting for room at most `timeout` seconds at a time.
void writeAll(int fd, const unsigned char* data, size_t size, const Options& o) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fail(std::string("writing ") + o.fifo + ": " + std::strerror(errno));
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, int(o.timeout * 1000));
        if (r == 0) fail(o.fifo + " took no data for " + std::to_string(o.timeout) + " s (is anybody reading it?)");
        if (r < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
        if (r > 0 && (p.revents & (POLLERR | POLLHUP))) fail(o.fifo + ": the reader went away");
    }
}

int drain(const Options& o) {
    int fd = ::open(o.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + o.fifo + ": " + std::strerror(errno));
    unsigned char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += size_t(n);
    ::close(fd);
    std::fprintf(stderr, "fifo-feed: drained %zu bytes\n", total);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Options o = parseArgs(argc, argv);
    if (o.drain) return drain(o);

    std::vector<int16_t> audio = loadInput(o);
    auto silence = [&](double seconds) { return size_t(std::llround(seconds * o.rate)); };
    std::vector<int16_t> samples(silence(o.pre), 0);
    samples.insert(samples.end(), audio.begin(), audio.end());
    samples.resize(samples.size() + silence(o.post), 0);
    std::vector<unsigned char> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        auto u = uint16_t(samples[i]);
        bytes[2 * i] = uint8_t(u & 0xff);
        bytes[2 * i + 1] = uint8_t(u >> 8);
    }

    if (!o.waitSource.empty()) waitCapture(o);
    int fd = openWriter(o);
    if (o.burst) {
        writeAll(fd, bytes.data(), bytes.size(), o);
    } else {
        const size_t chunkBytes = std::max<size_t>(2, size_t(o.rate) * size_t(o.chunkMs) / 1000 * 2);
        const auto start = Clock::now();
        for (size_t off = 0, k = 0; off < bytes.size(); off += chunkBytes, ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(int64_t(k) * o.chunkMs));
            writeAll(fd, bytes.data() + off, std::min(chunkBytes, bytes.size() - off), o);
        }
    }
    ::close(fd);
    std::fprintf(stderr, "fifo-feed: wrote %zu samples (%.2f s) to %s\n", samples.size(),
                 double(samples.size()) / o.rate, o.fifo.c_str());
    return 0;
}
