// Process-wide state of a diagnosis run: the proxy check's outcome and the
// user-interface language. The proxy outcome is written on the diagnosis
// worker thread and the language on the main thread, so both are atomic.
#pragma once

#include <atomic>
#include <cstdint>

class IntegrationLogger;

// The logger through which the diagnosis modules write. It points at the
// logger singleton once the shared CuralisShareData exists; until then it is
// null and module log lines are dropped.
extern std::atomic<IntegrationLogger*> g_logger;

class CuralisShareData {
public:
    // Values of systemProxyType.
    static constexpr std::int64_t ProxyNone = 0;    // no proxy in use, or it names no server
    static constexpr std::int64_t ProxyWorks = 1;   // a proxy is in use and its tunnel test passed
    static constexpr std::int64_t ProxyFailed = 2;  // a proxy is in use and its test failed

    // Values of appLanguage.
    static constexpr std::int64_t LanguageKorean = 0;
    static constexpr std::int64_t LanguageJapanese = 1;
    static constexpr std::int64_t LanguageChinese = 2;
    static constexpr std::int64_t LanguageEnglish = 3;

    // The single instance, made on the first call (safe against concurrent
    // first calls); making it points g_logger at the logger singleton.
    static CuralisShareData& sharedInstance();

    std::int64_t systemProxyType() const { return systemProxyType_.load(); }
    void setSystemProxyType(std::int64_t value) { systemProxyType_.store(value); }

    std::int64_t appLanguage() const { return appLanguage_.load(); }
    void setAppLanguage(std::int64_t value) { appLanguage_.store(value); }

    CuralisShareData(const CuralisShareData&) = delete;
    CuralisShareData& operator=(const CuralisShareData&) = delete;

private:
    CuralisShareData();

    std::atomic<std::int64_t> systemProxyType_{ProxyNone};
    std::atomic<std::int64_t> appLanguage_{LanguageKorean};
};
