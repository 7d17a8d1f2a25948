/*
 * Tests PreferencesManager, an INI-backed store per domain under the XDG config folder, with a
 * temporary home for each test. Typed getters return an empty optional when a key is missing or
 * its text cannot be read as that type, and a fresh object reads back what an earlier one saved.
 * migrateIfNeeded copies chosen settings from legacyDomain once and, under a separate flag, moves
 * openrouterAPIKey into KeychainHelper. The key stays in a file until the keychain has taken it.
 * FakeKeychain routes keychain calls to a fake whose failures each test sets, and later tests
 * check parseHotwords and owner-only file modes.
 */
#include "core/KeychainHelper.h"
#include "core/PreferencesManager.h"
#include "support/FakeSecretStore.h"
#include "support/Harness.h"

#include <QSettings>

#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <map>

using namespace talvora;
namespace fs = std::filesystem;

namespace {

// Installs the fake for its own lifetime and clears it on destruction, so one test's fake never
// reaches the next. Sharing the pointer lets a test set failWith or corruptOnStore and read
// stores.
struct FakeKeychain {
    std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
    FakeKeychain() { KeychainHelper::setStoreForTesting(store); }
    ~FakeKeychain() { KeychainHelper::setStoreForTesting(nullptr); }
};

} // namespace

TEST(PreferencesManager, AbsentIsDistinctFromEveryStoredValueAndSurvivesReload) {
    test::ScopedXdgHome home;
    {
        PreferencesManager p;
        EXPECT_EQ(p.filePath(), (home.config() / "com.brennic.talvora.ini").string());
        // An absent key reads as an empty optional for every type, not as false, zero or an empty
        // string.
        EXPECT_FALSE(p.boolean("k"));
        EXPECT_FALSE(p.number("k"));
        EXPECT_FALSE(p.string("k"));
        EXPECT_FALSE(p.data("k"));
        EXPECT_TRUE(p.save("flagOff", false));
        p.save("zero", 0);
        p.save("clearedAt", 1765774012.123456);
        p.save("name", std::string("qwen/qwen3-32b"));
        // An empty string is a stored value and reads back as empty, not as absent.
        p.save("empty", std::string());
        p.save("blob", QByteArray("{\"a\":[1,2]}"));
        p.save("gone", true);
        p.remove("gone");
        // Saving an empty optional leaves the key absent, as the contains check below shows.
        p.save("optional", std::optional<double>());
    }
    PreferencesManager p; // a fresh object reads the file back
    // An optional compared with false passes only when a value is present and is false, so this
    // also checks presence.
    EXPECT_EQ(p.boolean("flagOff"), false);
    // A stored 0 reads as boolean false as well as the number 0.
    EXPECT_EQ(p.boolean("zero"), false);
    EXPECT_EQ(p.number("zero"), 0.0);
    EXPECT_EQ(p.number("clearedAt"), 1765774012.123456);
    EXPECT_EQ(p.string("name"), "qwen/qwen3-32b");
    EXPECT_EQ(p.string("empty"), std::string());
    EXPECT_EQ(p.data("blob"), QByteArray("{\"a\":[1,2]}"));
    // Bytes saved as data are not returned by string, but json parses them.
    EXPECT_FALSE(p.string("blob"));
    EXPECT_EQ((*p.json("blob"))["a"][1], 2);
    EXPECT_FALSE(p.contains("gone"));
    EXPECT_FALSE(p.contains("optional"));
}

TEST(PreferencesManager, HandEditedValuesReadSafely) {
    test::ScopedXdgHome home;
    {
        std::ofstream f(home.config() / "com.brennic.talvora.ini");
        // The INI text is written by hand, not by the manager, to check how loose values are read.
        f << "[General]\nnan=nan\ninf=inf\nhuge=1e308\nword=banana\nyes=YES\nnum=2.5\nbadjson=@ByteArray({not json)\n"
             "textjson=\"[1, 2]\"\n";
    }
    PreferencesManager p;
    // nan and inf are refused as numbers.
    EXPECT_FALSE(p.number("nan"));
    EXPECT_FALSE(p.number("inf"));
    EXPECT_FALSE(p.number("word"));
    EXPECT_FALSE(p.boolean("word"));
    // YES reads as true, and 2.5 counts both as true and as the number 2.5.
    EXPECT_EQ(p.boolean("yes"), true);
    EXPECT_EQ(p.boolean("num"), true);
    EXPECT_EQ(p.number("num"), 2.5);
    // 1e308 is pulled down to the upper bound 60, while a value that is not a number stays absent.
    EXPECT_EQ(p.clampedNumber("huge", 0, 60), 60.0);
    EXPECT_FALSE(p.clampedNumber("nan", 0, 60));
    EXPECT_TRUE(p.data("badjson"));
    // The bytes exist but are not valid JSON, so json is absent; the quoted text in textjson does
    // parse.
    EXPECT_FALSE(p.json("badjson"));
    EXPECT_EQ(p.json("textjson"), nlohmann::json::parse("[1,2]"));
}

// Text splits on commas, semicolons, their full-width forms and newlines. Pieces are trimmed of
// spaces, tabs and carriage returns at both ends, and empty pieces are dropped. A repeat differing
// only in case, including Ä against ä, gives way to the first, and order is kept.
TEST(PreferencesManager, ParseHotwords) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"Apple, apple\uFF1BBanana\n\n  cherry pie ;", {"Apple", "Banana", "cherry pie"}},
        {"", {}},
        {" , ;\n\uFF0C \t", {}},
        {"a\rb", {"a\rb"}},
        {"\r a \r,B,b", {"a", "B"}},
        {"new york，东京；東京,ÄPFEL,äpfel", {"new york", "东京", "東京", "ÄPFEL"}},
    };
    // A carriage return inside a word is not a separator, so "a\rb" stays one entry; 东京 and 東京 are
    // different characters and both stay.
    for (const auto& c : cases) EXPECT_EQ(PreferencesManager::parseHotwords(c.text), c.words) << c.text;
}

// Only some keys are copied: enabled and silenceThreshold come across, notCopied does not. An
// earlier value replaces a current one, and a current key the earlier domain lacks is kept.
TEST(PreferencesManager, CopiesEarlierSettingsOnceAndMovesTheKey) {
    test::ScopedXdgHome home;
    FakeKeychain keychain;
    {
        PreferencesManager legacy(PreferencesManager::legacyDomain);
        legacy.save("enabled", false);
        legacy.save("silenceThreshold", 0.02);
        // The surrounding spaces check that the key moves without trimming.
        legacy.save("openrouterAPIKey", std::string(" sk-legacy "));
        legacy.save("notCopied", true);
    }
    PreferencesManager current;
    current.save("enabled", true);
    current.save("language", std::string("zh"));
    PreferencesManager::migrateIfNeeded();

    PreferencesManager after;
    EXPECT_EQ(after.boolean("enabled"), false); // the earlier value wins
    EXPECT_EQ(after.number("silenceThreshold"), 0.02);
    EXPECT_EQ(after.string("language"), "zh"); // kept: the earlier domain has none
    EXPECT_FALSE(after.contains("notCopied"));
    EXPECT_FALSE(after.contains("openrouterAPIKey"));
    EXPECT_TRUE(after.contains("didMigrateFromDictova"));
    EXPECT_TRUE(after.contains("didMigrateAPIKeyToKeychain"));
    EXPECT_EQ(KeychainHelper::load("openrouterAPIKey"), " sk-legacy "); // untrimmed
    EXPECT_FALSE(PreferencesManager(PreferencesManager::legacyDomain).contains("openrouterAPIKey"))
        << "the earlier product's file kept its copy of the key";

    // A second run copies nothing even when the earlier domain changed.
    PreferencesManager(PreferencesManager::legacyDomain).save("enabled", true);
    // With the copy flag already set, a changed earlier value is not copied again.
    PreferencesManager::migrateIfNeeded();
    EXPECT_EQ(PreferencesManager().boolean("enabled"), false);
}

// Copy and key move have separate flags. The copy flag only has to exist, even holding false, so
// enabled is not copied, while the unset key flag still lets the key move.
TEST(PreferencesManager, KeyMoveRunsEvenWhenTheCopyIsDone) {
    test::ScopedXdgHome home;
    FakeKeychain keychain;
    PreferencesManager p;
    p.save("didMigrateFromDictova", false); // any stored value counts as set
    p.save("openrouterAPIKey", std::string("sk-1"));
    PreferencesManager(PreferencesManager::legacyDomain).save("enabled", false);
    PreferencesManager::migrateIfNeeded();
    // p was made before migrateIfNeeded and still sees its removals.
    EXPECT_FALSE(p.contains("enabled"));
    EXPECT_FALSE(p.contains("openrouterAPIKey"));
    EXPECT_EQ(KeychainHelper::load("openrouterAPIKey"), "sk-1");
}

// An empty key is not written to the keychain and stays in the file, yet the move is marked done.
TEST(PreferencesManager, EmptyKeyStaysAndFlagIsSet) {
    test::ScopedXdgHome home;
    FakeKeychain keychain;
    PreferencesManager p;
    p.save("openrouterAPIKey", std::string());
    PreferencesManager::migrateIfNeeded();
    EXPECT_EQ(p.string("openrouterAPIKey"), std::string());
    EXPECT_TRUE(p.contains("didMigrateAPIKeyToKeychain"));
    EXPECT_EQ(keychain.store->stores, 0);
}

TEST(PreferencesManager, FailedOrWrongKeychainWriteKeepsTheKeyForALaterStart) {
    // Whether the fake refuses the write or corruptOnStore is set, the key stays in the file and
    // the flag stays unset, so a later start retries.
    for (bool corrupt : {false, true}) {
        test::ScopedXdgHome home;
        FakeKeychain keychain;
        if (corrupt)
            keychain.store->corruptOnStore = true;
        else
            keychain.store->failWith = SecretStatus::unavailable;
        PreferencesManager p;
        p.save("openrouterAPIKey", std::string("sk-keep"));
        PreferencesManager::migrateIfNeeded();
        EXPECT_EQ(p.string("openrouterAPIKey"), "sk-keep") << corrupt;
        EXPECT_FALSE(p.contains("didMigrateAPIKeyToKeychain")) << corrupt;

        // The next start, with a working keychain, completes the move.
        keychain.store->failWith = SecretStatus::ok;
        keychain.store->corruptOnStore = false;
        PreferencesManager::migrateIfNeeded();
        EXPECT_FALSE(p.contains("openrouterAPIKey"));
        EXPECT_TRUE(p.contains("didMigrateAPIKeyToKeychain"));
    }
}

// An earlier file that cannot be parsed counts as empty, and the copy is marked done rather than
// retried at every start.
TEST(PreferencesManager, UnreadableEarlierFileCountsAsEmpty) {
    test::ScopedXdgHome home;
    FakeKeychain keychain;
    {
        std::ofstream f(PreferencesManager::fileForDomain(PreferencesManager::legacyDomain), std::ios::binary);
        f << "[General\n\x01\x02 garbage = = =\n[";
    }
    PreferencesManager::migrateIfNeeded();
    PreferencesManager p;
    EXPECT_TRUE(p.contains("didMigrateFromDictova"));
}

// The config folder is replaced by a plain file, so the save cannot land and must report false.
TEST(PreferencesManager, ReadOnlyLocationReportsAFailedSave) {
    test::ScopedXdgHome home;
    fs::remove_all(home.config());
    { std::ofstream(home.config()) << "a file where the folder should be"; }
    PreferencesManager p;
    EXPECT_FALSE(p.save("k", true));
}

namespace {

// Returns the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a
// missing file fails a 0600 check.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string bytesOf(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace

// The files hold scene and action commands: the user's alone, whether made now or left readable
// by an earlier version (or the earlier product).
TEST(PreferencesManager, PreferencesFilesArePrivateAlsoWhenTheyWereNot) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing; // the file before, with this mode; none: no file yet
        const char* domain;
    } cases[] = {
        {"a new file", std::nullopt, PreferencesManager::standardDomain},
        {"a file left readable by others", 0644, PreferencesManager::standardDomain},
        {"a file writable by others", 0666, PreferencesManager::standardDomain},
        {"the earlier product's file", 0644, PreferencesManager::legacyDomain},
    };
    // Each case starts with a config folder that does not exist yet. An existing file is created
    // holding a key and a setting, with the listed mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedXdgHome home;
        FakeKeychain keychain;
        const fs::path config = home.root() / "fresh-config";
        setenv("XDG_CONFIG_HOME", config.c_str(), 1); // a folder that does not exist yet
        const fs::path file = PreferencesManager::fileForDomain(c.domain);
        if (c.existing) {
            fs::create_directories(config);
            std::ofstream(file) << "[General]\nopenrouterAPIKey=sk-old\nenabled=true\n";
            ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
        }
        // Migration runs first, as at start, and then a save; both must leave the file at 0600.
        PreferencesManager::migrateIfNeeded();
        PreferencesManager(c.domain).save("customScenes", std::string("[]"));
        EXPECT_EQ(modeOf(file), 0600u);
        if (!c.existing) EXPECT_EQ(modeOf(config), 0700u) << "the folder made for the file";
    }
}

// A key that cannot be moved into the keychain yet is never copied into these preferences: it
// stays in the earlier product's file only until the keychain has it.
TEST(PreferencesManager, AKeyTheKeychainRefusesIsNotCopiedAndLeavesTheEarlierFileOnceMoved) {
    // Every kind of refusal must keep the key out of the current file and leave it in the earlier
    // one.
    for (SecretStatus refusal : {SecretStatus::unavailable, SecretStatus::locked, SecretStatus::refused}) {
        SCOPED_TRACE(describe(refusal));
        test::ScopedXdgHome home;
        FakeKeychain keychain;
        PreferencesManager(PreferencesManager::legacyDomain).save("openrouterAPIKey", std::string("sk-legacy-1"));
        PreferencesManager(PreferencesManager::legacyDomain).save("language", std::string("en"));
        keychain.store->failWith = refusal;
        PreferencesManager::migrateIfNeeded();
        const fs::path current = PreferencesManager::fileForDomain(PreferencesManager::standardDomain);
        // Searching the raw bytes catches the key however it was written.
        EXPECT_EQ(bytesOf(current).find("sk-legacy-1"), std::string::npos) << "the key was written into "
                                                                           << current;
        EXPECT_EQ(PreferencesManager().string("language"), "en") << "the other settings are copied";
        EXPECT_FALSE(PreferencesManager().contains("didMigrateAPIKeyToKeychain"));
        EXPECT_EQ(PreferencesManager(PreferencesManager::legacyDomain).string("openrouterAPIKey"), "sk-legacy-1");

        // A later start with a keychain that answers: the key moves and leaves the earlier file.
        keychain.store->failWith = SecretStatus::ok;
        // With the copy already done, this call still moves the key out of the earlier file.
        PreferencesManager::migrateIfNeeded();
        EXPECT_EQ(KeychainHelper::load("openrouterAPIKey"), "sk-legacy-1");
        EXPECT_TRUE(PreferencesManager().contains("didMigrateAPIKeyToKeychain"));
        // Raw bytes again: neither file may still hold the key.
        EXPECT_EQ(bytesOf(PreferencesManager::fileForDomain(PreferencesManager::legacyDomain)).find("sk-legacy-1"),
                  std::string::npos);
        EXPECT_EQ(bytesOf(current).find("sk-legacy-1"), std::string::npos);
    }
}

// An earlier version moved the key and left the earlier product's copy: the copy goes.
TEST(PreferencesManager, AKeyLeftInTheEarlierFileAfterADoneMoveIsRemoved) {
    test::ScopedXdgHome home;
    FakeKeychain keychain;
    // Both done flags are set, yet the earlier file still holds a key.
    PreferencesManager(PreferencesManager::legacyDomain).save("openrouterAPIKey", std::string("sk-left"));
    PreferencesManager p;
    p.save("didMigrateFromDictova", true);
    p.save("didMigrateAPIKeyToKeychain", true);
    PreferencesManager::migrateIfNeeded();
    EXPECT_FALSE(PreferencesManager(PreferencesManager::legacyDomain).contains("openrouterAPIKey"));
    // The leftover copy is only removed; nothing is written to the keychain.
    EXPECT_EQ(keychain.store->stores, 0);
}
