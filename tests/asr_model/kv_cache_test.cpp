// The key/value cache keeps every cached position of every layer when it grows, and trimming
// then feeding again overwrites only the dropped positions.
#include "asr/KVCache.h"

#include <gtest/gtest.h>

using namespace talvora::asr;

namespace {

float tagOf(int layer, int plane, int pos, int i) {
    return static_cast<float>(((layer * 2 + plane) * 1000 + pos) * 10 + i);
}

void feed(KVCache& c, int n) {
    c.reserve(n);
    for (int l = 0; l < c.layerCount(); ++l)
        for (int p = c.length(); p < c.length() + n; ++p)
            for (int i = 0; i < c.kvWidth(); ++i) {
                c.keys(l, p)[i] = tagOf(l, 0, p, i);
                c.values(l, p)[i] = tagOf(l, 1, p, i);
            }
    c.advance(n);
}

void expectIntact(const KVCache& c) {
    for (int l = 0; l < c.layerCount(); ++l)
        for (int p = 0; p < c.length(); ++p)
            for (int i = 0; i < c.kvWidth(); ++i) {
                ASSERT_EQ(c.keys(l, p)[i], tagOf(l, 0, p, i)) << "layer " << l << " position " << p;
                ASSERT_EQ(c.values(l, p)[i], tagOf(l, 1, p, i)) << "layer " << l << " position " << p;
            }
}

} // namespace

TEST(AsrKVCache, GrowingAndTrimmingKeepTheCachedPositions) {
    KVCache c(3, 5);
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
