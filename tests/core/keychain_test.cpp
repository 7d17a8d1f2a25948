#include "core/KeychainHelper.h"
#include "platform/secret/LibsecretStore.h"
#include "support/Harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace talvora;

namespace {

// Points the session bus somewhere for the life of the object.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const char* value) {
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        had_ = old != nullptr;
        if (old) saved_ = old;
        if (value)
            setenv("DBUS_SESSION_BUS_ADDRESS", value, 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~ScopedBusAddress() {
        if (had_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    bool had_ = false;
    std::string saved_;
};

int keyringCtl(const char* what) {
    std::string cmd = std::string(TALVORA_SOURCE_DIR) + "/tests/harness/keyring-ctl " + what + " >/dev/null";
    return std::system(cmd.c_str());
}

// Items of our service for the account, counted with the desktop's own secret tool.
int itemCount(const std::string& account) {
    std::string cmd =
        "secret-tool search --all service com.brennic.talvora account '" + account + "' 2>&1 | grep -c '^\\[/'";
    FILE* p = popen(cmd.c_str(), "r");
    int n = -1;
    if (p) {
        if (std::fscanf(p, "%d", &n) != 1) n = -1;
        pclose(p);
    }
    return n;
}

} // namespace

TEST(KeychainHelper, SaveReplaceLoadDeleteOnTheRealSecretService) {
    TALVORA_REQUIRE(keyring);
    const std::string account = "test-" + std::to_string(::getpid());
    EXPECT_FALSE(KeychainHelper::load(account));
    EXPECT_EQ(KeychainHelper::lookup(account).status, SecretStatus::notFound);

    EXPECT_TRUE(KeychainHelper::save(account, "first"));
    EXPECT_TRUE(KeychainHelper::save(account, "密钥 second"));
    EXPECT_EQ(KeychainHelper::load(account), "密钥 second");
    EXPECT_EQ(itemCount(account), 1); // replaced, not added beside the first

    // An item of another service with the same account is neither read nor removed.
    auto store = makeLibsecretStore();
    ASSERT_TRUE(store->store("com.example.other", account, "other"));
    EXPECT_TRUE(KeychainHelper::remove(account));
    EXPECT_FALSE(KeychainHelper::load(account));
    EXPECT_TRUE(KeychainHelper::remove(account)); // absent is fine
    EXPECT_EQ(store->lookup("com.example.other", account).value, "other");
    store->remove("com.example.other", account);
}

// libsecret keeps its bus connection for the life of the process, so each case runs in a fresh
// process (a re-executed copy of this binary) that never connected before.
TEST(KeychainHelper, NoBusFailsQuicklyAndSaysSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/talvora-dead-bus"}) {
        EXPECT_EXIT(
            {
                ScopedBusAddress bus(address);
                test::ScopedXdgHome home;
                setenv("XDG_RUNTIME_DIR", home.root().c_str(), 1); // no $XDG_RUNTIME_DIR/bus either
                auto start = std::chrono::steady_clock::now();
                auto saved = KeychainHelper::save("acct", "v");
                auto looked = KeychainHelper::lookup("acct");
                auto elapsed = std::chrono::steady_clock::now() - start;
                bool ok = !saved && saved.status == SecretStatus::unavailable &&
                          looked.status == SecretStatus::unavailable && !looked.value &&
                          elapsed < std::chrono::seconds(20); // bounded, not a hang
                std::fprintf(stderr, "save=%s lookup=%s\n", describe(saved.status), describe(looked.status));
                std::_Exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (address ? address : "unset");
    }
}

// The harness has no prompter, so the keyring's unlock prompt fails at once: every call says that
// the keyring stayed locked, none that there is no Secret Service or no stored key.
TEST(KeychainHelper, ALockedKeyringIsToldAsLockedNotAsMissingServiceOrKey) {
    TALVORA_REQUIRE(keyring);
    const std::string account = "locked-" + std::to_string(::getpid());
    ASSERT_TRUE(KeychainHelper::save(account, "before"));
    ASSERT_EQ(keyringCtl("lock"), 0);
    auto saved = KeychainHelper::save(account, "after");
    auto looked = KeychainHelper::lookup(account);
    auto removed = KeychainHelper::remove(account);
    auto absent = KeychainHelper::lookup(account + "-never-saved");
    ASSERT_EQ(keyringCtl("unlock"), 0);
    auto lockedOrDismissed = [](SecretStatus s) { return s == SecretStatus::locked || s == SecretStatus::cancelled; };
    EXPECT_TRUE(lockedOrDismissed(saved.status)) << describe(saved.status);
    EXPECT_FALSE(looked.value);
    EXPECT_TRUE(lockedOrDismissed(looked.status)) << describe(looked.status);
    EXPECT_TRUE(lockedOrDismissed(removed.status)) << describe(removed.status);
    EXPECT_EQ(absent.status, SecretStatus::notFound) << "nothing to unlock for a key never stored";
    EXPECT_EQ(KeychainHelper::load(account), "before"); // nothing lost
    KeychainHelper::remove(account);
}
