#include "proxy/ProxyCredentialStore.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "model/ModuleLog.h"

namespace curalis::proxy {

namespace {

// A session bus is needed to reach a Secret Service. Without one, libsecret
// would try to start a bus itself; asking is pointless then.
bool sessionBusAvailable()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Cancels a GIO call that is still running when the limit has passed.
class CallLimit {
public:
    CallLimit(GCancellable* cancellable, std::chrono::milliseconds limit)
        : watcher_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable);
              }
          })
    {
    }
    ~CallLimit() { finish(); }
    CallLimit(const CallLimit&) = delete;
    CallLimit& operator=(const CallLimit&) = delete;

    // Ends the watch; true when the limit had passed (the call was cancelled).
    bool finish()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (watcher_.joinable())
            watcher_.join();
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watcher_;
};

}  // namespace

StoredCredentials findStoredProxyCredentials(const std::string& host, int port, bool httpsProxy,
                                             std::chrono::milliseconds limit)
{
    StoredCredentials found;
    if (host.empty() || port < 1 || port > 65535 || !sessionBusAvailable())
        return found;

    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    std::string portText = std::to_string(port);
    g_hash_table_insert(attributes, const_cast<char*>("server"), const_cast<char*>(host.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("port"), const_cast<char*>(portText.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("protocol"),
                        const_cast<char*>(httpsProxy ? "https-proxy" : "http-proxy"));
    // Never an unlock prompt: nobody may be there to answer it, and the
    // proxy test and every web request wait for this look-up. A locked
    // entry is found but cannot be read.
    GCancellable* cancellable = g_cancellable_new();
    CallLimit watch(cancellable, limit);
    GList* items = secret_service_search_sync(nullptr, SECRET_SCHEMA_COMPAT_NETWORK, attributes,
                                              SECRET_SEARCH_LOAD_SECRETS, cancellable, &error);
    const bool expired = watch.finish();
    g_object_unref(cancellable);
    g_hash_table_unref(attributes);
    if (error) {
        // No service on the bus, it refused, or it did not answer in time:
        // nothing can be found there.
        if (expired)
            moduleLog(2, "0", "[ProxyModule] the keyring did not answer within %lld ms",
                      static_cast<long long>(limit.count()));
        g_error_free(error);
        if (items)
            g_list_free_full(items, g_object_unref);
        return found;
    }
    if (!items)
        return found;

    auto* item = static_cast<SecretItem*>(items->data);
    found.code = StoredCredentials::Unreadable;
    GHashTable* itemAttributes = secret_item_get_attributes(item);
    SecretValue* secret = secret_item_get_secret(item);
    const char* user = itemAttributes ? static_cast<const char*>(g_hash_table_lookup(itemAttributes, "user")) : nullptr;
    if (secret && user) {
        gsize length = 0;
        const gchar* password = secret_value_get(secret, &length);
        found.user = user;
        found.password.assign(password, length);
        found.code = StoredCredentials::Found;
    }
    if (secret)
        secret_value_unref(secret);
    if (itemAttributes)
        g_hash_table_unref(itemAttributes);
    g_list_free_full(items, g_object_unref);
    return found;
}

}  // namespace curalis::proxy
