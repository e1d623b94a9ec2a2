/*
 * Finds the application bundle folder, reads the string entries of Resources/Info.plist once at
 * construction into a map, and answers path and localization queries under Resources. main()
 * builds a single static Bundle on its first call, from locateMainBundle. Resource, table and
 * language names pass validResourceName before they are joined to a path, so a name cannot add a
 * folder level or step up.
 */
#include "Bundle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "LocalFile.h"
#include "PlistText.h"

namespace curalis::platform {

namespace fs = std::filesystem;

namespace {

// Any failure along the way gives an empty map, not an error.
std::map<std::string, std::string> readInfoPlist(const fs::path& file)
{
    std::map<std::string, std::string> info;
    // Read at start-up: a named pipe in its place must not stall the program.
    const auto read = readRegularFile(file, kMaxDataFileSize);
    if (!read.ok()) {
        return info;
    }
    plist_t root = parsePropertyList(read.data);
    if (root == nullptr) {
        return info;
    }
    // A root that is not a dictionary yields no entries.
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            // Values first: libplist's own key reading aborts on a key with a
            // zero byte; such a key, or such a value, is skipped.
            plist_t value = nullptr;
            // No key is requested here; a null value marks the end of the dictionary.
            plist_dict_next_item(root, it, nullptr, &value);
            if (value == nullptr) {
                break;
            }
            // The key is read from the value's node with the project's own helper, and either it
            // or the value may come back empty.
            const auto key = plistKeyText(plist_dict_item_get_key(value));
            const auto text = plistStringText(value);
            if (key && text) {
                info[*key] = *text;
            }
        }
        // The iterator was allocated by libplist and is released with free().
        free(it);
    }
    // Frees the whole tree; the map keeps its own std::string copies.
    plist_free(root);
    return info;
}

bool validResourceName(const std::string& name)
{
    // For example, "a..b" passes, while "", ".", "..", "x/y" and any name holding a zero byte are
    // refused.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name.find('\0') == std::string::npos;
}

}  // namespace

Bundle::Bundle(fs::path path) : path_(std::move(path))
{
    // Read once; later changes to Info.plist are not seen by this object.
    info_ = readInfoPlist(resourcesPath() / "Info.plist");
}

fs::path Bundle::locateMainBundle()
{
    // A set but empty variable is ignored. The path is not checked for existence.
    if (const char* env = std::getenv("CURALIS_BUNDLE_DIR"); env != nullptr && *env != '\0') {
        return fs::path(env);
    }
    std::error_code ec;
    // If the link cannot be read, the current directory is used. If that also fails, `ec` is set
    // and the path is empty.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fs::current_path(ec);
    }
    // For example, /opt/app/bin/prog gives /opt/app.
    return exe.parent_path().parent_path();  // <bundle>/bin/<program>
}

const Bundle& Bundle::main()
{
    // A function-local static, so the location is resolved once and the environment read once per
    // process.
    static const Bundle bundle(locateMainBundle());
    return bundle;
}

fs::path Bundle::executablePath() const
{
    return path_ / "bin" / executableName();
}

std::optional<std::string> Bundle::infoValue(const std::string& key) const
{
    auto it = info_.find(key);
    if (it == info_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string Bundle::name() const { return infoValue("CFBundleName").value_or(""); }
std::string Bundle::executableName() const { return infoValue("CFBundleExecutable").value_or(""); }
std::string Bundle::shortVersion() const { return infoValue("CFBundleShortVersionString").value_or(""); }
std::string Bundle::buildVersion() const { return infoValue("CFBundleVersion").value_or(""); }
// Unlike the other keys, this one falls back to "en".
std::string Bundle::developmentRegion() const { return infoValue("CFBundleDevelopmentRegion").value_or("en"); }

std::optional<fs::path> Bundle::pathForResource(const std::string& name, const std::string& type) const
{
    // Both names are checked because `type` alone could carry a slash: "logo" with "../x" gives
    // "logo../x", which holds a '/'.
    const std::string file = type.empty() ? name : name + "." + type;
    if (!validResourceName(name) || !validResourceName(file)) {
        return std::nullopt;
    }
    const fs::path candidate = resourcesPath() / file;
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    // status() follows symlinks. Anything other than a regular file or folder, or a status error,
    // gives none.
    if (ec || !(fs::is_regular_file(status) || fs::is_directory(status))) {
        return std::nullopt;
    }
    return candidate;
}

std::vector<std::string> Bundle::localizations() const
{
    std::vector<std::string> result;
    std::error_code ec;
    // On an error the iterator is the end one, so an unreadable Resources folder gives an empty
    // list.
    for (const auto& entry : fs::directory_iterator(resourcesPath(), ec)) {
        const std::string name = entry.path().filename().string();
        // The length test rejects a bare ".lproj"; "fr.lproj" gives "fr".
        if (name.size() > 6 && name.ends_with(".lproj") && entry.is_directory(ec)) {
            result.push_back(name.substr(0, name.size() - 6));
        }
    }
    // Sorted so the result does not depend on directory order.
    std::sort(result.begin(), result.end());
    return result;
}

std::optional<fs::path> Bundle::stringsTablePath(const std::string& table, const std::string& language) const
{
    if (!validResourceName(table) || !validResourceName(language)) {
        return std::nullopt;
    }
    const fs::path file = resourcesPath() / (language + ".lproj") / (table + ".strings");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    return file;
}

std::optional<std::string> Bundle::preferredLocalization(const std::vector<std::string>& preferred) const
{
    const auto available = localizations();
    auto has = [&](const std::string& lang) {
        return std::find(available.begin(), available.end(), lang) != available.end();
    };
    // Earlier tags win; each tag tries its own fallbacks before the next tag is looked at.
    for (const auto& tag : preferred) {
        if (has(tag)) {
            return tag;
        }
        const auto dash = tag.find('-');
        // With no dash, substr takes the whole tag.
        const std::string language = tag.substr(0, dash);
        if (language == "zh") {
            // Chinese folders are named by script; regions imply one.
            const std::string rest = dash == std::string::npos ? "" : tag.substr(dash + 1);
            // "zh-TW" or "zh-Hant-CN" map to zh-Hant; "zh-CN" or a bare "zh" map to zh-Hans.
            const bool traditional = rest == "TW" || rest == "HK" || rest == "MO" || rest.starts_with("Hant");
            const std::string script = traditional ? "zh-Hant" : "zh-Hans";
            if (has(script)) {
                return script;
            }
        }
        if (has(language)) {
            return language;
        }
    }
    // The development region is used only when its folder exists.
    if (has(developmentRegion())) {
        return developmentRegion();
    }
    return std::nullopt;
}

}  // namespace curalis::platform
