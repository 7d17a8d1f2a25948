// The key/value cache keeps every cached position of every layer when it grows, and trimming
// then feeding again overwrites only the dropped positions.
#include "asr/KVCache.h"

#include <gtest/gtest.h>

using namespace talvora::asr;

namespace {

float tagOf(int layer, int plane, int head, int pos, int i) {
    return static_cast<float>((((layer * 2 + plane) * 4 + head) * 1000 + pos) * 10 + i);
}

void feed(KVCache& c, int n) {
    c.reserve(n);
    for (int l = 0; l < c.layerCount(); ++l)
        for (int p = c.length(); p < c.length() + n; ++p)
            for (int h = 0; h < c.headCount(); ++h)
                for (int i = 0; i < c.headDim(); ++i) {
                    c.keys(l, h, p)[i] = tagOf(l, 0, h, p, i);
                    c.values(l, h, p)[i] = tagOf(l, 1, h, p, i);
                }
    c.advance(n);
}

void expectIntact(const KVCache& c) {
    for (int l = 0; l < c.layerCount(); ++l)
        for (int p = 0; p < c.length(); ++p)
            for (int h = 0; h < c.headCount(); ++h)
                for (int i = 0; i < c.headDim(); ++i) {
                    // A head's rows follow one another.
                    ASSERT_EQ(c.keys(l, h, 0)[p * c.headDim() + i], tagOf(l, 0, h, p, i))
                        << "layer " << l << " head " << h << " position " << p;
                    ASSERT_EQ(c.values(l, h, 0)[p * c.headDim() + i], tagOf(l, 1, h, p, i))
                        << "layer " << l << " head " << h << " position " << p;
                }
}

} // namespace

TEST(AsrKVCache, GrowingAndTrimmingKeepTheCachedPositions) {
    KVCache c(3, 2, 5);
    feed(c, 10);
    expectIntact(c);
    // One position at a time past the first capacity, then a block far past the next one.
    for (int i = 0; i < 70; ++i) feed(c, 1);
    feed(c, 400);
    ASSERT_EQ(c.length(), 480);
    expectIntact(c);
    c.trim(30);
    feed(c, 300);
    EXPECT_EQ(c.length(), 750);
    expectIntact(c);
    c.trim(1000);
    EXPECT_EQ(c.length(), 0);
}
