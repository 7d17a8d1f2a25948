// The harness's Secret Service stores and returns secrets through libsecret's default collection,
// and keyring-ctl really locks and unlocks that collection.
#include <libsecret/secret.h> // before any Qt header: glib uses "signals" as a name

#include "HarnessTools.h"
#include "support/Harness.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace talvora::test;

namespace {

const SecretSchema* smokeSchema() {
    static const SecretSchema schema = {"org.talvora.HarnessSmoke",
                                        SECRET_SCHEMA_NONE,
                                        {{"case", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Looks the secret up on a thread of its own, so a lookup that hangs fails the test instead of
// blocking it. nullopt: no answer in time; "" : no secret (locked or absent).
std::optional<std::string> lookupWithin(std::chrono::seconds limit) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    std::thread([promise] {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(smokeSchema(), nullptr, &error, "case", "roundtrip", nullptr);
        std::string value = found ? found : "";
        secret_password_free(found);
        if (error) g_error_free(error);
        promise->set_value(value);
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(HarnessSmoke, KeyringStoresSecretsAndLocksOnDemand) {
    TALVORA_REQUIRE(keyring);
    const std::string secret = "s3cret-" + std::to_string(::getpid());
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(smokeSchema(), SECRET_COLLECTION_DEFAULT, "harness smoke", secret.c_str(),
                                           nullptr, &error, "case", "roundtrip", nullptr))
        << (error ? error->message : "");
    EXPECT_EQ(lookupWithin(std::chrono::seconds(10)), secret);

    ToolResult lock = runTool(harnessScript("keyring-ctl"), {"lock"});
    ASSERT_EQ(lock.exitCode, 0) << lock.err.toStdString();
    EXPECT_EQ(lock.out.trimmed(), "locked");
    EXPECT_EQ(lookupWithin(std::chrono::seconds(10)), std::string()) << "a locked keyring handed out the secret";

    ToolResult unlock = runTool(harnessScript("keyring-ctl"), {"unlock"});
    ASSERT_EQ(unlock.exitCode, 0) << unlock.err.toStdString();
    EXPECT_EQ(unlock.out.trimmed(), "unlocked");
    EXPECT_EQ(lookupWithin(std::chrono::seconds(10)), secret);

    secret_password_clear_sync(smokeSchema(), nullptr, nullptr, "case", "roundtrip", nullptr);
}

} // namespace
