/*
 * Checks the small value types and DebouncedSetter. Raw-string conversions must match case
 * exactly. Equality and hashing compare whole values, while id() identifies a value by only some
 * of its fields. The setter runs only the last request of a burst once its delay passes, or runs
 * it at once when destroyed.
 */
#include "core/DebouncedSetter.h"
#include "core/ValueTypes.h"

#include <gtest/gtest.h>
#include <unordered_set>

using namespace talvora;

TEST(ValueTypes, RawValuesAreExact) {
    EXPECT_EQ(asrLanguageFromRaw("zh"), ASRLanguage::zh);
    EXPECT_FALSE(asrLanguageFromRaw("Auto"));
    EXPECT_FALSE(asrLanguageFromRaw(""));
    EXPECT_STREQ(rawValue(ASRLanguage::auto_), "auto");
    EXPECT_EQ(engineStateFromRaw("ready"), EngineState::ready);
    EXPECT_FALSE(engineStateFromRaw("Ready"));
}

TEST(ValueTypes, IdentityVersusEquality) {
    DownloadTask a{"0.6B-8bit", "downloading", "native", 0.5, 1, 2, "", std::nullopt, true, 1765774012.5};
    DownloadTask b = a;
    b.updatedAt = 1765774012.25;
    EXPECT_NE(a, b);
    EXPECT_NE(a.id(), b.id());
    // id() joins the first field and updatedAt with a dash, so changing only updatedAt changes
    // both equality and identity.
    EXPECT_EQ(a.id(), "0.6B-8bit-1765774012.5");
    b = a;
    b.error = "";
    EXPECT_NE(a, b); // absent error equals only absent error
    EXPECT_NE(std::hash<DownloadTask>{}(a), std::hash<DownloadTask>{}(b));

    AudioDevice d1{1, "alsa_input.usb", "Mic", false}, d2{7, "alsa_input.usb", "Mic", false};
    EXPECT_NE(d1, d2);
    // The two devices differ only in their leading number, which id() leaves out, so they are
    // unequal but share an identity.
    EXPECT_EQ(d1.id(), d2.id());

    ASRModelOption m1{
        "0.6B-8bit", "mlx-community/Qwen3-ASR-0.6B-8bit", "0.6B", "8bit", "Qwen3-ASR 0.6B 8bit", 1006423607, "~960 MB"};
    ASRModelOption m2 = m1;
    m2.estimatedSizeLabel = "~1 GB";
    EXPECT_NE(m1, m2);
    EXPECT_EQ(m1.id(), m2.id());
    // m1 and m2 share an id yet differ in a field, so the set keys on full equality and holds two
    // elements, the repeated m1 collapsing.
    std::unordered_set<ASRModelOption> set{m1, m2, m1};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DebouncedSetter, OnlyTheLastOfABurstRunsAfterTheDelay) {
    ManualClock clock;
    std::vector<int> ran;
    double ranAt = 0;
    DebouncedSetter setter(250000000, clock);
    for (int i = 1; i <= 5; ++i) {
        setter.schedule([&, i] {
            ran.push_back(i);
            ranAt = clock.now();
        });
        clock.advance(0.1);
    }
    // Requests come at 0.0 to 0.4 s, 0.1 s apart and inside the 250 ms delay, so each one restarts
    // the wait; at 0.5 nothing has run, and the fifth request is due at 0.65.
    EXPECT_TRUE(ran.empty());
    clock.advance(0.15);
    EXPECT_EQ(ran, std::vector<int>{5});
    EXPECT_NEAR(ranAt - 1000.0, 0.4 + 0.25, 1e-9); // 250 ms after the fifth request

    setter.schedule([&] { ran.push_back(6); });
    clock.advance(0.3);
    setter.schedule([&] { ran.push_back(7); });
    clock.advance(0.3);
    EXPECT_EQ(ran, (std::vector<int>{5, 6, 7}));
    EXPECT_FALSE(setter.isPending());
}

TEST(DebouncedSetter, PendingEditRunsWhenTheOwnerGoesAway) {
    ManualClock clock;
    int ran = 0;
    {
        DebouncedSetter setter(250000000, clock);
        setter.schedule([&] { ++ran; });
        clock.advance(0.1);
    }
    // Destroying the setter ran the pending edit at once and dropped its timer, so advancing later
    // adds nothing.
    EXPECT_EQ(ran, 1);
    clock.advance(1.0);
    EXPECT_EQ(ran, 1); // and only once
    EXPECT_EQ(clock.pendingTimers(), 0u);
}
