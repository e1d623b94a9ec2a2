// The application bundle folder: <bundle>/bin/<program>, <bundle>/lib,
// <bundle>/Resources (Info.plist, resources, <lang>.lproj string tables).
// Found from the running executable (/proc/self/exe); the environment
// variable CURALIS_BUNDLE_DIR overrides it (tests, running from a build tree).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace curalis::platform {

class Bundle {
public:
    // Reads <path>/Resources/Info.plist (string values only); a missing or
    // unreadable Info.plist leaves the information empty, and so does one
    // that is no regular file, is larger than kMaxDataFileSize (LocalFile.h)
    // or nests deeper than Nesting.h allows.
    explicit Bundle(std::filesystem::path path);

    // The bundle of the running program (resolved once).
    static const Bundle& main();
    // Where main() looks: CURALIS_BUNDLE_DIR, else the executable's bin/.. .
    static std::filesystem::path locateMainBundle();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path resourcesPath() const { return path_ / "Resources"; }
    std::filesystem::path executablePath() const;

    // A string value of Info.plist; none when absent or not a string.
    std::optional<std::string> infoValue(const std::string& key) const;
    std::string name() const;            // CFBundleName
    std::string executableName() const; // CFBundleExecutable
    std::string shortVersion() const;   // CFBundleShortVersionString
    std::string buildVersion() const;   // CFBundleVersion
    std::string developmentRegion() const;  // CFBundleDevelopmentRegion, "en" if unset

    // Resources/<name>.<type> (or <name> when type is empty) when a regular
    // file or folder is there; none otherwise. Names holding "/" or ".." are refused.
    std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                         const std::string& type) const;
    // Languages with a <lang>.lproj folder, sorted.
    std::vector<std::string> localizations() const;
    // Resources/<lang>.lproj/<table>.strings when present.
    std::optional<std::filesystem::path> stringsTablePath(const std::string& table,
                                                          const std::string& language) const;
    // The first of `preferred` that the bundle has (exact, then with region
    // and script mapped, then the bare language), else the development
    // region when present, else none.
    std::optional<std::string> preferredLocalization(const std::vector<std::string>& preferred) const;

private:
    std::filesystem::path path_;
    std::map<std::string, std::string> info_;
};

}  // namespace curalis::platform
