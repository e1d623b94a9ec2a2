/*
 * Loads the bundle's strings table lazily, once, under a mutex, and keeps it as an immutable
 * shared snapshot. Each lookup holds its own pointer to that snapshot, so resetLocalizable can
 * drop the cached one while other lookups still read it. The next lookup then reads bundle,
 * language and table again.
 */
#include "localizable.h"

#include <memory>
#include <mutex>

#include "platform/Bundle.h"
#include "platform/Settings.h"
#include "platform/StringsTable.h"

namespace {

constexpr const char* kTableName = "CuralisLocalizable";

struct Loaded {
    std::string language;
    curalis::platform::StringsTable table;
};

std::mutex g_mutex;
std::shared_ptr<const Loaded> g_loaded;

std::shared_ptr<const Loaded> loaded()
{
    std::lock_guard lock(g_mutex);
    if (!g_loaded) {
        using namespace curalis::platform;
        auto fresh = std::make_shared<Loaded>();
        const Bundle bundle(Bundle::locateMainBundle());
        const auto language = bundle.preferredLocalization(Settings::shared().preferredLanguages());
        // With no preferred language in the bundle, both language and table stay at their
        // defaults.
        if (language) {
            fresh->language = *language;
            if (auto file = bundle.stringsTablePath(kTableName, *language)) {
                fresh->table = StringsTable::load(*file);
            }
        }
        g_loaded = std::move(fresh);
    }
    // The copy returned outlives a concurrent reset.
    return g_loaded;
}

}  // namespace

std::string localizable(const std::string& key)
{
    return loaded()->table.lookup(key);
}

std::string localizableLanguage()
{
    return loaded()->language;
}

void resetLocalizable()
{
    std::lock_guard lock(g_mutex);
    g_loaded.reset();
}
