// The user's settings file (a JSON object) under $XDG_CONFIG_HOME/curalis/
// (default ~/.config/curalis/settings.json), written atomically with mode 0600.
// It stands in for the per-user defaults store; the user's preferred
// languages come from an "AppleLanguages" entry (the language Preferences
// chose for the next launch), else from the locale variables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace curalis::platform {

class Settings {
public:
    // Settings kept in `file`; read at once. A missing or broken file reads as
    // empty, and so does anything but a regular file, a file over
    // kMaxDataFileSize (LocalFile.h) or one nested deeper than
    // kMaxDataNesting (Nesting.h).
    explicit Settings(std::filesystem::path file);
    static Settings& shared();
    static std::filesystem::path defaultPath();

    const std::filesystem::path& file() const { return file_; }

    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::vector<std::string>> stringList(const std::string& key) const;

    // Each setter saves the file; false when it could not be written.
    bool setString(const std::string& key, const std::string& value);
    bool setInteger(const std::string& key, std::int64_t value);
    bool setBoolean(const std::string& key, bool value);
    bool setStringList(const std::string& key, const std::vector<std::string>& value);
    bool remove(const std::string& key);
    // Re-reads the file (another process may have written it).
    void reload();

    // The "AppleLanguages" entry when set, else languageTagsFromEnvironment().
    std::vector<std::string> preferredLanguages() const;
    // From LANGUAGE (a colon list), then the first of LC_ALL, LC_MESSAGES,
    // LANG: "ja_JP.UTF-8" gives "ja-JP"; C/POSIX are skipped; "en" when nothing is left.
    static std::vector<std::string> languageTagsFromEnvironment();

private:
    bool store(const std::string& key, nlohmann::json value);
    bool save();
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json data_;
};

}  // namespace curalis::platform
