/*
 * Checks how RuntimeResources finds and loads bundled files. The shipped images must decode. A
 * lookup walks the bundle folders with name, extension and subfolder candidates in order. A
 * slashed name is split into folder and name only when no folder is given. Rooted or climbing
 * names are refused, and an unreadable file gives way to the next candidate.
 */
#include "core/RuntimeResources.h"
#include "support/Harness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace talvora;
namespace fs = std::filesystem;

TEST(RuntimeResources, ShippedImagesLoad) {
    for (const auto& image :
         {RuntimeResources::appIcon(), RuntimeResources::statusBarIcon(), RuntimeResources::menuIllustration()}) {
        ASSERT_TRUE(image);
        EXPECT_FALSE(image->isNull());
    }
}

TEST(RuntimeResources, CandidateOrderSplitRetryAndUnreadableFiles) {
    test::ScopedXdgHome home;
    // bundleA holds files at its top level and bundleB only inside images/, so each result shows
    // which folder and subfolder matched.
    const fs::path top = home.root() / "bundleA", nested = home.root() / "bundleB";
    const fs::path png = fs::path(TALVORA_SOURCE_DIR) / "resources" / "images" / "AppIcon.png";
    fs::create_directories(top);
    fs::create_directories(nested / "images");
    fs::copy_file(png, top / "AppIcon.png"); // only at the top level
    fs::copy_file(png, nested / "images" / "Other.png");
    { std::ofstream(top / "Broken.png") << "not an image"; }
    fs::copy_file(png, nested / "images" / "Broken.png");
    const std::vector<fs::path> bundles{top, nested};

    // Top-level file found by the second candidate.
    EXPECT_EQ(RuntimeResources::url(bundles, "AppIcon", "png", "images"), std::nullopt);
    EXPECT_EQ(RuntimeResources::url(bundles, "AppIcon", "png", std::nullopt), top / "AppIcon.png");
    EXPECT_TRUE(RuntimeResources::loadImage(bundles, RuntimeResources::candidatesFor("AppIcon", "png")));

    // "images/Other" is found through the split retry only when no subdirectory is given.
    EXPECT_EQ(RuntimeResources::url(bundles, "images/Other", "png", std::nullopt), nested / "images" / "Other.png");
    EXPECT_EQ(RuntimeResources::url(bundles, "images/Other", "png", std::string("x")), std::nullopt);
    EXPECT_EQ(RuntimeResources::url(bundles, "/Other", "png", std::nullopt), std::nullopt);
    EXPECT_EQ(RuntimeResources::url(bundles, "../bundleA/AppIcon", "png", std::nullopt), std::nullopt);

    // A file that is not a readable image is skipped for the next candidate.
    auto image = RuntimeResources::loadImage(
        bundles, {{"Broken", "png", std::nullopt}, {"Broken", "png", std::string("images")}});
    // The first candidate reaches bundleA's text file, which fails to decode, and the second
    // candidate, with subfolder images, reaches bundleB's PNG.
    EXPECT_TRUE(image);
    EXPECT_FALSE(RuntimeResources::loadImage(bundles, {{"Broken", "png", std::nullopt}}));
}

TEST(RuntimeResources, SameFolderIsConsultedOnce) {
    auto bundles = RuntimeResources::candidateBundles();
    for (size_t i = 0; i < bundles.size(); ++i)
        for (size_t j = i + 1; j < bundles.size(); ++j) EXPECT_NE(bundles[i], bundles[j]);
    // The bundle list must be non-empty and begin with the normalised resources folder of the
    // source tree.
    ASSERT_FALSE(bundles.empty());
    EXPECT_EQ(bundles.front(), fs::weakly_canonical(fs::path(TALVORA_SOURCE_DIR) / "resources"));
}
