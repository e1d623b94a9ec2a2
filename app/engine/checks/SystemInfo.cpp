/*
 * Gathers four text fields: the default browser, listing lines for two agent tools, the versions
 * of the agent applications, and the main screen's size. checkSystemInfo runs the parts in that
 * order and stops at the first false result. Each part writes its optional field, or _error_code
 * on failure, and getInfo joins the fields. The screen-size provider is process-wide state behind
 * a mutex, while the browser locator is given to each instance and defaults to a GIO lookup.
 */
#include "checks/SystemInfo.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <grp.h>
#include <limits>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "LocalFile.h"
#include "model/PropertyList.h"

namespace {

// Guards screenProvider, which all instances share and which is set from the window side.
std::mutex screenProviderMutex;
SystemInfo::ScreenSizeProvider screenProvider;

// The address whose handler counts as the default browser: the product's
// public web site.
constexpr const char* kProductSite = "https://www.farvela.com/";

// Builds the mode text the way ls does: mode 04755 on a regular file gives "-rwsr-xr-x", and 04655
// (setuid without user execute) gives "-rwSr-xr-x".
std::string modeText(mode_t mode) {
    char text[11] = "----------";
    if (S_ISDIR(mode)) text[0] = 'd';
    else if (S_ISLNK(mode)) text[0] = 'l';
    else if (S_ISCHR(mode)) text[0] = 'c';
    else if (S_ISBLK(mode)) text[0] = 'b';
    else if (S_ISFIFO(mode)) text[0] = 'p';
    else if (S_ISSOCK(mode)) text[0] = 's';
    const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    for (int i = 0; i < 9; ++i)
        if (mode & bits[i]) text[i + 1] = "rwx"[i % 3];
    if (mode & S_ISUID) text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) text[9] = (mode & S_IXOTH) ? 't' : 'T';
    return text;
}

std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    // On a failed lookup or a missing entry, the numeric id is used instead of a name.
    if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group record{};
    group* found = nullptr;
    if (getgrgid_r(gid, &record, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

// "Mon dd HH:MM" for the last six months, "Mon dd  yyyy" otherwise.
std::string timeText(time_t when) {
    tm local{};
    localtime_r(&when, &local);
    const time_t now = time(nullptr);
    // A time counts as recent if it is at most one hour in the future and less than 182 days old,
    // so a file modified 200 days ago shows its year.
    const bool recent = when <= now + 3600 && now - when < 182 * 24 * 3600;
    char text[32];
    strftime(text, sizeof text, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
    return text;
}

// A whole 32-bit value cut toward zero; values beyond the range saturate.
long long toInt32(double value) {
    // NaN gives 0. For example, 1920.7 gives 1920, -0.5 gives 0 and 1e12 saturates to 2147483647.
    if (std::isnan(value)) return 0;
    const double cut = std::trunc(value);
    if (cut > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (cut < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<long long>(cut);
}

}  // namespace

void SystemInfo::setMainScreenSizeProvider(ScreenSizeProvider provider) {
    std::lock_guard<std::mutex> lock(screenProviderMutex);
    screenProvider = std::move(provider);
}

std::optional<std::string> SystemInfo::defaultBrowserLocation() {
    GFile* site = g_file_new_for_uri(kProductSite);
    // The scheme is taken from the site address, with "https" used if GIO yields none.
    gchar* scheme = g_file_get_uri_scheme(site);
    g_object_unref(site);
    GAppInfo* application = g_app_info_get_default_for_uri_scheme(scheme ? scheme : "https");
    g_free(scheme);
    if (!application) return std::nullopt;

    std::optional<std::string> location;
    // Only desktop-entry app infos have a file, so an application of another kind still gives
    // nullopt.
    if (G_IS_DESKTOP_APP_INFO(application)) {
        if (const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(application))) {
            if (gchar* uri = g_filename_to_uri(file, nullptr, nullptr)) {
                location = uri;
                g_free(uri);
            }
        }
    }
    g_object_unref(application);
    return location;
}

SystemInfo::SystemInfo(AgentInstallation installation, BrowserLocator browserLocator)
    : installation_(std::move(installation)), browserLocator_(std::move(browserLocator)) {}

bool SystemInfo::checkSystemInfo() {
    // && short-circuits, so after a failure the later fields keep whatever they held before.
    return checkDefaultBrowser() && checkPermission() && checkHostVersion() && checkScreenResolution();
}

bool SystemInfo::checkDefaultBrowser() {
    _default_browser_info = std::string();
    _default_browser_info = browserLocator_ ? browserLocator_() : std::nullopt;
    if (!_default_browser_info) {
        _error_code = NoDefaultBrowser;
        return false;
    }
    return true;
}

// Each tool's listing line joins the field on a line of its own; a tool that
// is missing adds an empty line, as a listing that printed nothing would.
bool SystemInfo::checkPermission() {
    _permission_info = std::string();
    for (const auto& tool : installation_.toolPaths())
        _permission_info = combineString(*_permission_info, listingLine(tool.string()));
    return true;
}

bool SystemInfo::checkHostVersion() {
    _host_version_info = std::string();
    for (const char* application : AgentInstallation::hostApplications) {
        // A folder, a named pipe or an oversized file in its place cannot be
        // read as an Info.plist either.
        const auto file = curalis::platform::readRegularFile(installation_.infoPlistOf(application),
                                                             curalis::platform::kMaxDataFileSize);
        // A file that cannot be read fails the whole check with 903. A readable file that does not
        // parse only adds a "not found" line, and the loop continues.
        if (!file.ok()) {
            _error_code = HostVersionUnreadable;
            return false;
        }
        const PropertyList info(file.data);
        std::string line;
        if (!info.valid()) {
            line = std::string(application) + " not found";
        } else {
            line = std::string(application) + "_ver : " +
                   info.stringForKey("CFBundleShortVersionString").value_or("(null)");
        }
        _host_version_info = combineString(*_host_version_info, line);
    }
    return true;
}

bool SystemInfo::checkScreenResolution() {
    // Called outside the lock: a window's provider may wait for its own thread.
    ScreenSizeProvider provider;
    {
        std::lock_guard<std::mutex> lock(screenProviderMutex);
        provider = screenProvider;
    }
    const std::optional<ScreenSize> size = provider ? provider() : std::nullopt;
    // With no provider or no answer, the size is 0 * 0, which passes.
    const ScreenSize frame = size.value_or(ScreenSize{});
    const long long width = toInt32(frame.width);
    const long long height = toInt32(frame.height);
    // Only negative sizes fail; saturated large values still pass.
    if (width < 0 || height < 0) {
        _error_code = ScreenSizeInvalid;
        return false;
    }
    _screen_resolution_info = std::to_string(width) + " * " + std::to_string(height);
    return true;
}

std::string SystemInfo::getInfo() const {
    auto text = [](const std::optional<std::string>& field) { return field.value_or("(null)"); };
    // No line break comes before "screenResolution:", matching the format in the header.
    return "\ndefaultBrowser:" + text(_default_browser_info) + "screenResolution:" + text(_screen_resolution_info) +
           "\nhostVersion:" + text(_host_version_info) + "\nPermission:" + text(_permission_info);
}

std::string SystemInfo::combineString(const std::string& text, const std::string& additionalString) {
    return text + "\n" + additionalString;
}

std::string SystemInfo::getErrorCode() const { return std::to_string(_error_code); }

std::string SystemInfo::listingLine(const std::string& path) {
    struct stat info {};
    // lstat does not follow symbolic links, so a link is described itself and its target is
    // appended below.
    if (lstat(path.c_str(), &info) != 0) return {};
    std::string line = modeText(info.st_mode) + " " + std::to_string(info.st_nlink) + " " + userName(info.st_uid) +
                       " " + groupName(info.st_gid) + " " + std::to_string(info.st_size) + " " +
                       timeText(info.st_mtime) + " " + path;
    if (S_ISLNK(info.st_mode)) {
        std::vector<char> target(4096);
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        // readlink adds no terminator, so only the returned length is used.
        if (length >= 0) line += " -> " + std::string(target.data(), static_cast<std::size_t>(length));
    }
    return line;
}
