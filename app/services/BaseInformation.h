// Facts about the machine, the operating system and the application,
// collected once by initialize(); each is absent until then, or when it
// cannot be read. Linux sources: DMI product name, /proc/cpuinfo,
// gethostname, /etc/machine-info, /etc/os-release (else uname), the bundle's
// Info.plist, and the route and interface tables.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

class BaseInformation {
public:
    // A separate instance reading system files under `root` ("/" normally).
    explicit BaseInformation(std::filesystem::path root = "/");
    static BaseInformation& sharedInstance();

    // Fills every fact (never fails; unreadable facts stay absent).
    void initialize();

    std::optional<std::string> getModelName() const;
    std::optional<std::string> getHostName() const;
    std::optional<std::string> getDeviceCPUBrandName() const;
    std::optional<std::string> getComputerName() const;
    // os-release VERSION_ID, else none.
    std::optional<std::string> terminalSystemVersion() const;

    std::optional<std::string> deviceModel() const;
    std::optional<std::string> deviceCPUBrandName() const;
    std::optional<std::string> hostName() const;
    std::optional<std::string> pcName() const;
    std::optional<std::string> macOSVersion() const;
    std::optional<std::string> macOSFullVersion() const;
    std::optional<std::string> macOSBuildVersion() const;
    std::optional<std::string> appName() const;
    std::optional<std::string> appVersion() const;
    std::optional<std::string> appBuildVersion() const;
    std::optional<std::string> appFullVersion() const;
    std::optional<std::string> localIp() const;
    std::optional<std::string> localMac() const;

private:
    std::optional<std::string> readFirstLine(const std::filesystem::path& relative) const;
    std::optional<std::string> osReleaseValue(const std::string& key) const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::optional<std::string> deviceModel_, deviceCPUBrandName_, hostName_, pcName_,
        macOSVersion_, macOSFullVersion_, macOSBuildVersion_, appName_, appVersion_,
        appBuildVersion_, appFullVersion_, localIp_, localMac_;
};
