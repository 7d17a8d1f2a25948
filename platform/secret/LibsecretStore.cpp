// The Secret Service through libsecret. Each request to the service runs on a short-lived thread with
// a cancellable, so a bus that never answers costs the caller a bounded wait instead of a hang. A
// locked keyring is unlocked through the service's own prompt, which is waited for as long as the
// user takes: callers call from a thread of their own, never the main thread.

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
    case SecretStatus::cancelled: return "the keyring's unlock prompt was cancelled";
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

// A GObject reference that a bounded call's thread can share with its caller.
template <class T>
using Ref = std::shared_ptr<T>;

template <class T>
Ref<T> adopt(T* object) {
    return object ? Ref<T>(object, [](T* o) { g_object_unref(o); }) : Ref<T>();
}

struct Outcome {
    SecretStatus status = SecretStatus::ok;
    std::string detail;
    void take(GError* error) {
        status = statusFor(error);
        detail = error->message ? error->message : "";
        g_error_free(error);
    }
};

const char* const kNoAnswer = "the Secret Service did not answer in time";

GHashTable* attributesFor(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

void freeItems(GList* items) { g_list_free_full(items, g_object_unref); }

class LibsecretStore : public SecretStore {
public:
    explicit LibsecretStore(double timeout) : timeout_(timeout) {}

    // Every request to the service is bounded by the time-out, so a bus or service that never
    // answers costs a bounded wait. An unlock prompt is not: it waits for the user, as long as the
    // user takes, and its outcome (unlocked, dismissed) is told as it is.
    SecretResult store(const std::string& service, const std::string& account, const std::string& value) override {
        Outcome o;
        Ref<SecretService> secrets = connect(o);
        if (!secrets) return {o.status, o.detail};
        // The default keyring first unlocked (a prompt), then the item written.
        Ref<SecretCollection> collection = bounded<Ref<SecretCollection>>(o, [secrets](GCancellable* c, Outcome& r) {
            GError* error = nullptr;
            Ref<SecretCollection> found = adopt(secret_collection_for_alias_sync(
                secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, &error));
            if (error) r.take(error);
            return found;
        });
        if (o.status != SecretStatus::ok) return {o.status, o.detail};
        if (collection && secret_collection_get_locked(collection.get())) {
            GList objects{collection.get(), nullptr, nullptr};
            unlock(secrets.get(), &objects, o);
            if (o.status != SecretStatus::ok) return {o.status, o.detail};
        }
        const std::string label = "Talvora: " + account;
        bounded<bool>(o, [=](GCancellable* c, Outcome& r) {
            GError* error = nullptr;
            gboolean ok =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, &error,
                                           "service", service.c_str(), "account", account.c_str(), nullptr);
            if (error)
                r.take(error);
            else if (!ok)
                r.status = SecretStatus::refused;
            return ok != FALSE;
        });
        return {o.status, o.detail};
    }

    SecretLookup lookup(const std::string& service, const std::string& account) override {
        Outcome o;
        Ref<SecretService> secrets = connect(o);
        if (!secrets) return {o.status, std::nullopt, o.detail};
        GList* found = search(secrets, service, account, o);
        if (o.status != SecretStatus::ok) return {o.status, std::nullopt, o.detail};
        if (!found) return {SecretStatus::notFound, std::nullopt, ""};
        // An unlocked match is read as it is; otherwise the first one is unlocked (a prompt).
        SecretItem* item = nullptr;
        for (GList* l = found; l; l = l->next)
            if (!secret_item_get_locked(SECRET_ITEM(l->data))) item = SECRET_ITEM(l->data);
        if (!item) {
            item = SECRET_ITEM(found->data);
            GList objects{item, nullptr, nullptr};
            unlock(secrets.get(), &objects, o);
        }
        std::optional<std::string> text;
        if (o.status == SecretStatus::ok) {
            Ref<SecretItem> held = adopt(SECRET_ITEM(g_object_ref(item)));
            text = bounded<std::optional<std::string>>(o, [held](GCancellable* c, Outcome& r) {
                std::optional<std::string> read;
                GError* error = nullptr;
                if (!secret_item_load_secret_sync(held.get(), c, &error)) {
                    if (error)
                        r.take(error);
                    else
                        r.status = SecretStatus::refused;
                    return read;
                }
                SecretValue* secret = secret_item_get_secret(held.get());
                if (!secret) {
                    r.status = SecretStatus::refused;
                    return read;
                }
                gsize length = 0;
                const gchar* bytes = secret_value_get(secret, &length);
                if (bytes && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
                    read = std::string(bytes, length);
                else
                    r.status = SecretStatus::notFound; // not a text secret: reads as none
                secret_value_unref(secret);
                return read;
            });
        }
        freeItems(found);
        if (o.status != SecretStatus::ok) return {o.status, std::nullopt, o.detail};
        return {SecretStatus::ok, text, ""};
    }

    SecretResult remove(const std::string& service, const std::string& account) override {
        Outcome o;
        Ref<SecretService> secrets = connect(o);
        if (!secrets) return {o.status, o.detail};
        GList* found = search(secrets, service, account, o);
        if (o.status != SecretStatus::ok) return {o.status, o.detail};
        if (!found) return {}; // nothing to remove
        GList* locked = nullptr;
        for (GList* l = found; l; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
        if (locked) unlock(secrets.get(), locked, o);
        g_list_free(locked);
        freeItems(found);
        if (o.status != SecretStatus::ok) return {o.status, o.detail};
        bounded<bool>(o, [=](GCancellable* c, Outcome& r) {
            GError* error = nullptr;
            // False without an error only means nothing matched, which is fine.
            secret_password_clear_sync(schema(), c, &error, "service", service.c_str(), "account", account.c_str(),
                                       nullptr);
            if (error) r.take(error);
            return true;
        });
        return {o.status, o.detail};
    }

private:
    // Runs fn on a thread of its own within the time-out and gives what it made; `o` tells how it
    // went (unavailable on a time-out). fn gets its inputs by value: a late answer touches only
    // what the thread itself holds.
    template <class T>
    T bounded(Outcome& o, std::function<T(GCancellable*, Outcome&)> fn) {
        struct Shared {
            Outcome outcome;
            T value{};
        };
        auto shared = std::make_shared<Shared>();
        if (!runBounded(timeout_, [shared, fn = std::move(fn)](GCancellable* c) {
                shared->value = fn(c, shared->outcome);
            })) {
            o = {SecretStatus::unavailable, kNoAnswer};
            return T{};
        }
        o = shared->outcome;
        return shared->value;
    }

    Ref<SecretService> connect(Outcome& o) {
        if (!sessionBusConfigured()) {
            o = {SecretStatus::unavailable, "no session bus"};
            return {};
        }
        Ref<SecretService> secrets = bounded<Ref<SecretService>>(o, [](GCancellable* c, Outcome& r) {
            GError* error = nullptr;
            Ref<SecretService> made = adopt(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &error));
            if (error)
                r.take(error);
            else if (!made)
                r.status = SecretStatus::unavailable;
            return made;
        });
        if (o.status != SecretStatus::ok) return {};
        return secrets;
    }

    // Every item of ours for the account, locked ones included, without their secrets.
    GList* search(const Ref<SecretService>& secrets, const std::string& service, const std::string& account,
                  Outcome& o) {
        GList* found = bounded<GList*>(o, [secrets, service, account](GCancellable* c, Outcome& r) {
            GHashTable* attributes = attributesFor(service, account);
            GError* error = nullptr;
            GList* items = secret_service_search_sync(secrets.get(), schema(), attributes, SECRET_SEARCH_ALL, c, &error);
            g_hash_table_unref(attributes);
            if (error) r.take(error);
            return items;
        });
        if (o.status != SecretStatus::ok) {
            freeItems(found);
            return nullptr;
        }
        return found;
    }

    // Unlocks the objects through the service's prompt, waiting for the user without a time limit.
    static void unlock(SecretService* secrets, GList* objects, Outcome& o) {
        GError* error = nullptr;
        GList* unlocked = nullptr;
        const gint count = secret_service_unlock_sync(secrets, objects, nullptr, &unlocked, &error);
        freeItems(unlocked);
        if (error) {
            o.take(error);
            // A prompt that failed leaves the keyring locked, whatever the error's kind.
            if (o.status != SecretStatus::unavailable) o.status = SecretStatus::locked;
            return;
        }
        if (count < static_cast<gint>(g_list_length(objects))) {
            o = {SecretStatus::cancelled, "the unlock prompt was dismissed"};
            return;
        }
        o = {};
    }

    double timeout_;
};

} // namespace

std::shared_ptr<SecretStore> makeLibsecretStore(double timeoutSeconds) {
    return std::make_shared<LibsecretStore>(timeoutSeconds);
}

} // namespace talvora
