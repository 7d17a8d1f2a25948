/*
 * Checks how ModelManager turns a repo id into candidate cache folders, decides whether a model is
 * installed, sizes it, marks it complete and deletes it. Each test runs under a scoped XDG home
 * with HOME pointed inside the same temporary root, so all four candidates land there. The fixture
 * builds each expected path by hand, and the tests compare the manager's answers against them. A
 * folder counts as installed through a `.download-complete` marker, or, in the hub cache, through
 * a snapshot whose listed weight files all exist.
 */
#include "speech/ModelManager.h"
#include "support/Harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace talvora;

namespace {

// Writes exactly `bytes` copies of 'x', so the file size is known. The default of zero makes an
// empty file, which is how markers are made.
void touch(const fs::path& p, size_t bytes = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, 'x');
}

struct ModelManagerTest : ::testing::Test {
    test::ScopedXdgHome home;
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ModelManager manager;
    const std::string repo = "mlx-community/Qwen3-ASR-0.6B-8bit";
    // The hub path is built from HOME, so this keeps the hub candidate inside the temporary root.
    ModelManagerTest() { setenv("HOME", (home.root() / "home").c_str(), 1); }
    ~ModelManagerTest() override { setenv("HOME", savedHome.c_str(), 1); }
    // The first two candidates differ only in how the slash is replaced (`_` versus `--`); the
    // fourth keeps the owner/name nesting.
    fs::path first() const { return home.cache() / "Talvora/models/mlx-community_Qwen3-ASR-0.6B-8bit"; }
    fs::path second() const { return home.cache() / "Talvora/models/mlx-community--Qwen3-ASR-0.6B-8bit"; }
    fs::path hub() const {
        return home.root() / "home/.cache/huggingface/hub/models--mlx-community--Qwen3-ASR-0.6B-8bit";
    }
    fs::path fourth() const { return home.cache() / "models/mlx-community/Qwen3-ASR-0.6B-8bit"; }
};

} // namespace

// Order matters: downloads go to the first candidate.
TEST_F(ModelManagerTest, CandidatesInOrder) {
    auto dirs = manager.cacheDirs(repo);
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0].path, first());
    EXPECT_EQ(dirs[1].path, second());
    EXPECT_EQ(dirs[2].path, hub());
    EXPECT_FALSE(dirs[2].ownedByUs);
    EXPECT_EQ(dirs[3].path, fourth());
    EXPECT_EQ(manager.downloadFolder(repo), first());
}

TEST_F(ModelManagerTest, OnlyTheMarkerMakesAModelInstalled) {
    touch(first() / "model.safetensors", 1000);
    // A weight file without the marker is not an install.
    EXPECT_FALSE(manager.isCached(repo));
    manager.markDownloadComplete(repo);
    EXPECT_TRUE(fs::exists(first() / ".download-complete"));
    EXPECT_TRUE(manager.isCached(repo));
    EXPECT_EQ(manager.installedModelFolder(repo), first());
    // The marker is empty, so only the 1000 bytes of weights count.
    EXPECT_EQ(manager.cachedSize(repo), 1000);

    // A later candidate with a marker still counts when the first has none.
    fs::remove(first() / ".download-complete");
    touch(fourth() / ".download-complete");
    EXPECT_TRUE(manager.isCached(repo));
    EXPECT_EQ(manager.installedModelFolder(repo), fourth());
}

TEST_F(ModelManagerTest, NothingPresent) {
    EXPECT_FALSE(manager.isCached(repo));
    manager.markDownloadComplete(repo);
    // With no folder present, marking creates none.
    EXPECT_FALSE(fs::exists(first()));
    EXPECT_FALSE(manager.deleteCache(repo));
    EXPECT_EQ(manager.cachedSize(repo), 0);
}

TEST_F(ModelManagerTest, SizeCountsFilesAndFolders) {
    touch(first() / "a.bin", 1000);
    touch(first() / ".download-complete");
    EXPECT_EQ(manager.cachedSize(repo), 1000);
    fs::create_directories(first() / "sub");
    touch(first() / "sub" / "b.bin", 10);
    struct stat st {};
    ::lstat((first() / "sub").c_str(), &st);
    // The subfolder's own entry size, as lstat reports it, is added to 1000 + 10 file bytes.
    EXPECT_EQ(manager.cachedSize(repo), 1010 + st.st_size);
}

TEST_F(ModelManagerTest, HubCacheIsReadButNeverMarkedOrDeleted) {
    fs::path snapshot = hub() / "snapshots" / "abc123";
    // `refs/main` holds the snapshot name the hub resolves, and the index's weight_map lists the
    // two shards that must exist.
    touch(hub() / "refs" / "main");
    std::ofstream(hub() / "refs" / "main") << "abc123";
    touch(snapshot / "config.json", 10);
    std::ofstream(snapshot / "model.safetensors.index.json")
        << R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})";
    touch(snapshot / "model-1.safetensors", 10);
    EXPECT_FALSE(manager.isCached(repo)); // a weight file is missing
    touch(snapshot / "model-2.safetensors", 10);
    EXPECT_TRUE(manager.isCached(repo));
    // The snapshot folder itself, not the hub root, is returned.
    EXPECT_EQ(manager.installedModelFolder(repo), snapshot);

    manager.markDownloadComplete(repo);
    // The hub is read-only: no marker is written there.
    EXPECT_FALSE(fs::exists(hub() / ".download-complete"));
}

// Delete removes only what this application wrote, its own cache folder, and names the folders of
// other tools it left: the hub's cache and the shared models folder.
TEST_F(ModelManagerTest, DeleteRemovesOnlyOurOwnFoldersAndSaysWhatItLeft) {
    touch(first() / "model.safetensors", 5);
    touch(second() / "model.safetensors", 5);
    touch(hub() / "snapshots" / "abc" / "model.safetensors", 5);
    touch(fourth() / "model.safetensors", 5);
    touch(fourth() / ".download-complete");
    const ModelManager::Deletion deletion = manager.deleteCache(repo);
    EXPECT_FALSE(deletion);
    // Both lists follow candidate order. The fourth folder is left even though it held a marker.
    EXPECT_EQ(deletion.removed, (std::vector<fs::path>{first(), second()}));
    EXPECT_EQ(deletion.left, (std::vector<fs::path>{hub(), fourth()}));
    EXPECT_FALSE(fs::exists(first()));
    EXPECT_FALSE(fs::exists(second()));
    EXPECT_TRUE(fs::exists(hub() / "snapshots" / "abc" / "model.safetensors"));
    EXPECT_TRUE(fs::exists(fourth() / "model.safetensors"));
    // Still installed from the other tool's copy; no marker of ours is written into it.
    fs::remove(fourth() / ".download-complete");
    manager.markDownloadComplete(repo);
    EXPECT_FALSE(fs::exists(fourth() / ".download-complete"));
}

TEST_F(ModelManagerTest, InvalidIdsNeverBecomePaths) {
    touch(home.cache() / "Talvora" / "keep.txt");
    // Covers traversal, too many or too few segments, a backslash and an absolute path; keep.txt
    // shows that no delete reached the parent folder.
    for (const char* id : {"..", "../..", "owner/..", "a/b/c", "", "owner/na\\me", "/abs"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(manager.cacheDirs(id).empty());
        EXPECT_FALSE(manager.isCached(id));
        EXPECT_FALSE(manager.deleteCache(id));
        EXPECT_TRUE(manager.deleteCache(id).left.empty());
        EXPECT_EQ(manager.cachedSize(id), 0);
    }
    EXPECT_TRUE(fs::exists(home.cache() / "Talvora" / "keep.txt"));
}
