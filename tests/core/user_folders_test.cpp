// Where the preferences, the history, the log and the model cache go: under $HOME, else under the
// home folder the password database gives (never under /tmp); a folder on the way that belongs to
// another user is refused with a line on standard error, and nothing is read or written there.

#include "core/AppLogger.h"
#include "core/LocalHistoryStore.h"
#include "core/PreferencesManager.h"
#include "core/UserFolders.h"
#include "platform/linux/PortalEvdevBackends.h"
#include "speech/ModelManager.h"
#include "support/Harness.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace talvora;
namespace fs = std::filesystem;

namespace {

const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};

// The five variables as a case wants them, restored afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() {
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    static void set(const char* name, const std::optional<fs::path>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr uid_t kOtherUser = 65534; // nobody

void makeForeign(const fs::path& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0) << folder;
    ::chmod(folder.c_str(), 0777); // writable by anyone: only the owner check keeps us out
}

// Every file below the folder (none should be written into another user's folder).
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) found.push_back(it->path().string());
    return found;
}

const std::string kRepo = "mlx-community/Qwen3-ASR-0.6B-8bit";

fs::path passwordDatabaseHome() {
    struct passwd* pw = ::getpwuid(::getuid());
    return pw ? fs::path(pw->pw_dir) : fs::path();
}

} // namespace

TEST(UserFolders, WithoutHomeThePasswordDatabasesHomeIsUsedNeverTmp) {
    if (::geteuid() != 0) GTEST_SKIP() << "checks the password database's home of the test user";
    ScopedEnvironment env;
    for (const char* name : kVariables) ::unsetenv(name);
    const fs::path home = passwordDatabaseHome();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(PreferencesManager::fileForDomain(PreferencesManager::standardDomain),
              (home / ".config" / "com.brennic.talvora.ini").string());
    EXPECT_EQ(AppLogger::defaultFolder(), home / ".local" / "state" / "Talvora");
    const std::string db = LocalHistoryStore::defaultDBPath();
    EXPECT_EQ(db, (home / ".local" / "share" / "Talvora" / "history.db").string());
    EXPECT_EQ(findUserFolder(UserFolderKind::cache).path, home / ".cache");
    const ModelManager models;
    EXPECT_EQ(models.downloadFolder(kRepo), home / ".cache/Talvora/models/mlx-community_Qwen3-ASR-0.6B-8bit");
    const auto dirs = models.cacheDirs(kRepo);
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[2].path, home / ".cache/huggingface/hub/models--mlx-community--Qwen3-ASR-0.6B-8bit");
    EXPECT_FALSE(dirs[2].ownedByUs);
    EXPECT_EQ(dirs[3].path, home / ".cache/models" / kRepo);
}

// Each case points the variables somewhere and says which folder is another user's.
TEST(UserFolders, AFolderOfAnotherUserIsRefusedAndNothingIsWrittenThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    struct Case {
        const char* name;
        // Sets the variables below `root`; returns the folder that must stay untouched.
        std::function<fs::path(const fs::path& root)> arrange;
    } cases[] = {
        {"HOME belongs to another user",
         [](const fs::path& root) {
             makeForeign(root / "home");
             ScopedEnvironment::set("HOME", root / "home");
             return root / "home";
         }},
        {"the XDG folders belong to another user",
         [](const fs::path& root) {
             fs::create_directories(root / "home");
             ScopedEnvironment::set("HOME", root / "home");
             for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
                 makeForeign(root / "xdg" / v);
                 ScopedEnvironment::set(v, root / "xdg" / v);
             }
             return root / "xdg";
         }},
        {"our own HOME, but the folders inside were made by another user",
         [](const fs::path& root) {
             fs::create_directories(root / "home");
             ScopedEnvironment::set("HOME", root / "home");
             makeForeign(root / "home" / ".config");
             makeForeign(root / "home" / ".local");
             makeForeign(root / "home" / ".cache");
             return root / "home";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        for (const char* name : kVariables) ::unsetenv(name);
        QTemporaryDir tmp;
        const fs::path root = tmp.path().toStdString();
        const fs::path untouched = c.arrange(root);
        if (::testing::Test::HasFatalFailure()) return;
        // The other user has made the folder a download would fill, ready to take our marker.
        const char* xdgCache = std::getenv("XDG_CACHE_HOME");
        const fs::path cache = xdgCache ? fs::path(xdgCache) : fs::path(std::getenv("HOME")) / ".cache";
        makeForeign(cache / "Talvora/models/mlx-community_Qwen3-ASR-0.6B-8bit");
        if (::testing::Test::HasFatalFailure()) return;

        ::testing::internal::CaptureStderr();
        {
            PreferencesManager prefs;
            EXPECT_FALSE(prefs.save("customScenes", std::string("[{\"command\":\"planted\"}]")));
            EXPECT_FALSE(prefs.contains("customScenes"));
        }
        const std::string db = LocalHistoryStore::defaultDBPath();
        EXPECT_EQ(db, "");
        LocalHistoryStore history(db);
        EXPECT_FALSE(history.insert("the user's words", 1.0, "m", "hold", "the user's words"));
        {
            AppLogger logger(AppLogger::defaultFolder());
            logger.write(AppLogLevel::info, "a line with the user's words");
            logger.flush();
        }
        {
            const ModelManager models;
            EXPECT_EQ(models.downloadFolder(kRepo), std::nullopt);
            models.markDownloadComplete(kRepo);
            EXPECT_FALSE(models.isCached(kRepo));
            for (const auto& dir : models.cacheDirs(kRepo))
                EXPECT_FALSE(dir.ownedByUs && dir.path.string().starts_with(untouched.string())) << dir.path;
        }
        EXPECT_EQ(remoteDesktopTokenFile(), QString()); // the session's typing grant is not kept there
        const std::string said = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(filesBelow(untouched), std::vector<std::string>{}) << "written into another user's folder";
        EXPECT_NE(said.find("belongs to another user (uid 65534)"), std::string::npos) << said;
        EXPECT_NE(said.find("nothing is read or written there"), std::string::npos) << said;
    }
}

TEST(UserFolders, OwnFoldersAreUsed) {
    ScopedEnvironment env;
    for (const char* name : kVariables) ::unsetenv(name);
    QTemporaryDir tmp;
    const fs::path home = tmp.path().toStdString();
    ScopedEnvironment::set("HOME", home);
    EXPECT_EQ(findUserFolder(UserFolderKind::config).path, home / ".config");
    EXPECT_EQ(findUserFolder(UserFolderKind::data, "Talvora").path, home / ".local/share/Talvora");
    PreferencesManager prefs;
    EXPECT_TRUE(prefs.save("k", true));
    EXPECT_TRUE(fs::exists(home / ".config" / "com.brennic.talvora.ini"));
}

namespace {

// A complete copy of the model in the model hub's cache layout below `hub`.
void makeHubCopy(const fs::path& hub) {
    fs::create_directories(hub / "refs");
    fs::create_directories(hub / "snapshots/abc123");
    fs::create_directories(hub / "blobs");
    std::ofstream(hub / "refs/main") << "abc123";
    std::ofstream(hub / "blobs/1") << "{}";
    std::ofstream(hub / "blobs/2") << "weights";
    fs::create_symlink("../../blobs/1", hub / "snapshots/abc123/config.json");
    fs::create_symlink("../../blobs/2", hub / "snapshots/abc123/model.safetensors");
}

} // namespace

// The model hub's cache is found from the home folder, not through the cache folder: it is checked
// all the same, and a copy of another user's (shared, linked in, or only its files) is never loaded.
TEST(UserFolders, AModelInAFolderOfAnotherUserIsNotInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string hubName = "models--mlx-community--Qwen3-ASR-0.6B-8bit";
    struct Case {
        const char* name;
        // Places the copy below `home`; returns the folder of the other user's.
        std::function<fs::path(const fs::path& home, const fs::path& elsewhere)> arrange;
    } cases[] = {
        {"the hub's cache belongs to another user",
         [&](const fs::path& home, const fs::path&) {
             makeHubCopy(home / ".cache/huggingface/hub" / hubName);
             makeForeign(home / ".cache/huggingface");
             return home / ".cache/huggingface";
         }},
        {"the hub's cache is a link to another user's folder",
         [&](const fs::path& home, const fs::path& elsewhere) {
             makeHubCopy(elsewhere / "hub" / hubName);
             makeForeign(elsewhere);
             fs::create_directories(home / ".cache/huggingface");
             fs::create_symlink(elsewhere / "hub", home / ".cache/huggingface/hub");
             return elsewhere;
         }},
        {"the snapshot of our own hub cache is another user's",
         [&](const fs::path& home, const fs::path&) {
             makeHubCopy(home / ".cache/huggingface/hub" / hubName);
             makeForeign(home / ".cache/huggingface/hub" / hubName / "snapshots/abc123");
             return home / ".cache/huggingface/hub" / hubName / "snapshots/abc123";
         }},
        {"our own folder, but its weights are another user's file",
         [&](const fs::path& home, const fs::path& elsewhere) {
             const fs::path ours = home / ".cache/Talvora/models/mlx-community_Qwen3-ASR-0.6B-8bit";
             fs::create_directories(ours);
             std::ofstream(ours / ".download-complete").flush();
             std::ofstream(ours / "config.json") << "{}";
             fs::create_directories(elsewhere);
             std::ofstream(elsewhere / "weights") << "planted";
             EXPECT_EQ(::chown((elsewhere / "weights").c_str(), kOtherUser, kOtherUser), 0);
             fs::create_symlink(elsewhere / "weights", ours / "model.safetensors");
             return elsewhere;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        for (const char* name : kVariables) ::unsetenv(name);
        QTemporaryDir tmp;
        const fs::path home = fs::path(tmp.path().toStdString()) / "home";
        fs::create_directories(home);
        ScopedEnvironment::set("HOME", home);
        const fs::path foreign = c.arrange(home, fs::path(tmp.path().toStdString()) / "elsewhere");
        if (::testing::Test::HasFailure()) return;

        ::testing::internal::CaptureStderr();
        const ModelManager models;
        EXPECT_FALSE(models.isCached(kRepo));
        EXPECT_EQ(models.installedModelFolder(kRepo), std::nullopt);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("belongs to another user (uid 65534)"), std::string::npos) << said;
        EXPECT_NE(said.find(foreign.string()), std::string::npos) << said;

        // Given back to us, the same copy is installed.
        for (fs::recursive_directory_iterator it(foreign), end; it != end; ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), ::getuid(), ::getgid()), 0);
        ASSERT_EQ(::chown(foreign.c_str(), ::getuid(), ::getgid()), 0);
        EXPECT_TRUE(models.isCached(kRepo));
    }
}

// Scene and action commands are read from the preferences and run: a configuration folder that
// others may write into (where they could put their own file in place of ours) is refused as
// another user's is; the user's own private group may write it.
// The remembered grant to type into the session lives in a folder only the user may enter, also
// when an earlier version left that folder open to others.
TEST(UserFolders, TheRemoteDesktopGrantsFolderIsTheUsersAlone) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "left 0755" : "made now");
        ScopedEnvironment env;
        QTemporaryDir tmp;
        const fs::path state = fs::path(tmp.path().toStdString()) / "state";
        ScopedEnvironment::set("XDG_STATE_HOME", state);
        if (existed) {
            fs::create_directories(state / "Talvora");
            fs::permissions(state / "Talvora", fs::perms(0755));
        }
        EXPECT_EQ(remoteDesktopTokenFile().toStdString(), (state / "Talvora" / "remote-desktop-token").string());
        EXPECT_EQ(fs::status(state / "Talvora").permissions(), fs::perms::owner_all);
    }
}

TEST(UserFolders, PreferencesInAFolderOthersMayWriteAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another group";
    struct Case {
        const char* name;
        mode_t mode;
        gid_t group; // the folder's group
        bool refused;
        const char* why;
    } cases[] = {
        {"writable by everyone", 0777, ::getgid(), true, "may be written by other users (mode 0777)"},
        {"sticky but writable by everyone", 01777, ::getgid(), true, "may be written by other users (mode 1777)"},
        {"writable by another group", 0775, kOtherUser, true, "may be written by its group (gid 65534, mode 0775)"},
        {"writable by the user's own private group", 0775, ::getgid(), false, ""},
        {"the user's alone", 0700, kOtherUser, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        for (const char* name : kVariables) ::unsetenv(name);
        QTemporaryDir tmp;
        const fs::path home = tmp.path().toStdString();
        ScopedEnvironment::set("HOME", home);
        const fs::path config = home / ".config";
        fs::create_directories(config);
        std::ofstream(config / "com.brennic.talvora.ini") << "[General]\ncustomScenes=planted\n";
        ASSERT_EQ(::chown(config.c_str(), ::getuid(), c.group), 0);
        ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);

        ::testing::internal::CaptureStderr();
        PreferencesManager prefs;
        const bool read = prefs.string("customScenes").has_value();
        const bool saved = prefs.save("k", true);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read, !c.refused);
        EXPECT_EQ(saved, !c.refused);
        if (c.refused) {
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
            EXPECT_NE(said.find("nothing is read or written there"), std::string::npos) << said;
        }
        // The other folders are not held to it: the history and the log keep their places.
        EXPECT_TRUE(findUserFolder(UserFolderKind::config, "Talvora"));
    }
}
