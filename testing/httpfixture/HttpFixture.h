// A scripted HTTP/HTTPS server on a free loopback port for client tests.
// Each test scripts what a path answers (status, body, headers, a delay,
// or a close without any answer) and reads back every request received.
// HTTPS uses a throw-away CA made with the openssl command at first use;
// clients trust it through caFile().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace curalis::testing {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::map<std::string, std::string> headers;
    // Wait this long before answering (cut short when the fixture stops).
    std::chrono::milliseconds delay{0};
    // Shut the connection down instead of answering.
    bool closeWithoutAnswer = false;
    // Send the head and this many body bytes, then go quiet for `stall`
    // before the rest (a transfer that stops half way).
    size_t stallAfterBytes = 0;
    std::chrono::milliseconds stall{0};
    // Send the head, then the body one byte at a time with this pause
    // before each (a transfer that is slow but never idle for long).
    std::chrono::milliseconds drip{0};
    // Send the head without a length, then this many made-up body bytes as
    // fast as the client takes them, and close (a body longer than any
    // client should keep). `body` is not sent.
    std::uint64_t streamedBodyBytes = 0;
    // Made-up bytes sent before `body` and counted in its length: a long
    // answer the fixture never holds (a zip archive still reads with bytes
    // before it).
    std::uint64_t leadingFillerBytes = 0;
    // The body (filler, `body`, or a streamed body) at about this many bytes
    // a second: a slow but steady line. 0: as fast as the client takes it.
    std::uint64_t bytesPerSecond = 0;
};

struct RecordedRequest {
    std::string method;
    std::string target;    // path with query, as sent
    std::string version;   // "HTTP/1.1"
    // Header fields with their names as sent; duplicates kept.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;      // exact body bytes (after de-chunking)
    // The request as it came over the wire: request line, header lines in
    // the sender's order, blank line, body (a chunked body de-chunked).
    std::string raw;

    // First value of a header (case-insensitive name), if any.
    std::optional<std::string> header(const std::string& name) const;
    // How many times a header occurs.
    size_t headerCount(const std::string& name) const;
};

class HttpFixture {
public:
    enum class Scheme { Http, Https };

    // Listens on 127.0.0.1 at `port`; 0 picks a free one. A fixed port
    // below 1024 needs root (or a network namespace the test made).
    explicit HttpFixture(Scheme scheme = Scheme::Http, int port = 0);
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string baseUrl() const;
    // PEM file of the CA that signed the HTTPS certificate (for 127.0.0.1
    // and localhost). Valid for the life of the test program.
    static std::filesystem::path caFile();

    // What a method and exact path (without query) answer; "*" as method
    // matches any. Unscripted paths answer 404 with an empty body.
    void script(const std::string& method, const std::string& path, ScriptedAnswer answer);
    // Answers given in turn to successive requests; the last one repeats.
    void scriptSequence(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers);
    // Answers made per request, for paths without a script: the handler of
    // the longest path prefix whose method matches ("*" any) answers. It
    // runs on the connection's thread, without the fixture's lock.
    using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;
    void handle(const std::string& method, const std::string& pathPrefix, Handler handler);
    // Every request received so far, in order.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least n requests arrived; false on time-out.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // Made-up bytes (streamed bodies and filler) written to clients so far
    // (the client's and the system's socket buffers took them; the client
    // may not have read them all).
    std::uint64_t streamedBytesSent() const;
    // Waits until every connection a client opened has ended; false on time-out.
    bool waitForConnectionsClosed(std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Scheme scheme_;
    int port_ = 0;
};

}  // namespace curalis::testing
