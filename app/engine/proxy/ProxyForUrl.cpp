/*
 * Picks the proxy for one URL from settings already read, and fills in its credentials. partsOf
 * splits the URL with libcurl into scheme and host. proxyForUrl then takes the auto-configuration
 * script's first entry, or else the HTTPS or HTTP entry by scheme. It applies the exemptions and
 * finally asks the credential store, which can block for up to that store's limit.
 */
#include "proxy/ProxyForUrl.h"

#include "proxy/PacScript.h"
#include "proxy/ProxyCredentialStore.h"

#include <curl/curl.h>

namespace curalis::proxy {

namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> partsOf(const std::string& url)
{
    CURLU* u = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
        && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        out = UrlParts{scheme, host};
        // libcurl gives an IPv6 host in brackets; stripping them lets the PAC script and the
        // exemption check see "::1" rather than "[::1]".
        if (out->host.size() > 2 && out->host.front() == '[')
            out->host = out->host.substr(1, out->host.size() - 2);
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

}  // namespace

std::string ProxyChoice::url() const
{
    bool ipv6 = host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxyChoice> proxyForUrl(const std::string& url, const SystemProxySettings& s)
{
    auto parts = partsOf(url);
    if (!parts)
        return std::nullopt;
    const bool https = parts->scheme == "https";
    ProxyChoice choice;
    if (s.ProxyAutoConfigEnable) {
        PacFetch fetched = fetchPacScript(s.ProxyAutoConfigURLString);
        // Any "http…" script URL, https included, needs status 200; a script URL with another
        // scheme only needs the transfer to succeed.
        if (!fetched.transferred || (s.ProxyAutoConfigURLString.rfind("http", 0) == 0 && fetched.httpStatus != 200))
            return std::nullopt;
        PacResult evaluated = evaluatePacScript(fetched.script, url, parts->host);
        if (!evaluated.evaluated || evaluated.entries.empty()
            || evaluated.entries.front().type == PacEntry::Type::Direct)
            return std::nullopt;
        choice.host = evaluated.entries.front().host;
        choice.port = evaluated.entries.front().port;
    } else if (https && s.HTTPSEnable) {
        choice.host = s.HTTPSProxy;
        choice.port = s.HTTPSPort;
        choice.credentials = s.httpsCredentials;
    } else if (!https && s.HTTPEnable) {
        choice.host = s.HTTPProxy;
        choice.port = s.HTTPPort;
        choice.credentials = s.httpCredentials;
    } else {
        return std::nullopt;
    }
    // Exemptions apply only to the fixed entries; a script decides for itself.
    if (!s.ProxyAutoConfigEnable && s.bypasses(parts->host))
        return std::nullopt;
    // The store is keyed by the URL's scheme, not by the proxy entry. Stored credentials replace
    // those taken from the setting.
    StoredCredentials stored = findStoredProxyCredentials(choice.host, choice.port, https);
    if (stored.code == StoredCredentials::Found)
        choice.credentials = std::pair{stored.user, stored.password};
    return choice;
}

}  // namespace curalis::proxy
