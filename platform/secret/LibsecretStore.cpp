// The Secret Service through libsecret. Each call runs on a short-lived thread with a cancellable, so
// a bus that never answers (or a service that wants to show an unlock prompt nobody can answer)
// costs the caller a bounded wait instead of a hang.

#include "platform/secret/LibsecretStore.h"

#undef signals // libsecret pulls in GLib headers that use the name
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace talvora {

const char* describe(SecretStatus status) {
    switch (status) {
    case SecretStatus::ok: return "ok";
    case SecretStatus::notFound: return "not found";
    case SecretStatus::unavailable: return "no Secret Service available";
    case SecretStatus::locked: return "the keyring is locked";
    case SecretStatus::refused: return "the Secret Service refused the request";
    }
    return "unknown";
}

namespace {

const SecretSchema* schema() {
    // Matched by attributes only, so items other programs store with the same attributes are found.
    static const SecretSchema s = {"com.brennic.talvora.Password",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// True when a session bus can be reached without GLib auto-launching one (dbus-launch would start a
// stray daemon, or hang, when no bus exists).
bool sessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

SecretStatus statusFor(const GError* error) {
    if (!error) return SecretStatus::ok;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretStatus::locked;
    if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT ||
                                        error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED))
        return SecretStatus::unavailable;
    if (error->domain == G_DBUS_ERROR) return SecretStatus::unavailable;
    return SecretStatus::refused;
}

struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    GCancellable* cancellable = g_cancellable_new();
    ~CallState() { g_object_unref(cancellable); }
};

// Runs fn(cancellable) on its own thread and waits at most `timeout`; false on time-out.
bool runBounded(double timeout, std::function<void(GCancellable*)> fn) {
    auto state = std::make_shared<CallState>();
    std::thread([state, fn = std::move(fn)] {
        fn(state->cancellable);
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    auto limit = std::chrono::duration<double>(timeout);
    if (state->done.wait_for(lock, limit, [&] { return state->finished; })) return true;
    g_cancellable_cancel(state->cancellable);
    // Give the cancelled call a moment to wind down; the thread keeps its own reference if not.
    state->done.wait_for(lock, std::chrono::milliseconds(500), [&] { return state->finished; });
    return false;
}

class LibsecretStore : public SecretStore {
public:
    explicit LibsecretStore(double timeout) : timeout_(timeout) {}

    SecretResult store(const std::string& service, const std::string& account, const std::string& value) override {
        if (!sessionBusConfigured()) return {SecretStatus::unavailable, "no session bus"};
        auto result = std::make_shared<SecretResult>();
        std::string label = "Talvora: " + account;
        bool inTime = runBounded(timeout_, [=](GCancellable* c) {
            GError* error = nullptr;
            gboolean ok =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, &error,
                                           "service", service.c_str(), "account", account.c_str(), nullptr);
            fill(*result, ok, error);
        });
        if (!inTime) return {SecretStatus::unavailable, "the Secret Service did not answer in time"};
        return *result;
    }

    SecretLookup lookup(const std::string& service, const std::string& account) override {
        if (!sessionBusConfigured()) return {SecretStatus::unavailable, std::nullopt, "no session bus"};
        auto result = std::make_shared<SecretLookup>();
        bool inTime = runBounded(timeout_, [=](GCancellable* c) {
            GError* error = nullptr;
            gchar* text = secret_password_lookup_sync(schema(), c, &error, "service", service.c_str(), "account",
                                                      account.c_str(), nullptr);
            if (error) {
                result->status = statusFor(error);
                result->detail = error->message ? error->message : "";
                g_error_free(error);
            } else if (!text) {
                result->status = SecretStatus::notFound;
            } else if (!g_utf8_validate(text, -1, nullptr)) {
                result->status = SecretStatus::notFound; // not a text secret: reads as none
            } else {
                result->status = SecretStatus::ok;
                result->value = std::string(text);
            }
            if (text) secret_password_free(text);
        });
        if (!inTime) return {SecretStatus::unavailable, std::nullopt, "the Secret Service did not answer in time"};
        return *result;
    }

    SecretResult remove(const std::string& service, const std::string& account) override {
        if (!sessionBusConfigured()) return {SecretStatus::unavailable, "no session bus"};
        auto result = std::make_shared<SecretResult>();
        bool inTime = runBounded(timeout_, [=](GCancellable* c) {
            GError* error = nullptr;
            // False without an error only means nothing matched, which is fine.
            gboolean removed = secret_password_clear_sync(schema(), c, &error, "service", service.c_str(), "account",
                                                          account.c_str(), nullptr);
            fill(*result, removed || !error, error);
        });
        if (!inTime) return {SecretStatus::unavailable, "the Secret Service did not answer in time"};
        return *result;
    }

private:
    static void fill(SecretResult& r, gboolean ok, GError* error) {
        if (error) {
            r.status = statusFor(error);
            r.detail = error->message ? error->message : "";
            g_error_free(error);
        } else {
            r.status = ok ? SecretStatus::ok : SecretStatus::refused;
        }
    }

    double timeout_;
};

} // namespace

std::shared_ptr<SecretStore> makeLibsecretStore(double timeoutSeconds) {
    return std::make_shared<LibsecretStore>(timeoutSeconds);
}

} // namespace talvora
