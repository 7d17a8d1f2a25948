// Recordings kept for the next start: what is read back is what was kept, a write that never
// finished is never read, and a file that is not a kept recording is left alone.

#include "speech/KeptRecordings.h"
#include "support/Harness.h"
#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace talvora;
namespace fs = std::filesystem;

TEST(KeptRecordings, WhatIsReadBackIsWhatWasKept) {
    test::ScopedXdgHome home;
    const KeptRecordings store(KeptRecordings::folderBeside(home.data() / "Talvora" / "history.db"));
    EXPECT_TRUE(store.list().empty()); // no folder yet

    KeptRecording later{{0.5f, -0.25f, 1.0f}, "background", "1.7B-8bit", {"zh", {"甲", "b"}, std::nullopt}, 2000.5};
    KeptRecording earlier{std::vector<float>(16000, 0.125f), "push", "0.6B-8bit",
                          {"auto", {}, std::string("Programming talk")}, 1000.25};
    ASSERT_TRUE(store.save(later));
    ASSERT_TRUE(store.save(earlier));
    EXPECT_EQ(fs::status(store.folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Left behind by a write that never finished, and a file of someone else's.
    std::ofstream(store.folder() / "000000000000001-1-1.part") << "half";
    const fs::path foreign = store.folder() / "000000000000000-foreign.wav";
    {
        std::ofstream out(foreign, std::ios::binary);
        out << wav::encodeFloatWav({0.1f}, 16000, 1);
    }

    const auto files = store.list();
    ASSERT_EQ(files.size(), 3u); // oldest first; the unfinished write is gone
    EXPECT_EQ(files[0], foreign);
    EXPECT_FALSE(KeptRecordings::load(foreign));
    const auto first = KeptRecordings::load(files[1]);
    const auto second = KeptRecordings::load(files[2]);
    ASSERT_TRUE(first && second);
    for (const auto& [read, kept] : {std::pair{*first, earlier}, std::pair{*second, later}}) {
        EXPECT_EQ(read.samples, kept.samples);
        EXPECT_EQ(read.source, kept.source);
        EXPECT_EQ(read.asrModel, kept.asrModel);
        EXPECT_EQ(read.prompt, kept.prompt);
        EXPECT_DOUBLE_EQ(read.recordedAt, kept.recordedAt);
    }
    EXPECT_EQ(fs::status(files[1]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Any reader of WAV files hears the samples.
    EXPECT_EQ(wav::readSpeechWav(files[2]).samples, later.samples);

    KeptRecordings::remove(files[1]);
    EXPECT_EQ(store.list().size(), 2u);
}
