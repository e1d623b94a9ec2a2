#include "BaseInformation.h"

#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

#include "BaseNetworkInformation.h"
#include "TextUtil.h"
#include "platform/Bundle.h"

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text)
{
    return curalis::text::trimWhitespaceAndNewlines(text);
}

// A shell-style KEY=value file (os-release, machine-info): the value of `key`
// with one level of quotes and backslash escapes removed.
std::optional<std::string> keyValue(const fs::path& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || !line.starts_with(key + "=")) {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            if (quote == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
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
    std::ifstream in(root_ / relative);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return nonEmpty(trim(line));
}

std::optional<std::string> BaseInformation::osReleaseValue(const std::string& key) const
{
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
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    return nonEmpty(name);
}

std::optional<std::string> BaseInformation::getDeviceCPUBrandName() const
{
    std::ifstream in(root_ / "proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name") {
            return nonEmpty(trim(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

std::optional<std::string> BaseInformation::getComputerName() const
{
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
    const auto model = getModelName();
    const auto cpu = getDeviceCPUBrandName();
    const auto host = getHostName();
    const auto pc = getComputerName();
    utsname uts{};
    const bool haveUname = ::uname(&uts) == 0;
    std::optional<std::string> version = terminalSystemVersion();
    if (!version && haveUname) {
        version = nonEmpty(uts.release);
    }
    // The system's own name stands where the original named its platform.
    std::optional<std::string> fullVersion;
    if (version) {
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
    if (name && shortVersion && buildVersion) {
        fullApp = *name + " " + *shortVersion + " build " + *buildVersion;
    }
    const auto ip = BaseNetworkInformation::getLoaclIp();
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
