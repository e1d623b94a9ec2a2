/*
 * Keeps the user's settings as one JSON object in memory, guarded by a single mutex, loaded from a
 * file by reload() and rewritten in full by save() after every change. The getters return a value
 * only when the key exists and holds the expected JSON type. Every setter and remove() go through
 * the same lock and then save(), so save() always runs with mutex_ held. The default file follows
 * XDG_CONFIG_HOME, then HOME, then /tmp. Preferred languages come from a stored "AppleLanguages"
 * list, or else from the locale environment variables turned into tags.
 */
#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "LocalFile.h"
#include "Nesting.h"
#include "PrivateDirectory.h"

namespace curalis::platform {

namespace fs = std::filesystem;

Settings::Settings(fs::path file) : file_(std::move(file))
{
    // reload() takes the lock itself; when the file is missing, data_ stays an empty object.
    reload();
}

Settings& Settings::shared()
{
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // so the environment is read only then.
    static Settings settings(defaultPath());
    return settings;
}

fs::path Settings::defaultPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // Only an absolute XDG_CONFIG_HOME counts; a relative value such as "cfg", or an empty one,
    // falls through to HOME.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = fs::path(home) / ".config";
    } else {
        base = "/tmp";
    }
    // For example, HOME=/home/a with no XDG_CONFIG_HOME gives
    // /home/a/.config/curalis/settings.json.
    return base / "curalis" / "settings.json";
}

void Settings::reload()
{
    std::lock_guard lock(mutex_);
    // The object is reset first, so a failed read leaves empty settings rather than the values
    // from the last read.
    data_ = nlohmann::json::object();
    // Read at start-up: a pipe, a folder, an oversized or too deeply nested
    // file in its place reads as a broken file (empty), never as a hang or a
    // crash when the settings are written back.
    const auto file = readRegularFile(file_, kMaxDataFileSize);
    if (!file.ok()) {
        return;
    }
    // Anything but a JSON object, a failed parse included, keeps the empty object.
    auto parsed = parseJson(file.data);
    if (parsed.is_object()) {
        data_ = std::move(parsed);
    }
}

std::optional<std::string> Settings::string(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    // A value of the wrong type reads as absent: "5" stored as a string gives nullopt from
    // integer() and "5" from string().
    if (it == data_.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> Settings::integer(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    // A floating-point value such as 5.0 is not an integer here and reads as absent.
    if (it == data_.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

std::optional<bool> Settings::boolean(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

std::optional<std::vector<std::string>> Settings::stringList(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    // One non-string element rejects the whole list: ["en", 1] gives nullopt, not ["en"].
    for (const auto& item : *it) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        result.push_back(item.get<std::string>());
    }
    return result;
}

// The json value is built from the argument and passed on to store().
bool Settings::setString(const std::string& key, const std::string& value) { return store(key, value); }
bool Settings::setInteger(const std::string& key, std::int64_t value) { return store(key, value); }
bool Settings::setBoolean(const std::string& key, bool value) { return store(key, value); }
bool Settings::setStringList(const std::string& key, const std::vector<std::string>& value) { return store(key, value); }

bool Settings::remove(const std::string& key)
{
    std::lock_guard lock(mutex_);
    // Erasing a key that is not there changes nothing, but the file is still rewritten.
    data_.erase(key);
    return save();
}

bool Settings::store(const std::string& key, nlohmann::json value)
{
    std::lock_guard lock(mutex_);
    // The in-memory value changes even when save() then fails, so later reads return the new value
    // while the file keeps the old one.
    data_[key] = std::move(value);
    return save();
}

// Writes a temporary file beside the target and renames it over, so readers
// never see half a file.
bool Settings::save()
{
    // Callers hold mutex_, so data_ cannot change while it is being written.
    const fs::path dir = file_.parent_path();
    std::error_code ec;
    // A parent folder that already exists is used as it is; only a missing one is created.
    if (!fs::exists(dir, ec) && makePrivateDirectory(dir, true) != DirectoryCheck::Ok) {
        return false;
    }
    // mkstemp fills in the XXXXXX in place, so tmpl then holds the real name used by rename and
    // unlink.
    std::string tmpl = (dir / ".settings-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        return false;
    }
    const std::string text = data_.dump(2) + "\n";
    std::size_t done = 0;
    bool ok = true;
    // write may store only part of the text, so the loop carries on from `done`; EINTR retries,
    // while an error or a zero-byte write gives up.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync is attempted even after a failed write, and either failure counts; the descriptor is
    // closed in every case.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // The rename stays within one folder and replaces the target in one step; on failure the
    // temporary file is removed and the old settings file is left as it was.
    if (!ok || ::rename(tmpl.c_str(), file_.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> Settings::preferredLanguages() const
{
    // An empty stored list also falls back to the environment.
    if (auto list = stringList("AppleLanguages"); list && !list->empty()) {
        return *list;
    }
    return languageTagsFromEnvironment();
}

namespace {

// "ja_JP.UTF-8@x" -> "ja-JP"; "" for C/POSIX.
std::string tagFromLocale(std::string locale)
{
    // The locale is cut at the first '.' or '@': "ja_JP.UTF-8@x" becomes "ja_JP"; with neither
    // character present, the whole string is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return {};
    }
    // Only underscores change; letter case is kept as given.
    for (auto& c : locale) {
        if (c == '_') {
            c = '-';
        }
    }
    return locale;
}

}  // namespace

std::vector<std::string> Settings::languageTagsFromEnvironment()
{
    std::vector<std::string> tags;
    auto add = [&](const std::string& tag) {
        // Duplicates are dropped and the first occurrence keeps its place in the order.
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
            tags.push_back(tag);
        }
    };
    // Every colon-separated LANGUAGE item is tried; empty items and C/POSIX give "" and are
    // skipped by add.
    if (const char* language = std::getenv("LANGUAGE"); language != nullptr) {
        std::stringstream list(language);
        std::string item;
        while (std::getline(list, item, ':')) {
            add(tagFromLocale(item));
        }
    }
    // Only the first non-empty variable counts, even when it yields no tag: with LC_ALL=C and
    // LANG=de_DE.UTF-8, LANG is never looked at.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            add(tagFromLocale(value));
            break;
        }
    }
    // With no usable tag at all the list is ["en"].
    if (tags.empty()) {
        tags.push_back("en");
    }
    return tags;
}

}  // namespace curalis::platform
