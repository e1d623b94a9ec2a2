// Where the log package looks for its sources. The product keeps its log
// folders below one installation root ("/" on a normal installation, the
// same root the agent checks use), and crash reports lie in the user's
// "Library/Logs/DiagnosticReports/" and its "Retired/" subfolder. Both roots
// come from the settings so a test or an unusual installation can point
// them at another tree.
#pragma once

#include <array>
#include <filesystem>
#include <string>

namespace curalis::platform {
class Settings;
}

struct LogPackageLocations {
    // The product's four log folders, in package order, below installRoot.
    std::array<std::string, 4> productLogFolders;
    // The two crash-report folders, each ending in "/", below reportHome.
    std::array<std::string, 2> crashReportFolders;
    // The two roots. Each is taken as it is (a link there is followed once);
    // nothing below a root is reached through a link.
    std::string installRoot;
    std::string reportHome;

    // Product folders below `installRoot`, report folders below `home`.
    static LogPackageLocations under(const std::filesystem::path& installRoot, const std::filesystem::path& home);
    // From the settings: "agentInstallRoot" (default "/") and
    // "crashReportHome" (default the user's home folder).
    static LogPackageLocations configured(const curalis::platform::Settings& settings);
    static LogPackageLocations configured();
};

// The user's home folder: $HOME, else the password database's entry.
std::string userHomeFolder();
