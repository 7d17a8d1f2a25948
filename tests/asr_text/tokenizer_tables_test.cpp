// The tokenizer's flat tables past the room they were sized for, with repeated keys.
#include "asr/tokenizer_tables.h"

#include <gtest/gtest.h>

#include <string>

using namespace talvora::asr;

TEST(TokenizerTables, StringIdTableGrowsAndKeepsTheFirstIdOfAKey) {
    StringIdTable t;
    t.reserve(4, 8); // far too small: every insert past a dozen rehashes
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(t.insert("tok" + std::to_string(i), i));
    EXPECT_FALSE(t.insert("tok17", 99999));
    EXPECT_TRUE(t.insert("", 7000)); // the empty string is a key like any other
    EXPECT_EQ(t.size(), 5001u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(t.find("tok" + std::to_string(i)), i);
    EXPECT_EQ(t.find(""), 7000);
    EXPECT_EQ(t.find("tok5000"), -1);
    EXPECT_EQ(StringIdTable().find("a"), -1);
    // A key's place is where it is kept, for a new key and for one already there.
    uint32_t place = 0;
    EXPECT_TRUE(t.insert("fresh", 8000, &place));
    EXPECT_EQ(t.keyAt(place), "fresh");
    EXPECT_FALSE(t.insert("tok42", 1, &place));
    EXPECT_EQ(t.keyAt(place), "tok42");
}

TEST(TokenizerTables, MergeTableGrowsAndKeepsTheFirstMergeOfAPair) {
    MergeTable t;
    t.reserve(2);
    for (int i = 0; i < 3000; ++i) t.insert(i, i % 7, {i, i + 1});
    t.insert(0, 0, {95, 42});     // repeated pair: ignored
    t.insert(0, 1, {3000, 3001}); // (0, 1) differs from (1, 0) and from (0, 0)
    EXPECT_EQ(t.size(), 3001u);
    for (int i = 0; i < 3000; ++i) {
        const MergeTable::Merge* m = t.find(i, i % 7);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->rank, i);
        EXPECT_EQ(m->merged, i + 1);
    }
    EXPECT_EQ(t.find(0, 1)->merged, 3001);
    EXPECT_EQ(t.find(1, 0), nullptr);
    EXPECT_EQ(MergeTable().find(0, 0), nullptr);
}
