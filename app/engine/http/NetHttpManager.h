// The blocking HTTP client of the web checks, over libcurl. Each call runs
// one exchange on the calling thread with its own transfer handle and
// returns the answer, parsed as XML or JSON when the request asks for it.
// Failures on this side of the wire come back as answers carrying a local
// error code, never as exceptions. Every exchange is bounded: in time (the
// idle limit, a limit for the whole transfer by the bytes it may carry, and
// the caller may abandon it) and in memory (an answer body longer than the
// limit ends the transfer). Both clocks start once the exchange's proxy is
// decided. TLS peers are always verified (against
// the system's CA store, or a CA file given in the options). Exchanges
// follow the system proxy settings unless the options name a proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/NetHttpRequest.h"
#include "http/NetHttpResponse.h"
#include "proxy/SystemProxySettings.h"

class NetHttpManager {
public:
    // The longest answer body kept by requestHttp and requestHttpForMultipart:
    // the services answer a few hundred bytes of XML or JSON, and flattening
    // an XML answer costs about twenty times its size.
    static constexpr std::size_t kLargestAnswer = 1024 * 1024;
    // The request time-out of requestHttp and the platform's default that
    // requestHttpForMultipart keeps: the time allowed without a byte.
    static constexpr std::chrono::seconds kRequestTimeOut{15};
    static constexpr std::chrono::seconds kMultipartTimeOut{60};
    // The slowest line an exchange is waited for to its end, in bytes a
    // second. However its bytes trickle in, an exchange ends after its idle
    // time (the server's wait before it answers) plus the bytes it may carry
    // (its request body and the longest answer it takes) at this rate.
    static constexpr std::uint64_t kSlowestLine = 1024 * 1024;
    static constexpr std::chrono::milliseconds wholeExchangeLimit(std::chrono::milliseconds idle, std::uint64_t bytes)
    {
        return idle + std::chrono::milliseconds((bytes * 1000 + kSlowestLine - 1) / kSlowestLine);
    }

    struct Options {
        // Time allowed without any byte moving (also the connect limit).
        std::chrono::milliseconds idleTimeout = kRequestTimeOut;
        // The same for requestHttpForMultipart.
        std::chrono::milliseconds multipartIdleTimeout = kMultipartTimeOut;
        // Answer bodies longer than this end the exchange as a transport failure.
        std::size_t largestAnswer = kLargestAnswer;
        // PEM file of trusted CAs; empty: the system's store.
        std::string caFile;
        // Proxy URL for every exchange; empty: connect directly; none: the
        // proxy the system settings name for the request's URL.
        std::optional<std::string> proxy;
        // Where those settings come from (tests hand in their own).
        std::function<curalis::proxy::SystemProxySettings()> systemProxySettings =
            curalis::proxy::SystemProxySettings::read;
        // Where defaultConnection posts; empty: it sends nothing.
        std::string versionCheckUrl;
    };

    NetHttpManager() : options_(defaultOptions()) {}
    explicit NetHttpManager(Options options) : options_(std::move(options)) {}

    // The options a default-made manager uses; a test program may change
    // them before the checks run.
    static Options& defaultOptions();

    // `abandoned`, when given, is set by a caller that stopped waiting: the
    // exchange then ends within about a second, as a transport failure.
    NetHttpResponse requestHttp(const NetHttpRequest& request, const std::atomic<bool>* abandoned = nullptr) const;
    NetHttpResponse requestHttpForMultipart(const NetHttpRequest& request,
                                            const std::atomic<bool>* abandoned = nullptr) const;
    // A plain GET of `url`: no header fields of its own (no body type is
    // declared and none asked for); the answer's bytes stay unparsed. A body
    // longer than `largestBody` ends the transfer (bodyTooLarge).
    NetHttpResponse requestPlainGet(const std::string& url, std::size_t largestBody,
                                    const std::atomic<bool>* abandoned = nullptr) const;

    static NetHttpResponse returnLocalError(const std::string& code, const std::string& message);
    // "Boundary-" and a new UUID in upper case.
    static std::string generateBoundaryString();
    // Posts the version probe without waiting; the answer goes to the console.
    void defaultConnection() const;

private:
    struct Prepared;
    struct Limits {
        std::chrono::milliseconds idle;
        std::size_t largestBody;
        const std::atomic<bool>* abandoned;
    };
    NetHttpResponse perform(const NetHttpRequest& request, Prepared& prepared, const Limits& limits) const;
    Options options_;
};

// URL from a server-list host, port text and path: ports 80 and 8080 give
// http, all others https; the port is written unless it is 80 or 443.
// None when the text is no valid URL.
std::optional<std::string> combineUrl(const std::optional<std::string>& host, const std::optional<std::string>& port,
                                      const std::optional<std::string>& subUrl);
