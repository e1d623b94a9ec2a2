/*
 * Carries out ProxyModule's two steps: checkProxy puts the chosen proxy and its credentials into
 * the module's fields, and connect uses those fields to open a relay tunnel. connect therefore
 * belongs after a checkProxy that returned kProxyKnown. The configure given to checkProxy is kept
 * in _configure, and the auto-configuration path rewrites its target to the bare host. Credentials
 * are wiped when a check starts and when the module goes away. The tunnel descriptor stays in
 * _proxy_socket until getProxySocket hands it out or proxyClose closes it.
 */
#include "proxy/ProxyModule.h"

#include "proxy/PacScript.h"
#include "proxy/auth/ProxyAuth.h"

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using namespace curalis::proxy;

namespace {

void wipeOptional(std::optional<std::string>& secret)
{
    if (secret)
        curalis::proxyauth::wipe(*secret);
    secret.reset();
}

// The host part of an address with a scheme; IPv6 brackets removed.
std::optional<std::string> hostOf(const std::string& url)
{
    CURLU* u = curl_url();
    char* host = nullptr;
    std::optional<std::string> out;
    // CURLU_NON_SUPPORT_SCHEME lets libcurl parse schemes it does not support itself, so an
    // address is not refused for its scheme alone.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK
        && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        out = host;
        // Brackets are removed only when both ends have them: "[::1]" becomes "::1".
        if (out->size() > 2 && out->front() == '[' && out->back() == ']')
            out = out->substr(1, out->size() - 2);
    }
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

std::string targetHostOf(const ProxyModuleConfigure& c)
{
    std::string target = c.targetAddress.value_or("");
    // An address starting with "http" (https too) is reduced to its host, or kept whole if it
    // cannot be parsed; anything else is taken as a bare host.
    if (target.rfind("http", 0) == 0)
        return hostOf(target).value_or(target);
    return target;
}

}  // namespace

ProxyModule::~ProxyModule()
{
    // A tunnel nobody took is closed here; a taken one was already set to -1 and is left alone.
    proxyClose();
    clearCredentials();
}

void ProxyModule::clearCredentials()
{
    wipeOptional(_proxy_auth_id);
    wipeOptional(_proxy_auth_pw);
}

std::optional<std::int32_t> ProxyModule::getProxyServerPort() const
{
    if (_proxy_server_port >= 1)
        return _proxy_server_port;
    return std::nullopt;
}

int ProxyModule::getProxySocket()
{
    // Resetting to -1 hands over ownership: proxyClose and the destructor no longer close the
    // descriptor the caller now holds.
    int fd = _proxy_socket;
    _proxy_socket = -1;
    return fd;
}

void ProxyModule::proxyClose()
{
    if (_proxy_socket >= 0)
        ::close(_proxy_socket);
    _proxy_socket = -1;
}

std::int64_t ProxyModule::checkProxy(std::int64_t mode, std::shared_ptr<ProxyModuleConfigure> configure)
{
    if (!configure)
        configure = std::make_shared<ProxyModuleConfigure>();
    _configure = configure;
    auto& c = *configure;
    // Credentials belong to one proxy: never carry them over to the next
    // decision, which may pick another proxy.
    clearCredentials();
    settings_.reset();

    std::int64_t result = kNoProxy;
    // Manual setting: a script URL wins over an address, and an address without a port of at least
    // 1 means no proxy. Given credentials are used as they are and the store is never asked.
    if (c.isManualSetting) {
        if (c.proxyPacUrl && !c.proxyPacUrl->empty()) {
            _proxy_auth_id = c.proxyUser;
            _proxy_auth_pw = c.proxyPwd;
            result = autoConfigurationLookup(*c.proxyPacUrl);
        } else if (!c.proxyAddress || c.proxyPort < 1) {
            result = kNoProxy;
        } else {
            _proxy_server_address = c.proxyAddress;
            _proxy_server_port = c.proxyPort;
            _proxy_auth_id = c.proxyUser;
            _proxy_auth_pw = c.proxyPwd;
            result = kProxyKnown;
        }
    } else {
        settings_ = env_.readSettings();
        const auto& s = *settings_;
        bool found = false;
        // System settings: the script comes first, and the HTTPS entry wins over the HTTP one
        // whatever the target's scheme. proxyType_ records 2 for HTTPS and 1 for HTTP, and
        // autoConfigurationLookup sets 0.
        if (s.ProxyAutoConfigEnable) {
            result = autoConfigurationLookup(s.ProxyAutoConfigURLString);
            found = result == kProxyKnown;
        } else if (s.HTTPSEnable || s.HTTPEnable) {
            // Hosts the settings exempt (no_proxy) are reached directly.
            if (s.bypasses(targetHostOf(c))) {
                result = kNoProxy;
            } else {
                _proxy_server_address = s.HTTPSEnable ? s.HTTPSProxy : s.HTTPProxy;
                _proxy_server_port = s.HTTPSEnable ? s.HTTPSPort : s.HTTPPort;
                proxyType_ = s.HTTPSEnable ? 2 : 1;
                found = true;
            }
        }
        if (found) {
            // Given credentials are used only when both are present. Otherwise only mode 0 asks
            // the store, keyed by the target's SSL flag, and a failed look-up still leaves the
            // proxy known, without credentials.
            if (c.proxyUser && c.proxyPwd) {
                _proxy_auth_id = c.proxyUser;
                _proxy_auth_pw = c.proxyPwd;
            } else if (mode == 0) {
                findProxyAuthentication(c.useSSL);
            }
            result = kProxyKnown;
        }
    }
    std::printf("proxy server : %s, port : %d\n", _proxy_server_address ? _proxy_server_address->c_str() : "(null)",
                _proxy_server_port);
    std::fflush(stdout);
    return result;
}

std::int64_t ProxyModule::autoConfigurationLookup(const std::string& scriptUrl)
{
    PacFetch fetched = fetchPacScript(scriptUrl, env_.scriptFetchTimeout);
    if (!fetched.transferred) {
        std::printf("Auto Proxy error\n");
        return kScriptNotFetched;
    }
    std::printf("Auto Proxy error none\n");
    // Also true for "https" script URLs; file and other schemes skip the status check.
    const bool http = scriptUrl.rfind("http", 0) == 0;
    if (http) {
        std::printf("Auto Proxy HTTP status code: %ld\n", fetched.httpStatus);
        if (fetched.httpStatus != 200)
            return kScriptNotFetched;
    }

    auto& c = *_configure;
    std::string target = c.targetAddress.value_or("");
    if (target.rfind("http", 0) != 0)
        target = (c.useSSL ? "https://" : "http://") + target;
    std::string host = hostOf(target).value_or("");
    c.targetAddress = host;

    PacResult evaluated = evaluatePacScript(fetched.script, target, host, env_.scriptRunLimit);
    // A script that fails to run or returns nothing counts as direct, not as an error. Only the
    // first entry is used, and later fallbacks are ignored.
    if (!evaluated.evaluated || evaluated.entries.empty())
        return kNoProxy;
    const PacEntry& first = evaluated.entries.front();
    if (first.type == PacEntry::Type::Direct)
        return kNoProxy;
    _proxy_server_address = first.host;
    _proxy_server_port = first.port;
    proxyType_ = 0;
    return kProxyKnown;
}

std::int64_t ProxyModule::findProxyAuthentication(bool httpsProxy)
{
    const std::string host = _proxy_server_address.value_or("");
    // The port is narrowed to 16 bits for the look-up, which keys on host, port and proxy kind.
    StoredCredentials stored = env_.findCredentials(host, static_cast<std::uint16_t>(_proxy_server_port), httpsProxy);
    // Only NotFound falls back. An Unreadable (locked) entry keeps code 5, and the setting's
    // credentials are not used.
    if (stored.code == StoredCredentials::NotFound && settings_) {
        // Nothing stored: the credentials written into the proxy setting for
        // this very proxy, if any.
        const auto& s = *settings_;
        const bool sameHttps = s.HTTPSEnable && s.HTTPSProxy == host && s.HTTPSPort == _proxy_server_port;
        const bool sameHttp = s.HTTPEnable && s.HTTPProxy == host && s.HTTPPort == _proxy_server_port;
        const auto& fromSetting = sameHttps && s.httpsCredentials ? s.httpsCredentials
                                  : sameHttp                      ? s.httpCredentials
                                                                  : std::nullopt;
        if (fromSetting) {
            stored.code = StoredCredentials::Found;
            stored.user = fromSetting->first;
            stored.password = fromSetting->second;
        }
    }
    if (stored.code == StoredCredentials::Found) {
        _proxy_auth_id = stored.user;
        _proxy_auth_pw = stored.password;
    }
    // The password now lives in the module's field, so the local copy is wiped before it goes out
    // of scope.
    curalis::proxyauth::wipe(stored.password);
    return stored.code;
}

std::int64_t ProxyModule::connect()
{
    auto c = _configure ? _configure : std::make_shared<ProxyModuleConfigure>();
    ProxyRelayRequest record;
    std::memset(&record, 0, sizeof record);
    setRelayField(record.proxyHost, _proxy_server_address.value_or(""));
    record.proxyPort = _proxy_server_port;
    setRelayField(record.proxyUser, _proxy_auth_id.value_or(""));
    setRelayField(record.proxyPassword, _proxy_auth_pw.value_or(""));
    setRelayField(record.targetHost, c->targetAddress.value_or(""));
    record.targetPort = c->targetPort;

    std::int64_t result = kAttemptsUsedUp;
    // Up to three attempts, with a pause after each failed one. Three failures without a 407 give
    // kAttemptsUsedUp after 3 × 200 ms of pauses by default.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::int32_t status = 0;
        int fd = connectProxyRelayTunnel(&record, &status, 0);
        proxyClose();  // a tunnel from an earlier attempt nobody took
        _proxy_socket = fd;
        if (status == 200) {
            result = kTunnelOpen;
            break;
        }
        if (fd >= 0)
            proxyClose();  // only a 200 leaves a usable tunnel
        // A 407 without a delegate is simply retried with the same credentials.
        if (status == 407 && delegate_) {
            // Shared with the completion, which may run late or on another
            // thread; a late answer finds nobody waiting and is dropped.
            struct Answer {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
                std::optional<ProxyModuleDelegate::Credentials> given;
            };
            auto answer = std::make_shared<Answer>();
            delegate_->getUserAuth(
                [answer](std::optional<ProxyModuleDelegate::Credentials> credentials) {
                    std::lock_guard lock(answer->m);
                    if (answer->done)
                        return;
                    answer->given = std::move(credentials);
                    answer->done = true;
                    answer->cv.notify_all();
                },
                _proxy_server_address.value_or(""), true);
            std::unique_lock lock(answer->m);
            answer->cv.wait_for(lock, env_.delegateWait, [&] { return answer->done; });
            // Marked done under the lock, so a completion arriving after the wait finds done set
            // and drops its answer instead of writing into given.
            answer->done = true;
            auto given = std::move(answer->given);
            lock.unlock();
            // No answer within delegateWait, a decline, or an empty map all end the test with
            // kCredentialsDeclined.
            if (!given || given->empty()) {
                result = kCredentialsDeclined;
                break;
            }
            // operator[] yields empty text for a missing key, so a map without "UserName" still
            // goes on, with an empty user.
            _proxy_auth_id = (*given)["UserName"];
            _proxy_auth_pw = (*given)["Password"];
            setRelayField(record.proxyUser, *_proxy_auth_id);
            setRelayField(record.proxyPassword, *_proxy_auth_pw);
        }
        std::this_thread::sleep_for(env_.attemptPause);
    }
    explicit_bzero(&record, sizeof record);
    return result;
}

std::shared_ptr<ProxyModuleConfigure> ProxyModule::getSystemProxyPacUrl()
{
    auto c = std::make_shared<ProxyModuleConfigure>();
    c->proxyPacUrl = env_.readSettings().ProxyAutoConfigURLString;
    return c;
}

std::shared_ptr<ProxyModuleConfigure> ProxyModule::systemEntry(bool https)
{
    auto c = std::make_shared<ProxyModuleConfigure>();
    c->useSSL = https;
    settings_ = env_.readSettings();
    const auto& s = *settings_;
    // For a disabled entry only useSSL is set. Otherwise the module's proxy fields, settings_ and
    // credentials are overwritten, so a following connect would use this entry.
    if (https ? s.HTTPSEnable : s.HTTPEnable) {
        c->proxyAddress = https ? s.HTTPSProxy : s.HTTPProxy;
        c->proxyPort = https ? s.HTTPSPort : s.HTTPPort;
        // The lookup works on the module's proxy fields.
        _proxy_server_address = c->proxyAddress;
        _proxy_server_port = c->proxyPort;
        clearCredentials();
        // settings_ was just refreshed, so the setting's own credentials serve as the fallback
        // when nothing is stored.
        if (findProxyAuthentication(https) == StoredCredentials::Found) {
            c->proxyUser = _proxy_auth_id;
            c->proxyPwd = _proxy_auth_pw;
        }
    }
    return c;
}

std::shared_ptr<ProxyModuleConfigure> ProxyModule::getSystemHTTPProxyInfo()
{
    return systemEntry(false);
}

std::shared_ptr<ProxyModuleConfigure> ProxyModule::getSystemHTTPSProxyInfo()
{
    return systemEntry(true);
}
