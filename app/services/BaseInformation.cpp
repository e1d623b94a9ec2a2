/*
 * Collects facts about the machine, the operating system, the application and the network, and
 * caches them for reading from several threads. initialize() first gathers every value through the
 * get... readers, osReleaseValue, uname, the main bundle and BaseNetworkInformation. It then
 * stores all of them in one step under mutex_, and the accessors generated by CURALIS_FACT copy a
 * field under the same lock. System file paths are joined to root_, so an instance built on
 * another root reads that tree, while the host name, uname, bundle and network facts always come
 * from the running system.
 */
#include "BaseInformation.h"

#include <sstream>
#include <vector>
#include <sys/utsname.h>
#include <unistd.h>

#include "BaseNetworkInformation.h"
#include "TextUtil.h"
#include "platform/Bundle.h"
#include "platform/LocalFile.h"

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text)
{
    return curalis::text::trimWhitespaceAndNewlines(text);
}

// A shell-style KEY=value file (os-release, machine-info): the value of `key`
// with one level of quotes and backslash escapes removed.
// The lines of a system file (read whole: a folder or a named pipe in its
// place gives none, and the open never blocks).
std::vector<std::string> linesOf(const fs::path& file, std::size_t maxBytes = curalis::platform::kMaxDataFileSize)
{
    std::vector<std::string> lines;
    const auto read = curalis::platform::readRegularFile(file, maxBytes);
    if (!read.ok()) {
        return lines;
    }
    std::istringstream in(read.data);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
    }
    return lines;
}

// /proc/cpuinfo has a block of about 1.5 KB per logical CPU.
constexpr std::size_t kMaxCpuInfoSize = 16u << 20;

std::optional<std::string> keyValue(const fs::path& file, const std::string& key)
{
    // Lines are trimmed before matching, and the match needs "key=", so NAME never matches a
    // PRETTY_NAME= line. The first matching line decides: an empty value gives none without
    // looking further.
    for (std::string line : linesOf(file)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || !line.starts_with(key + "=")) {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        // Only a value wrapped in a matching pair of quotes is unquoted. Inside double quotes a
        // backslash keeps the next character, so "Den \"PC\"" becomes Den "PC", while
        // single-quoted text keeps its backslashes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            if (quote == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    // A lone backslash at the end of the value is kept as it is.
                    if (value[i] == '\\' && i + 1 < value.size()) {
                        ++i;
                    }
                    unescaped += value[i];
                }
                value = unescaped;
            }
        }
        if (value.empty()) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> nonEmpty(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

BaseInformation::BaseInformation(fs::path root) : root_(std::move(root)) {}

BaseInformation& BaseInformation::sharedInstance()
{
    static BaseInformation instance;
    return instance;
}

std::optional<std::string> BaseInformation::readFirstLine(const fs::path& relative) const
{
    // Only the first line counts, so a file whose first line is blank gives none.
    const auto lines = linesOf(root_ / relative);
    if (lines.empty()) {
        return std::nullopt;
    }
    return nonEmpty(trim(lines.front()));
}

std::optional<std::string> BaseInformation::osReleaseValue(const std::string& key) const
{
    // Each key is looked up in /etc/os-release first and in /usr/lib/os-release only when that
    // gives none, so the two files can supply different keys.
    if (auto value = keyValue(root_ / "etc/os-release", key)) {
        return value;
    }
    return keyValue(root_ / "usr/lib/os-release", key);
}

std::optional<std::string> BaseInformation::getModelName() const
{
    return readFirstLine("sys/class/dmi/id/product_name");
}

std::optional<std::string> BaseInformation::getHostName() const
{
    char name[256] = {};
    // One byte of the zeroed buffer is held back so the name stays NUL-terminated even when
    // gethostname truncates it.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    return nonEmpty(name);
}

std::optional<std::string> BaseInformation::getDeviceCPUBrandName() const
{
    // /proc/cpuinfo gets the larger size cap, and the first "model name" line gives the answer.
    for (const auto& line : linesOf(root_ / "proc/cpuinfo", kMaxCpuInfoSize)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name") {
            return nonEmpty(trim(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

std::optional<std::string> BaseInformation::getComputerName() const
{
    // PRETTY_HOSTNAME from machine-info wins; without it, the computer name is the host name.
    if (auto pretty = keyValue(root_ / "etc/machine-info", "PRETTY_HOSTNAME")) {
        return pretty;
    }
    return getHostName();
}

std::optional<std::string> BaseInformation::terminalSystemVersion() const
{
    return osReleaseValue("VERSION_ID");
}

void BaseInformation::initialize()
{
    // All reads happen before the lock is taken, so slow file and network lookups do not hold
    // mutex_, and readers see either all old or all new values.
    const auto model = getModelName();
    const auto cpu = getDeviceCPUBrandName();
    const auto host = getHostName();
    const auto pc = getComputerName();
    utsname uts{};
    const bool haveUname = ::uname(&uts) == 0;
    std::optional<std::string> version = terminalSystemVersion();
    // The uname release stands in when os-release has no VERSION_ID.
    if (!version && haveUname) {
        version = nonEmpty(uts.release);
    }
    // The system's own name stands where the original named its platform.
    std::optional<std::string> fullVersion;
    if (version) {
        // With NAME absent and VERSION_ID 12, this gives "Linux 12"; without a version there is no
        // full version either.
        fullVersion = osReleaseValue("NAME").value_or("Linux") + " " + *version;
    }
    std::optional<std::string> build = osReleaseValue("VERSION");
    if (!build && haveUname) {
        build = nonEmpty(uts.version);
    }
    const curalis::platform::Bundle bundle(curalis::platform::Bundle::locateMainBundle());
    const auto name = bundle.infoValue("CFBundleName");
    const auto shortVersion = bundle.infoValue("CFBundleShortVersionString");
    const auto buildVersion = bundle.infoValue("CFBundleVersion");
    std::optional<std::string> fullApp;
    // The application text needs all three bundle values, as "<name> <short version> build <build
    // version>". If any one is missing, it stays none.
    if (name && shortVersion && buildVersion) {
        fullApp = *name + " " + *shortVersion + " build " + *buildVersion;
    }
    const auto ip = BaseNetworkInformation::getLoaclIp();
    // The hardware address is looked up for the address just found, without colons; no address
    // gives no hardware address.
    const auto mac = BaseNetworkInformation::getMacAddress(ip, false);

    std::lock_guard lock(mutex_);
    deviceModel_ = model;
    deviceCPUBrandName_ = cpu;
    hostName_ = host;
    pcName_ = pc;
    macOSVersion_ = version;
    macOSFullVersion_ = fullVersion;
    macOSBuildVersion_ = build;
    appName_ = name;
    appVersion_ = shortVersion;
    appBuildVersion_ = buildVersion;
    appFullVersion_ = fullApp;
    localIp_ = ip;
    localMac_ = mac;
}

// Each fact accessor returns a copy taken under mutex_, so it never sees a value that initialize()
// is halfway through storing.
#define CURALIS_FACT(name)                                      \
    std::optional<std::string> BaseInformation::name() const   \
    {                                                           \
        std::lock_guard lock(mutex_);                           \
        return name##_;                                         \
    }
CURALIS_FACT(deviceModel)
CURALIS_FACT(deviceCPUBrandName)
CURALIS_FACT(hostName)
CURALIS_FACT(pcName)
CURALIS_FACT(macOSVersion)
CURALIS_FACT(macOSFullVersion)
CURALIS_FACT(macOSBuildVersion)
CURALIS_FACT(appName)
CURALIS_FACT(appVersion)
CURALIS_FACT(appBuildVersion)
CURALIS_FACT(appFullVersion)
CURALIS_FACT(localIp)
CURALIS_FACT(localMac)
#undef CURALIS_FACT
