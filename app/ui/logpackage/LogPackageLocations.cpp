/*
 * Turns two roots into the log package's source folders: `under` joins fixed relative paths onto
 * the installation root and the report home, and `configured` picks those roots from the settings,
 * falling back to "/" and the user's home folder. userHomeFolder supplies that fallback from $HOME
 * or the password database.
 */
#include "LogPackageLocations.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "Settings.h"

namespace fs = std::filesystem;

namespace {

std::string below(const fs::path& root, const char* relative)
{
    // Lexical only, so no link is resolved here; a trailing "/" survives, which is how the report
    // folders keep theirs.
    return (root / relative).lexically_normal().string();
}

}  // namespace

LogPackageLocations LogPackageLocations::under(const fs::path& installRoot, const fs::path& home)
{
    LogPackageLocations locations;
    locations.productLogFolders = {
        below(installRoot, "Library/Application Support/Talmoro/FarvelaViewer/FVLog"),
        below(installRoot, "Library/Application Support/Talmoro/FarvelaCUSLauncher/logs"),
        below(installRoot, "Library/Application Support/Talmoro/Farvela/FVLog"),
        below(installRoot, "Users/Shared/.farvela/FVLog"),
    };
    locations.crashReportFolders = {
        below(home, "Library/Logs/DiagnosticReports/"),
        below(home, "Library/Logs/DiagnosticReports/Retired/"),
    };
    locations.installRoot = installRoot.lexically_normal().string();
    locations.reportHome = home.lexically_normal().string();
    return locations;
}

LogPackageLocations LogPackageLocations::configured(const curalis::platform::Settings& settings)
{
    const auto root = settings.string("agentInstallRoot");
    const auto home = settings.string("crashReportHome");
    // A setting that is missing or empty counts as unset.
    return under(root && !root->empty() ? *root : "/", home && !home->empty() ? *home : userHomeFolder());
}

LogPackageLocations LogPackageLocations::configured()
{
    return configured(curalis::platform::Settings::shared());
}

std::string userHomeFolder()
{
    // Only an absolute $HOME is taken; an empty or relative one falls through to the password
    // database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    struct passwd record {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    // Neither source gave a home folder.
    return "/";
}
