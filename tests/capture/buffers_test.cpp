// The pre-roll ring, the hold buffer and the resampler on their own.
#include "speech/AudioRingBuffer.h"
#include "speech/HoldBuffer.h"
#include "speech/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace talvora;

namespace {
std::vector<float> ramp(int from, int n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), static_cast<float>(from));
    return v;
}
} // namespace

TEST(PrerollRing, KeepsTheLatestSamplesOldestFirst) {
    AudioRingBuffer ring(16000);
    auto a = ramp(0, 10000);
    ring.write(a.data(), 10000);
    EXPECT_EQ(ring.toArray(), a);

    // 20000 samples in chunks of 3000 (the last one short): the last 16000, oldest first.
    AudioRingBuffer chunked(16000);
    auto all = ramp(0, 20000);
    for (int off = 0; off < 20000; off += 3000) chunked.write(all.data() + off, std::min(3000, 20000 - off));
    EXPECT_EQ(chunked.toArray(), ramp(4000, 16000));

    // One write longer than the ring keeps its tail.
    AudioRingBuffer once(16000);
    once.write(all.data(), 20000);
    EXPECT_EQ(once.toArray(), ramp(4000, 16000));

    once.clear();
    EXPECT_TRUE(once.toArray().empty());
    EXPECT_EQ(once.capacity(), 16000);
}

TEST(PrerollRing, CapacityRuleClampsLengths) {
    struct Case {
        double seconds;
        std::int64_t samples;
    };
    const Case cases[] = {
        {0.0, 1},
        {0.5, 8000},
        {1.0, 16000},
        {5.0, 80000},
        {7.5, 80000},                                     // above the 5 s limit
        {1e300, 80000},                                   // would allocate without bound
        {-3.0, 1},                                        // negative
        {std::numeric_limits<double>::quiet_NaN(), 1},    // not a number
        {std::numeric_limits<double>::infinity(), 80000}, // infinite
        {-std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioRingBuffer::capacityForSeconds(c.seconds), c.samples) << c.seconds;

    // A one-sample ring holds the last sample received.
    AudioRingBuffer one(AudioRingBuffer::capacityForSeconds(0));
    auto v = ramp(1, 5);
    one.write(v.data(), 3);
    one.write(v.data() + 3, 2);
    EXPECT_EQ(one.toArray(), std::vector<float>{5.0f});
}

TEST(HoldBuffer, KeepsTheLatestSamplesUnderTheCap) {
    HoldBuffer hold(1000);
    hold.assign(ramp(0, 300));
    auto rest = ramp(300, 2000);
    for (int off = 0; off < 2000; off += 128) hold.append(rest.data() + off, std::min(128, 2000 - off));
    EXPECT_EQ(hold.size(), 1000);
    EXPECT_EQ(hold.take(), ramp(1300, 1000));
    EXPECT_EQ(hold.size(), 0);
    EXPECT_TRUE(hold.take().empty());

    // A snapshot longer than the cap keeps its tail; a single huge append likewise.
    hold.assign(ramp(0, 1500));
    EXPECT_EQ(hold.take(), ramp(500, 1000));
    hold.append(rest.data(), 10);
    hold.append(rest.data(), 2000);
    EXPECT_EQ(hold.take(), ramp(1300, 1000));
}

TEST(HoldBuffer, TwoHundredSecondHoldReturnsTheLast180Seconds) {
    HoldBuffer hold;
    std::vector<float> preroll(16000, -1.0f);
    hold.assign(preroll);
    std::vector<float> chunk(1365);
    const int chunks = 200 * 16000 / 1365 + 1;
    for (int c = 0; c < chunks; ++c) {
        for (int i = 0; i < 1365; ++i) chunk[i] = static_cast<float>(c);
        hold.append(chunk.data(), 1365);
    }
    auto out = hold.take();
    ASSERT_EQ(out.size(), 2880000u);
    EXPECT_EQ(out.back(), static_cast<float>(chunks - 1));
    EXPECT_NE(out.front(), -1.0f); // the pre-roll has left the recording
    for (size_t i = 1; i < out.size(); ++i)
        ASSERT_LE(out[i - 1], out[i]) << i; // in order, nothing repeated out of place
}

// Over a long capture the output keeps pace with the exact ratio: a block yields its truncated
// share or one more, the total never runs ahead, and no input is held back or lost. (A per-block
// cap of the truncated share alone leaves a fraction of a sample per block behind, which piles up
// as held-back input until it is thrown away, or as delay growing inside the resampler.)
TEST(SampleRateConverter, LongCapturesKeepEverySample) {
    EXPECT_EQ(SampleRateConverter::outputCapacity(48000, 4096), 1365u);
    EXPECT_EQ(SampleRateConverter::outputCapacity(44100, 4096), 1486u);
    EXPECT_THROW(SampleRateConverter(0.0), std::runtime_error);

    for (double rate : {48000.0, 44100.0}) {
        SampleRateConverter conv(rate);
        std::vector<float> block(4096), out;
        const std::size_t share = SampleRateConverter::outputCapacity(rate, block.size());
        std::uint64_t in = 0, total = 0;
        for (int b = 0; b < 20000; ++b) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = 0.25f * static_cast<float>(std::sin(0.01 * static_cast<double>(in + i)));
            ASSERT_TRUE(conv.convert(block.data(), block.size(), out));
            in += block.size();
            total += out.size();
            ASSERT_LE(out.size(), share + 1) << rate << " block " << b;
            const auto exact = static_cast<std::uint64_t>(static_cast<long double>(in) * 16000 / rate);
            ASSERT_LE(total, exact) << rate << " block " << b;
            // Only the resampler's own delay (about 35 ms) separates the two; it does not grow.
            ASSERT_LE(exact - total, 1024u) << rate << " block " << b;
            ASSERT_LE(conv.backlog(), 64u) << rate << " block " << b;
        }
    }
}

// Each block enters the resampler once and the filter state runs on: a sine fed block by block
// comes out as one continuous sine. A block fed twice would jump its phase back.
TEST(SampleRateConverter, SineStaysContinuousAcrossBlocks) {
    const double f = 440.0;
    SampleRateConverter conv(48000);
    std::vector<float> block(4096), out, all;
    long n = 0;
    for (int b = 0; b < 40; ++b) {
        for (auto& s : block) s = static_cast<float>(0.5 * std::sin(2 * M_PI * f * static_cast<double>(n++) / 48000.0));
        ASSERT_TRUE(conv.convert(block.data(), block.size(), out));
        all.insert(all.end(), out.begin(), out.end());
    }
    ASSERT_GT(all.size(), 40000u);
    // Best delay of an ideal 16 kHz sine against the output, judged on the second half.
    double best = 0;
    for (int d = 0; d < 400; ++d) {
        double dot = 0, e1 = 0, e2 = 0;
        for (size_t i = all.size() / 2; i < all.size(); ++i) {
            const double ideal = 0.5 * std::sin(2 * M_PI * f * (static_cast<double>(i) - d) / 16000.0);
            dot += ideal * all[i];
            e1 += ideal * ideal;
            e2 += static_cast<double>(all[i]) * all[i];
        }
        best = std::max(best, dot / std::sqrt(e1 * e2));
    }
    EXPECT_GT(best, 0.999);
}
