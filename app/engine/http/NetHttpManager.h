// The blocking HTTP client of the web checks, over libcurl. Each call runs
// one exchange on the calling thread with its own transfer handle and
// returns the answer, parsed as XML or JSON when the request asks for it.
// Failures on this side of the wire come back as answers carrying a local
// error code, never as exceptions. TLS peers are always verified (against
// the system's CA store, or a CA file given in the options). Exchanges
// follow the system proxy settings unless the options name a proxy.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/NetHttpRequest.h"
#include "http/NetHttpResponse.h"

class NetHttpManager {
public:
    struct Options {
        // Time allowed without any byte moving (also the connect limit).
        std::chrono::milliseconds idleTimeout{15000};
        // The same for requestHttpForMultipart.
        std::chrono::milliseconds multipartIdleTimeout{60000};
        // PEM file of trusted CAs; empty: the system's store.
        std::string caFile;
        // Proxy URL for every exchange; empty: connect directly; none: the
        // proxy the system settings name for the request's URL.
        std::optional<std::string> proxy;
        // Where defaultConnection posts; empty: it sends nothing.
        std::string versionCheckUrl;
    };

    NetHttpManager() : options_(defaultOptions()) {}
    explicit NetHttpManager(Options options) : options_(std::move(options)) {}

    // The options a default-made manager uses; a test program may change
    // them before the checks run.
    static Options& defaultOptions();

    NetHttpResponse requestHttp(const NetHttpRequest& request) const;
    NetHttpResponse requestHttpForMultipart(const NetHttpRequest& request) const;
    // A plain GET of `url`: no header fields of its own (no body type is
    // declared and none asked for); the answer's bytes stay unparsed.
    NetHttpResponse requestPlainGet(const std::string& url) const;

    static NetHttpResponse returnLocalError(const std::string& code, const std::string& message);
    // "Boundary-" and a new UUID in upper case.
    static std::string generateBoundaryString();
    // Posts the version probe without waiting; the answer goes to the console.
    void defaultConnection() const;

private:
    struct Prepared;
    NetHttpResponse perform(const NetHttpRequest& request, Prepared& prepared,
                            std::chrono::milliseconds idleTimeout) const;
    Options options_;
};

// URL from a server-list host, port text and path: ports 80 and 8080 give
// http, all others https; the port is written unless it is 80 or 443.
// None when the text is no valid URL.
std::optional<std::string> combineUrl(const std::optional<std::string>& host, const std::optional<std::string>& port,
                                      const std::optional<std::string>& subUrl);
