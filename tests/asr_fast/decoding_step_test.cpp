// A decoding step runs its own path (a key/value head's query heads, key and value made by
// whichever threads claim them, its attention run by the last of them), unlike the pass over many
// positions. On the full-size model, with its many key/value heads of two query heads each, steps
// fed one position at a time give the logits the one-call pass gives for the same positions.
#include "asr/KVCache.h"
#include "asr/Model.h"
#include "asr/kernels/Kernels.h"
#include "bench/asr/SyntheticModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

using namespace talvora::asr;

TEST(AsrDecodingStep, StepsMatchTheManyPositionPassOnTheFullSizeModel) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("talvora-asr-step-" + std::to_string(::getpid()));
    talvora::bench::writeSyntheticModel(talvora::bench::SyntheticModelSpec{}, folder.string(), "");
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove_all(p); }
    } remove{folder};
    auto m = Model::load(folder.string());
    setArithmetic(Arithmetic::fp32);

    std::vector<int32_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(1000 + 37 * i);
    const Embeddings all = m->embed(ids);
    const int n = static_cast<int>(ids.size()), stepped = 4;
    KVCache whole = m->makeCache(), steps = m->makeCache();
    const Logits want = m->forward(all, whole, true);

    Embeddings head(n - stepped, all.cols);
    std::copy(all.row(0), all.row(n - stepped), head.data.begin());
    m->forward(head, steps);
    for (int i = n - stepped; i < n; ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        Embeddings one(1, all.cols);
        std::copy(all.row(i), all.row(i + 1), one.data.begin());
        const Logits got = m->forward(one, steps);
        float scale = 0, diff = 0;
        for (int c = 0; c < want.cols; ++c) {
            scale = std::max(scale, std::fabs(want.row(i)[c]));
            diff = std::max(diff, std::fabs(got.row(0)[c] - want.row(i)[c]));
        }
        ASSERT_GT(scale, 0.0f);
        EXPECT_LT(diff, 1e-4f * scale);
    }
    EXPECT_EQ(steps.length(), n);
}
