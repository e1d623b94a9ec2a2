#include "proxy/ProxyCredentialStore.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

StoredCredentials findStoredProxyCredentials(const std::string& host, int port, bool httpsProxy)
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
    GList* items = secret_service_search_sync(nullptr, SECRET_SCHEMA_COMPAT_NETWORK, attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK
                                                                             | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        // No service on the bus, or it refused: nothing can be stored there.
        g_error_free(error);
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
