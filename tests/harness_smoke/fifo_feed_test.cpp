// fifo-feed's own behaviour, writing into a plain file: padding, WAV decoding (16-bit and float),
// raw pass-through, and refusal of input it cannot feed unchanged.
#include "HarnessTools.h"
#include "support/Harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace talvora::test;

namespace {

// Little-endian writers: put32 with 0x12345678 appends the bytes 78 56 34 12.
void put16(QByteArray& b, uint16_t v) { b.append(char(v & 0xff)).append(char(v >> 8)); }
void put32(QByteArray& b, uint32_t v) { put16(b, uint16_t(v & 0xffff)), put16(b, uint16_t(v >> 16)); }

// Builds a 44-byte canonical WAV header before the data; the RIFF size is 36 plus the data size,
// and for 16000 Hz mono 16-bit the byte rate is 32000 and the block align 2.
QByteArray wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const QByteArray& data) {
    QByteArray b("RIFF");
    put32(b, uint32_t(36 + data.size()));
    b.append("WAVEfmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, uint16_t(channels * bits / 8));
    put16(b, bits);
    b.append("data");
    put32(b, uint32_t(data.size()));
    return b + data;
}

QByteArray s16(const std::vector<int16_t>& samples) {
    QByteArray b;
    for (int16_t s : samples) put16(b, uint16_t(s));
    return b;
}

// Copies each float's bit pattern through memcpy and writes it little-endian as a 32-bit word.
QByteArray f32(const std::vector<float>& samples) {
    QByteArray b;
    for (float f : samples) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        put32(b, u);
    }
    return b;
}

class FifoFeed : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString write(const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    // Feeds input into out.raw; returns the exit status and the bytes written.
    std::pair<int, QByteArray> feed(QStringList args) {
        // Removed first, so a run that writes nothing reads back empty instead of an earlier
        // case's bytes.
        const QString out = dir.filePath("out.raw");
        QFile::remove(out);
        args << out;
        ToolResult r = runTool(fifoFeedPath(), args);
        QFile f(out);
        return {r.exitCode, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray()};
    }
};

TEST_F(FifoFeed, DecodesInputAndPadsWithSilence) {
    const std::vector<int16_t> samples = {1, -2, 32767, -32768, 300};
    const QByteArray silence(2 * 4000, '\0'); // 0.25 s at 16 kHz
    // The float case expects the values of scaling by 32767, rounding and clamping: 0.5 gives
    // 16384, -0.25 gives -8192, -1.0 gives -32767 and 1.5 is clamped to 32767.
    struct Case {
        const char* name;
        QByteArray file;
        QByteArray expected;
    } cases[] = {
        {"pcm16.wav", wav(1, 1, 16000, 16, s16(samples)), s16(samples)},
        {"float.wav", wav(3, 1, 16000, 32, f32({0.0f, 0.5f, -1.0f, 1.5f, -0.25f})),
         s16({0, 16384, -32767, 32767, -8192})},
        {"raw.raw", s16(samples), s16(samples)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, out] = feed({"--burst", "--pre", "0.25", "--post", "0.25", write(c.name, c.file)});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, silence + c.expected + silence);
    }
    // "none" feeds no input, so only the padding comes out: 0.5 s at 16 kHz is 8000 samples, or
    // 16000 bytes of zeros.
    auto [status, out] = feed({"--burst", "--pre", "0.5", "none"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, QByteArray(16000, '\0'));
}

// Stereo, 44.1 kHz, 8-bit and a raw file of odd length (3 bytes, half a sample) each exit with 1;
// an unknown option exits with 2.
TEST_F(FifoFeed, RefusesInputItCannotFeedUnchanged) {
    const QByteArray data = s16({1, 2, 3, 4});
    struct Case {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"stereo.wav", wav(1, 2, 16000, 16, data)},
        {"rate.wav", wav(1, 1, 44100, 16, data)},
        {"8bit.wav", wav(1, 1, 16000, 8, data)},
        {"odd.raw", QByteArray("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed({"--burst", write(c.name, c.file)}).first, 1);
    }
    EXPECT_EQ(feed({"--no-such-option", write("ok.raw", data)}).first, 2);
}

TEST_F(FifoFeed, PacesWritesAtRealTime) {
    QElapsedTimer t;
    t.start();
    // Without --burst the output is paced; 0.3 s of padding is 4800 samples, or 9600 bytes.
    auto [status, out] = feed({"--pre", "0.3", "none"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.size(), 2 * 4800);
    // The last chunk is due at 0.28 s; a lower bound only, so a busy machine cannot fail it.
    EXPECT_GE(t.elapsed(), 250);
}

} // namespace

namespace {

TEST_F(FifoFeed, FeedsSpeechMadeWithMakeSpeech) {
    // The shell exits 0 only when both tools are on PATH, since && stops at the first missing one.
    if (runTool("sh", {"-c", "command -v espeak-ng && command -v sox"}).exitCode != 0)
        GTEST_SKIP() << "needs espeak-ng and sox";
    const QString speech = dir.filePath("speech.wav");
    ToolResult made = runTool(harnessScript("make-speech.sh"), {"Hold the key and speak.", speech});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    auto [status, out] = feed({"--burst", speech});
    EXPECT_EQ(status, 0);
    // 16000 bytes is 8000 samples, half a second at 16 kHz.
    EXPECT_GT(out.size(), 2 * 8000) << "less than half a second of speech";
    int silent = 0;
    // Counts samples whose two bytes are both zero; out.size() / 2 / 2 is half the sample count.
    for (int i = 0; i + 1 < out.size(); i += 2) silent += out[i] == 0 && out[i + 1] == 0;
    EXPECT_LT(silent, out.size() / 2 / 2) << "mostly silence";
}

} // namespace
