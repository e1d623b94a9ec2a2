// A summary of the machine for the System sector: the default web browser,
// the access rights of two agent tools, the versions of four agent
// applications and the size of the main screen. One per module manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "checks/AgentInstallation.h"

class SystemInfo {
public:
    static constexpr std::uint64_t HostVersionUnreadable = 903;
    static constexpr std::uint64_t PermissionUnreadable = 904;
    static constexpr std::uint64_t ScreenSizeInvalid = 906;
    static constexpr std::uint64_t NoDefaultBrowser = 907;

    // The main screen's frame size in points. The window hands in how to
    // read it (the provider is called on the diagnosis worker thread);
    // without a window, or when it answers none, the size is 0 * 0.
    struct ScreenSize {
        double width = 0;
        double height = 0;
    };
    using ScreenSizeProvider = std::function<std::optional<ScreenSize>()>;
    static void setMainScreenSizeProvider(ScreenSizeProvider provider);

    // The application that opens web addresses, as a file:// address of its
    // desktop entry; none when no application is registered.
    using BrowserLocator = std::function<std::optional<std::string>()>;
    static std::optional<std::string> defaultBrowserLocation();

    explicit SystemInfo(AgentInstallation installation = AgentInstallation::configured(),
                        BrowserLocator browserLocator = &SystemInfo::defaultBrowserLocation);

    // Runs the four parts in order and stops at the first that fails.
    bool checkSystemInfo();
    bool checkDefaultBrowser();
    bool checkPermission();
    bool checkHostVersion();
    bool checkScreenResolution();

    // "\ndefaultBrowser:%sscreenResolution:%s\nhostVersion:%s\nPermission:%s"
    // with the four fields; an absent field reads "(null)".
    std::string getInfo() const;

    // The two texts joined by a line break.
    static std::string combineString(const std::string& text, const std::string& additionalString);

    // The last failure's code as decimal text ("0" before any failure).
    std::string getErrorCode() const;

    // A listing line for one file in the style of "ls -al": type and mode,
    // links, owner, group, size, modification time and the path; empty when
    // the file cannot be examined.
    static std::string listingLine(const std::string& path);

private:
    AgentInstallation installation_;
    BrowserLocator browserLocator_;

    std::optional<std::string> _default_browser_info;
    std::optional<std::string> _screen_resolution_info;
    std::optional<std::string> _host_version_info;
    std::optional<std::string> _permission_info;
    std::uint64_t _error_code = 0;
};
