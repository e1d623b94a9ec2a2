// Finds the proxy that applies to a target (manual setting, auto-
// configuration script, or the system's HTTPS and HTTP proxy), its
// credentials (given, or from the credential store), and opens a tunnel
// through it to the target.
//
// The module owns the descriptor of an open tunnel until a caller takes it
// with getProxySocket; a tunnel nobody takes is closed when the next attempt
// or check starts and when the module goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "proxy/ProxyCredentialStore.h"
#include "proxy/ProxyModuleConfigure.h"
#include "proxy/ProxyTunnel.h"
#include "proxy/SystemProxySettings.h"

class ProxyModuleDelegate {
public:
    using Credentials = std::map<std::string, std::string>;  // "UserName", "Password"
    virtual ~ProxyModuleDelegate() = default;
    // Asked when the proxy wants credentials; calls completion exactly once,
    // with the credentials or with nothing to decline.
    virtual void getUserAuth(std::function<void(std::optional<Credentials>)> completion, const std::string& proxyHost,
                             bool first) = 0;
};

class ProxyModule {
public:
    // Results of checkProxy.
    static constexpr std::int64_t kNoProxy = 1;
    static constexpr std::int64_t kProxyKnown = 2;
    static constexpr std::int64_t kScriptNotFetched = 3;
    // Results of connect.
    static constexpr std::int64_t kTunnelOpen = 0;
    static constexpr std::int64_t kAttemptsUsedUp = 6;
    static constexpr std::int64_t kCredentialsDeclined = 7;

    // What the module reaches outside itself; tests replace parts.
    struct Environment {
        std::function<curalis::proxy::SystemProxySettings()> readSettings = curalis::proxy::SystemProxySettings::read;
        std::function<curalis::proxy::StoredCredentials(const std::string&, int, bool)> findCredentials =
            [](const std::string& host, int port, bool https) {
                return curalis::proxy::findStoredProxyCredentials(host, port, https);
            };
        std::chrono::milliseconds scriptFetchTimeout{15000};
        std::chrono::milliseconds scriptRunLimit{5000};
        std::chrono::milliseconds attemptPause{200};
        // How long a delegate may take to answer; no answer counts as a
        // refusal.
        std::chrono::milliseconds delegateWait{120000};
    };

    ProxyModule() = default;
    explicit ProxyModule(Environment environment) : env_(std::move(environment)) {}
    ~ProxyModule();
    ProxyModule(const ProxyModule&) = delete;
    ProxyModule& operator=(const ProxyModule&) = delete;

    // mode 0 is a full check; any other mode skips the credential store.
    std::int64_t checkProxy(std::int64_t mode, std::shared_ptr<ProxyModuleConfigure> configure);
    std::int64_t connect();

    // Hands the open tunnel's descriptor to the caller, who closes it from
    // then on; -1 when there is none (or it was taken already).
    int getProxySocket();
    const std::optional<std::string>& getProxyServerAddress() const { return _proxy_server_address; }
    std::optional<std::int32_t> getProxyServerPort() const;
    const std::optional<std::string>& getProxyAuthId() const { return _proxy_auth_id; }
    const std::optional<std::string>& getProxyAuthPw() const { return _proxy_auth_pw; }
    std::int64_t proxyType() const { return proxyType_; }

    // 0 found, 4 nothing stored, 5 stored but unreadable.
    std::int64_t findProxyAuthentication(bool httpsProxy);
    // Closes a tunnel nobody took.
    void proxyClose();

    std::shared_ptr<ProxyModuleConfigure> getSystemProxyPacUrl();
    std::shared_ptr<ProxyModuleConfigure> getSystemHTTPProxyInfo();
    std::shared_ptr<ProxyModuleConfigure> getSystemHTTPSProxyInfo();

    void setDelegate(std::unique_ptr<ProxyModuleDelegate> delegate) { delegate_ = std::move(delegate); }

private:
    std::int64_t autoConfigurationLookup(const std::string& scriptUrl);
    std::shared_ptr<ProxyModuleConfigure> systemEntry(bool https);
    void clearCredentials();

    Environment env_;
    std::optional<std::string> _proxy_server_address;
    std::int32_t _proxy_server_port = 0;
    std::optional<std::string> _proxy_auth_id;
    std::optional<std::string> _proxy_auth_pw;
    std::shared_ptr<ProxyModuleConfigure> _configure;
    int _proxy_socket = -1;
    std::int64_t proxyType_ = 0;
    // The settings of the last system check, for the credential fallback.
    std::optional<curalis::proxy::SystemProxySettings> settings_;
    std::unique_ptr<ProxyModuleDelegate> delegate_;
};
