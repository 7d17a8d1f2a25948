// The controller's settings: first-launch values, legacy keys, bounds of stored numbers, the
// one-time switch to the remote rewrite backend, the old API key, and the setters.

#include "ControllerFixture.h"

#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "support/FakeSecretStore.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>

namespace talvora::test {
namespace {

using Settings = ControllerTest;

TEST_F(Settings, FirstLaunchHasTheDefaults) {
    makeApp(false);
    EXPECT_TRUE(app->enabled());
    EXPECT_TRUE(app->holdToTalkEnabled());
    EXPECT_EQ(app->asrModel(), "0.6B-8bit");
    EXPECT_EQ(app->holdKeys(), HoldKeySet{HoldKey::rightOption});
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::auto_);
    EXPECT_EQ(app->hotwordsText(), "");
    EXPECT_FALSE(app->smartEditEnabled());
    EXPECT_EQ(app->smartEditBackend(), "groq");
    EXPECT_EQ(app->selectedSceneId(), "clean");
    EXPECT_TRUE(std::isinf(app->acTimeoutMinutes()));
    EXPECT_EQ(app->batteryTimeoutMinutes(), 0.0);
    EXPECT_EQ(app->holdPrerollSeconds(), 1.0);
    EXPECT_EQ(app->selectedAudioDeviceUID(), "");
    EXPECT_EQ(app->statusMessage(), "Not started");
    EXPECT_EQ(app->engineState(), EngineState::idle);
    EXPECT_TRUE(app->backgroundSuspended());
    EXPECT_EQ(app->modelOptions().size(), 10u);
    EXPECT_EQ(app->modelOptions()[0].key, "0.6B-4bit");
    EXPECT_EQ(app->modelOptions()[3].repoId, "mlx-community/Qwen3-ASR-0.6B-8bit");
    EXPECT_EQ(app->modelOptions()[9].estimatedSizeLabel, "~3.8 GB");
    EXPECT_EQ(overlay->previewHintText, "Release Right Alt to Insert");
    EXPECT_TRUE(prefs().boolean("didMigrateToGroqOnly").value_or(false));
    EXPECT_FALSE(app->hotkeyManager()); // no start-up work
}

TEST_F(Settings, LegacyAndStoredValues) {
    {
        PreferencesManager p;
        p.save("holdKeys", QByteArray("[]"));
        p.save("holdKey", "fn");
        p.save("holdModel", "1.7B-4bit");
        p.save("listenModel", "x");
        p.save("language", "fr");
        p.save("audioDeviceIndex", 3);
        p.save("acTimeoutMinutes", 0.0);
        p.save("batteryTimeoutMinutes", 0.0);
        p.save("holdPrerollSeconds", 9.0);
    }
    makeApp(false);
    PreferencesManager p;
    EXPECT_EQ(app->holdKeys(), HoldKeySet{HoldKey::fn});
    EXPECT_EQ(p.string("holdKeys").value_or(p.data("holdKeys").value_or("").toStdString()), "[\"fn\"]");
    EXPECT_FALSE(p.contains("holdKey"));
    EXPECT_EQ(app->asrModel(), "1.7B-4bit");
    EXPECT_EQ(p.string("asrModel"), "1.7B-4bit");
    EXPECT_FALSE(p.contains("holdModel"));
    EXPECT_FALSE(p.contains("listenModel"));
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::auto_);
    EXPECT_FALSE(p.contains("audioDeviceIndex"));
    EXPECT_TRUE(std::isinf(app->acTimeoutMinutes()));
    EXPECT_EQ(app->batteryTimeoutMinutes(), 0.0);
    EXPECT_EQ(app->holdPrerollSeconds(), 5.0);
}

TEST_F(Settings, ValidHoldKeysWinOverTheLegacyKey) {
    {
        PreferencesManager p;
        p.save("holdKeys", QByteArray("[\"leftCommand\",\"rightOption\"]"));
        p.save("holdKey", "fn");
    }
    makeApp(false);
    EXPECT_EQ(app->holdKeys(), (HoldKeySet{HoldKey::leftCommand, HoldKey::rightOption}));
    EXPECT_TRUE(prefs().contains("holdKey"));
    EXPECT_EQ(overlay->previewHintText, "Release Left Super+Right Alt to Insert");
}

// Hand-edited numbers: unusable values give the default, clamped ones their bound, and an
// unlimited time-out survives the round trip through the file.
TEST_F(Settings, StoredNumbersAreReadThroughTheirBounds) {
    {
        PreferencesManager p;
        p.saveRaw("silenceThreshold", QString("nan"));
        p.save("backgroundMaxSegmentSeconds", 1e12);
        p.save("smartEditTimeoutSeconds", -4.0);
        p.save("holdPrerollSeconds", -1.0);
        p.save("batteryTimeoutMinutes", std::numeric_limits<double>::infinity());
        p.save("acTimeoutMinutes", -5.0);
    }
    makeApp(false);
    EXPECT_EQ(app->silenceThreshold(), 0.015);
    EXPECT_EQ(app->backgroundMaxSegmentSeconds(), 15.0);
    EXPECT_EQ(app->smartEditTimeoutSeconds(), 8.0);
    EXPECT_EQ(app->holdPrerollSeconds(), 0.0);
    EXPECT_TRUE(std::isinf(app->batteryTimeoutMinutes()));
    EXPECT_TRUE(std::isinf(app->acTimeoutMinutes()));
    EXPECT_EQ(boundedValue(PrefKey::backgroundMaxSegmentSeconds, 0.0), 15.0);
    EXPECT_EQ(boundedValue(PrefKey::holdPrerollSeconds, 7.0), 5.0);
}

TEST_F(Settings, OneTimeSwitchToTheRemoteBackend) {
    struct Case {
        std::optional<std::string> backend;
        bool flagStored;
        bool expectOn;
    };
    const Case cases[] = {
        {"local", false, false},     {std::nullopt, false, false}, {"groq", false, true},
        {"openrouter", false, true}, {"local", true, true},
    };
    for (const auto& c : cases) {
        {
            PreferencesManager p;
            p.remove("didMigrateToGroqOnly");
            p.remove("smartEditBackend");
            p.save("smartEditEnabled", true);
            if (c.backend) p.save("smartEditBackend", *c.backend);
            if (c.flagStored) p.save("didMigrateToGroqOnly", true);
        }
        makeApp(false);
        EXPECT_EQ(app->smartEditEnabled(), c.expectOn) << c.backend.value_or("(none)");
        EXPECT_EQ(prefs().boolean("smartEditEnabled"), c.expectOn);
        EXPECT_EQ(prefs().boolean("didMigrateToGroqOnly"), true);
        EXPECT_EQ(app->smartEditBackend(), "groq");
        app.reset();
    }
}

// Users of the earlier product had their key moved under the old account name: it is taken over
// once, and a key the user clears afterwards stays cleared at the next start. A store that refuses
// the move still gives the key, and the move is tried again at the next start.
TEST_F(Settings, OldAPIKeyIsTakenOverOnceAndAClearedKeyStaysCleared) {
    const std::string oldItem = std::string(KeychainHelper::service) + "/openrouterAPIKey";
    const std::string newItem = std::string(KeychainHelper::service) + "/groqAPIKey";
    auto store = std::make_shared<FakeSecretStore>(); // one whose saves can be refused
    KeychainHelper::setStoreForTesting(store);
    store->items[oldItem] = "sk-old";
    store->failWith = SecretStatus::refused;
    makeApp(false);
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "sk-old"; }));
    EXPECT_EQ(store->items.count(oldItem), 1u) << "a refused move leaves the key where it was";
    app.reset();

    store->failWith = SecretStatus::ok;
    makeApp(false);
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "sk-old"; }));
    EXPECT_EQ(store->items.count(oldItem), 0u);
    EXPECT_EQ(store->items[newItem], "sk-old");
    ASSERT_TRUE(app->setGroqAPIKey(""));
    app.reset();
    makeApp(false);
    spinFor(0.3); // the read is off the main thread
    EXPECT_EQ(app->groqAPIKey(), "") << "the cleared key came back";
    app.reset();

    store->items[oldItem] = "sk-old";
    store->items[newItem] = "gsk-new";
    makeApp(false);
    EXPECT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk-new"; }));
    EXPECT_EQ(store->items.count(oldItem), 1u) << "only an absent key takes the old one over";
}

// The earlier product's key goes into the keychain off the main thread: a keychain that keeps the
// move waiting (a locked keyring at its unlock prompt, here two seconds) does not hold up the
// start, and once in, the key is the one in use and gone from the earlier product's file.
TEST_F(Settings, TheEarlierProductsKeyMovesWithoutHoldingUpTheStart) {
    auto store = std::make_shared<FakeSecretStore>();
    store->writeSeconds = 2.0;
    KeychainHelper::setStoreForTesting(store);
    PreferencesManager(PreferencesManager::legacyDomain).save("openrouterAPIKey", std::string("sk-earlier"));
    const auto start = std::chrono::steady_clock::now();
    makeApp(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "the start waited";
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "sk-earlier"; }, 15.0));
    EXPECT_FALSE(PreferencesManager(PreferencesManager::legacyDomain).contains("openrouterAPIKey"));
    EXPECT_FALSE(PreferencesManager().contains("openrouterAPIKey"));
    EXPECT_TRUE(PreferencesManager().contains("didMigrateAPIKeyToKeychain"));
}

// Quitting while the key's move is still on its way waits for it, within the quit's bound: the
// move ends with the settings files written. A move kept waiting past the bound (an unlock prompt
// nobody answers) is reported as work left running, so the process ends without tearing down
// what that worker still uses.
TEST_F(Settings, QuittingWaitsForTheKeysMoveWithinItsBound) {
    struct Case {
        double writeSeconds;
        bool moved;
    };
    for (const Case c : {Case{0.6, true}, Case{2.2, false}}) {
        SCOPED_TRACE(c.writeSeconds);
        auto store = std::make_shared<FakeSecretStore>();
        store->writeSeconds = c.writeSeconds;
        KeychainHelper::setStoreForTesting(store);
        PreferencesManager().remove("didMigrateAPIKeyToKeychain");
        PreferencesManager(PreferencesManager::legacyDomain).save("openrouterAPIKey", std::string("sk-earlier"));
        makeApp(false);
        app->shutdown(); // bound: 2 s
        EXPECT_EQ(app->shutdownLeftWorkRunning(), !c.moved);
        EXPECT_EQ(PreferencesManager().contains("didMigrateAPIKeyToKeychain"), c.moved);
        ASSERT_TRUE(KeychainHelper::waitForBackgroundCalls(10.0));
        app.reset();
    }
}

// The Secret Service may keep a caller waiting for seconds (twice, with the old account name):
// the controller comes up without the key, takes it when the read is in, and a key the user
// typed meanwhile is not overwritten by the older stored one.
TEST_F(Settings, TheStoredKeyIsReadOffTheMainThread) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> waiting{0};
        void release() {
            {
                std::lock_guard lock(m);
                open = true;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    secrets->duringLookup = [gate] {
        ++gate->waiting;
        std::unique_lock lock(gate->m);
        gate->cv.wait_for(lock, std::chrono::seconds(4), [&] { return gate->open; });
    };
    secrets->items[std::string(KeychainHelper::service) + "/openrouterAPIKey"] = "sk-old";
    int changes = 0;
    makeApp(false);
    QObject::connect(app.get(), &AppState::groqAPIKeyChanged, [&] { ++changes; });
    EXPECT_TRUE(waitUntil([&] { return gate->waiting.load() == 1; }, 1.0)) << "the lookup runs meanwhile";
    EXPECT_EQ(app->groqAPIKey(), "");
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "sk-old"; }));
    EXPECT_EQ(changes, 1);
    app.reset();

    // Typed in before the read came back: the typed key stays.
    secrets->items[std::string(KeychainHelper::service) + "/groqAPIKey"] = "gsk-stored";
    auto second = std::make_shared<Gate>();
    secrets->duringLookup = [second] {
        ++second->waiting;
        std::unique_lock lock(second->m);
        second->cv.wait_for(lock, std::chrono::seconds(4), [&] { return second->open; });
    };
    makeApp(false);
    ASSERT_TRUE(waitUntil([&] { return second->waiting.load() == 1; }, 1.0));
    app->setGroqAPIKey("gsk-typed");
    second->release();
    spinFor(0.2);
    EXPECT_EQ(app->groqAPIKey(), "gsk-typed");
    secrets->duringLookup = nullptr;
}

TEST_F(Settings, SettersStoreAndSignalOnlyChanges) {
    makeApp(false);
    int hotwordSignals = 0;
    QObject::connect(app.get(), &AppState::hotwordsTextChanged, [&] { ++hotwordSignals; });
    app->setHotwords("Qt, CMake");
    app->setHotwords("Qt, CMake");
    EXPECT_EQ(hotwordSignals, 1);
    EXPECT_EQ(prefs().string("hotwords"), "Qt, CMake");

    app->setHoldKeys({});
    EXPECT_EQ(app->holdKeys(), HoldKeySet{HoldKey::rightOption});
    app->setHoldKeys({HoldKey::rightOption, HoldKey::fn});
    EXPECT_EQ(app->holdKeysHintText(), "Fn+R⌥");
    EXPECT_EQ(app->holdKeysDisplayText(), "Fn (not available on X11)+Right Alt");
    EXPECT_EQ(overlay->previewHintText, "Release Fn (not available on X11)+Right Alt to Insert");

    app->setHoldPrerollSeconds(7);
    EXPECT_EQ(app->holdPrerollSeconds(), 5.0);
    EXPECT_EQ(prefs().number("holdPrerollSeconds"), 5.0);
    app->setHoldPrerollSeconds(std::nan(""));
    EXPECT_EQ(app->holdPrerollSeconds(), 0.0);

    app->setGroqAPIKey("  gsk-1 \n");
    EXPECT_EQ(app->groqAPIKey(), "gsk-1");
    EXPECT_EQ(KeychainHelper::load("groqAPIKey"), "gsk-1");
    EXPECT_FALSE(prefs().contains("groqAPIKey"));
    app->setGroqAPIKey("   ");
    EXPECT_EQ(app->groqAPIKey(), "");
    EXPECT_FALSE(KeychainHelper::load("groqAPIKey"));

    app->setLanguage(ASRLanguage::zh);
    EXPECT_EQ(prefs().string("language"), "zh");
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::zh);

    app->setACTimeoutMinutes(std::numeric_limits<double>::infinity());
    app.reset();
    makeApp(false);
    EXPECT_TRUE(std::isinf(app->acTimeoutMinutes()));
    EXPECT_EQ(app->holdKeys(), (HoldKeySet{HoldKey::rightOption, HoldKey::fn}));
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::zh);
}

// The log line is what a notice is on this desktop: its format is the subject here. The notice
// observer sees the same notices.
TEST_F(Settings, NoticesAreLogLines) {
    makeApp(false);
    app->showNotification("Inserted", "hello", false);
    app->showNotification("ASR Error", "boom", true);
    const auto seen = notices();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Inserted");
    EXPECT_EQ(seen[0].message, "hello");
    EXPECT_FALSE(seen[0].isError);
    EXPECT_FALSE(seen[0].dictated);
    EXPECT_EQ(seen[1].title, "ASR Error");
    EXPECT_TRUE(seen[1].isError);
    const std::string log = logSinceStart();
    EXPECT_NE(log.find("[INFO] Notification: Inserted - hello"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] Notification: ASR Error - boom"), std::string::npos);
}

} // namespace
} // namespace talvora::test
