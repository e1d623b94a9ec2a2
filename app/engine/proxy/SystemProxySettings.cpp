/*
 * Builds the machine's proxy settings from the environment, and only when neither https_proxy nor
 * http_proxy yields a proxy from GNOME's GSettings. parseProxyUrl turns an environment value into
 * host, port and decoded credentials; read fills the record from it and collects no_proxy, or
 * hands the record to readGnome. bypasses compares a host against every bypass entry after
 * lower-casing both.
 */
#include "proxy/SystemProxySettings.h"

#include "http/URLEncoding.h"

#include <gio/gio.h>

#include <cstdlib>
#include <sstream>
#include <strings.h>

namespace curalis::proxy {

namespace {

std::string environment(const char* lower, const char* upper)
{
    // The lower-case name wins; the upper-case one is read only when the lower is unset or empty,
    // and neither set gives an empty string, which parseProxyUrl rejects.
    const char* v = std::getenv(lower);
    if (!v || !*v)
        v = std::getenv(upper);
    return v ? v : "";
}

// Reads the GNOME settings when their schema is installed.
void readGnome(SystemProxySettings& s)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return;
    // The schema is looked up first because g_settings_new aborts the process on a schema that is
    // not installed.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (!schema)
        return;
    // The schema was needed only to test that it exists, so it is released at once.
    g_settings_schema_unref(schema);

    // g_settings_get_string hands back a new string, which the lambda frees after copying.
    auto text = [](GSettings* settings, const char* key) {
        gchar* v = g_settings_get_string(settings, key);
        std::string out = v ? v : "";
        g_free(v);
        return out;
    };
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    // Modes other than "auto" and "manual" leave the record as it was.
    std::string mode = text(proxy, "mode");
    if (mode == "auto") {
        // Without a script address GNOME would search the network for one
        // (WPAD); that discovery is not done here.
        s.ProxyAutoConfigURLString = text(proxy, "autoconfig-url");
        s.ProxyAutoConfigEnable = !s.ProxyAutoConfigURLString.empty();
    } else if (mode == "manual") {
        GSettings* http = g_settings_new("org.gnome.system.proxy.http");
        GSettings* https = g_settings_new("org.gnome.system.proxy.https");
        s.HTTPProxy = text(http, "host");
        s.HTTPPort = g_settings_get_int(http, "port");
        // An entry is enabled only with both a host and a positive port.
        s.HTTPEnable = !s.HTTPProxy.empty() && s.HTTPPort > 0;
        s.HTTPSProxy = text(https, "host");
        s.HTTPSPort = g_settings_get_int(https, "port");
        s.HTTPSEnable = !s.HTTPSProxy.empty() && s.HTTPSPort > 0;
        if (g_settings_get_boolean(http, "use-authentication")) {
            s.httpCredentials = std::pair{text(http, "authentication-user"), text(http, "authentication-password")};
            // The desktop keeps one set of credentials for both proxies.
            s.httpsCredentials = s.httpCredentials;
        }
        // ignore-hosts is read only in manual mode.
        gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
        for (gchar** h = ignore; h && *h; ++h)
            s.bypass.emplace_back(*h);
        g_strfreev(ignore);
        g_object_unref(http);
        g_object_unref(https);
    }
    g_object_unref(proxy);
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<ProxyUrl> parseProxyUrl(const std::string& text)
{
    std::string rest = text;
    int defaultPort = 8080;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) {
        std::string name = lower(rest.substr(0, scheme));
        defaultPort = name == "https" ? 443 : name == "http" ? 80 : 8080;
        rest.erase(0, scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    ProxyUrl url;
    // The last '@' splits the user part and the first ':' in it the password; no ':' gives an
    // empty password, and a part that fails to decode drops the credentials but keeps the host.
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string info = rest.substr(0, at);
        rest.erase(0, at + 1);
        auto colon = info.find(':');
        auto user = URLDecode(info.substr(0, colon));
        auto password = colon == std::string::npos ? std::optional<std::string>("") : URLDecode(info.substr(colon + 1));
        if (user && password)
            url.credentials = std::pair{*user, *password};
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        url.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            port = rest.substr(close + 2);
    } else {
        // Without brackets the last ':' splits the port; "proxy" alone has no colon, so the whole
        // text is the host and the scheme's default port applies.
        auto colon = rest.rfind(':');
        url.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    if (url.host.empty())
        return std::nullopt;
    url.port = defaultPort;
    if (!port.empty()) {
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // The port must be all digits within 1..65535; "3128x" or "0" rejects the whole URL.
        if (*end != '\0' || p < 1 || p > 65535)
            return std::nullopt;
        url.port = static_cast<int>(p);
    }
    return url;
}

SystemProxySettings SystemProxySettings::read()
{
    SystemProxySettings s;
    // Either variable present means the environment is used and the desktop settings are not read
    // at all.
    if (auto https = parseProxyUrl(environment("https_proxy", "HTTPS_PROXY"))) {
        s.HTTPSEnable = true;
        s.HTTPSProxy = https->host;
        s.HTTPSPort = https->port;
        s.httpsCredentials = https->credentials;
    }
    if (auto http = parseProxyUrl(environment("http_proxy", "HTTP_PROXY"))) {
        s.HTTPEnable = true;
        s.HTTPProxy = http->host;
        s.HTTPPort = http->port;
        s.httpCredentials = http->credentials;
    }
    if (s.HTTPSEnable || s.HTTPEnable) {
        std::istringstream list(environment("no_proxy", "NO_PROXY"));
        // Items are comma-separated and trimmed of spaces and tabs; empty items, as from ",,", are
        // skipped.
        for (std::string item; std::getline(list, item, ',');) {
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            if (!item.empty())
                s.bypass.push_back(item);
        }
        return s;
    }
    readGnome(s);
    return s;
}

bool SystemProxySettings::bypasses(const std::string& hostIn) const
{
    // Examples: ".example.com" or "*.example.com" matches "a.example.com" and "example.com";
    // "example.com" matches itself and "a.example.com" but not "badexample.com"; "*" matches every
    // host.
    std::string host = lower(hostIn);
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    for (std::string entry : bypass) {
        entry = lower(entry);
        if (entry == "*")
            return true;
        // Drop a port ("host:8080"), but not the colons of an IPv6 address.
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon)
            entry.erase(colon);
        if (!entry.empty() && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry.rfind("*.", 0) == 0)
            entry.erase(0, 1);
        if (entry.empty())
            continue;
        if (entry.front() == '.') {
            if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0)
                return true;
            if (host == entry.substr(1))
                return true;
        } else if (host == entry
                   || (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0
                       && host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

}  // namespace curalis::proxy
