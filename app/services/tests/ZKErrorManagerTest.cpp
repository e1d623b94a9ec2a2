// The error reporter against an HTTPS collector on 127.0.0.1. The collector
// is a small double written here from the HTTP/1.1 wire format over OpenSSL,
// so the multipart body can be checked byte for byte; its certificate is
// signed by a CA made for the test run by the openssl command. Names under
// ".localhost" reach 127.0.0.1 without any resolver set-up.
#include "LoopbackListener.h"
#include "TestHarness.h"
#include "ZKErrorManager.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using curalis::testing::writeFile;
using namespace std::chrono_literals;

namespace {

// testSettings uses this as the product domain. Collector addresses whose host is not under it are
// expected to be refused before any connection, as NothingSentWhenOffForeignOrUnconfigured checks.
constexpr const char* kDomain = "curalis.localhost";
// The server certificate names this host and collector.other.localhost. Foreign addresses could
// therefore complete TLS, so only the manager's own host check can refuse them.
constexpr const char* kCollectorHost = "collector.curalis.localhost";

// Test CA and a server certificate for the collector's names, made once per
// test program.
struct TestPki {
    // Holds the CA key, the CA certificate, the server key, the signing request, the extension
    // file and the signed server certificate. Later code reads only the three paths below.
    TempDir dir{"zkerror-pki"};
    std::filesystem::path caFile, certFile, keyFile;

    // Builds the chain in three openssl runs that must happen in order: a self-signed P-256 CA
    // valid for two days, then a P-256 key and signing request for the collector host, then the
    // CA-signed certificate with the subjectAltName entries. A run that fails, takes over 30 s or
    // exits non-zero throws, and that fails whichever test first calls get().
    TestPki() {
        const std::string openssl = curalis::testing::findProgram("openssl");
        if (openssl.empty()) throw std::runtime_error("openssl command not installed");
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), openssl);
            ChildProcess::Options options;
            options.stdoutFile = dir / "openssl.log";
            options.stderrFile = dir / "openssl.err";
            ChildProcess child(args, options);
            const auto status = child.wait(30s);
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
                throw std::runtime_error("openssl " + args[1] + " failed");
        };
        caFile = dir / "ca.pem";
        certFile = dir / "server.pem";
        keyFile = dir / "server.key";
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", "/CN=Curalis collector test CA",
                                       "-keyout", (dir / "ca.key").string(), "-out", caFile.string()};
        // The shared key options go in at position 2, after "req" and "-x509". The request below
        // inserts them at position 1, after "req".
        ca.insert(ca.begin() + 2, ec.begin(), ec.end());
        run(ca);
        std::vector<std::string> csr = {"req", "-subj", std::string("/CN=") + kCollectorHost, "-keyout",
                                        keyFile.string(), "-out", (dir / "server.csr").string()};
        csr.insert(csr.begin() + 1, ec.begin(), ec.end());
        run(csr);
        // The extension lists both collector names as DNS subjectAltNames, which the client's
        // host-name check reads.
        writeFile(dir / "ext", std::string("subjectAltName=DNS:") + kCollectorHost + ",DNS:collector.other.localhost\n");
        run({"x509", "-req", "-days", "2", "-in", (dir / "server.csr").string(), "-CA", caFile.string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-extfile", (dir / "ext").string(), "-out",
             certFile.string()});
    }
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe. Every Collector and every settings object then shares the same files.
    static const TestPki& get() {
        static TestPki pki;
        return pki;
    }
};

// One request as the collector parsed it: the request line, the headers in arrival order with
// duplicates kept, and the body read up to Content-Length.
struct Received {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names compare case-insensitively and the first match wins. An absent header gives nullopt.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
};

// The collector double: one TLS connection at a time, one request each,
// answered with the scripted status (or held until released).
class Collector {
public:
    // The certificate and key are loaded before the serving thread starts. A set-up failure
    // therefore throws from the constructor with no thread left to join.
    Collector() {
        // Answers to a client that gave up must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        const auto& pki = TestPki::get();
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("collector TLS set-up failed");
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. stopping_ is set under the mutex and waiters are woken, so a stalled
    // handle() returns. Shutting the listener then makes accept4 fail, so serve() leaves its loop.
    // Only after that is the thread joined and the context it was using freed.
    ~Collector() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
        SSL_CTX_free(ctx_);
    }

    // Uses the listener's real port. The default host is the one the certificate names and that
    // lies under kDomain.
    std::string baseUrl(const std::string& host = kCollectorHost) const {
        return "https://" + host + ":" + std::to_string(listener_.port());
    }
    // The status is atomic, so it can change while serve() runs. It applies to requests answered
    // after the change.
    void answerWith(int status) { status_ = status; }
    // Requests are read but not answered until the collector goes away.
    void stall() { stall_ = true; }
    // Returns a copy taken under the mutex, so callers never read the vector while handle()
    // appends to it.
    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Counts accepted TCP connections, including those whose TLS handshake later fails.
    int connections() const { return connections_; }

private:
    // Runs on its own thread and serves one connection after another. A second client is not
    // accepted until the current connection has been closed.
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;  // shut down
            ++connections_;
            // A 5-second receive timeout makes SSL_read fail on a silent client, so handle() gives
            // up instead of blocking the loop.
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // Only a completed handshake is read. A client that rejects the certificate fails
            // here, so no request is recorded.
            if (SSL_accept(ssl) == 1) handle(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    }

    // Reads the request head up to the blank line, then Content-Length bytes.
    void handle(SSL* ssl) {
        std::string data;
        char buf[16384];
        std::size_t headEnd;
        // Reads until the blank line that ends the head. If the connection ends first, nothing is
        // recorded.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Received request;
        std::size_t lineStart = 0;
        // The first CRLF ends the request line. Each later line up to headEnd is split at its
        // first colon, with leading spaces dropped from the value. Lines without a colon are
        // skipped.
        std::size_t lineEnd = data.find("\r\n");
        request.requestLine = data.substr(0, lineEnd);
        // The last header's CRLF starts at headEnd, so the loop stops after that line. With no
        // headers at all it never runs.
        while (lineEnd < headEnd) {
            lineStart = lineEnd + 2;
            lineEnd = data.find("\r\n", lineStart);
            const std::string line = data.substr(lineStart, lineEnd - lineStart);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            request.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        // A missing Content-Length counts as an empty body.
        const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
        // Bytes read past the head already belong to the body. Reading continues until at least
        // Content-Length bytes are in hand.
        request.body = data.substr(headEnd + 4);
        while (request.body.size() < length) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            request.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            // The request is recorded before any answer, so requests() shows it even when the
            // reply stalls or fails. In stall mode the wait releases the mutex until the
            // destructor sets stopping_.
            std::unique_lock lock(mutex_);
            received_.push_back(request);
            if (stall_) changed_.wait(lock, [&] { return stopping_; });
        }
        // A two-byte body with Connection: close ends the exchange, and the client sees the
        // scripted status.
        const std::string answer = "HTTP/1.1 " + std::to_string(status_.load()) +
                                   " Scripted\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    }

    SSL_CTX* ctx_ = nullptr;
    LoopbackListener listener_;
    std::atomic<int> status_{200};
    std::atomic<bool> stall_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Received> received_;
    std::thread thread_;
};

// The settings every test starts from: kDomain as the product domain, test.localhost as the test
// domain, the test CA file, and short timeouts so that failing sends end quickly.
ZKErrorManager::CollectorSettings testSettings() {
    ZKErrorManager::CollectorSettings settings;
    settings.productDomain = kDomain;
    settings.testDomain = "test.localhost";
    settings.caFile = TestPki::get().caFile.string();
    settings.connectTimeout = 5s;
    settings.totalTimeout = 10s;
    return settings;
}

// Engine type 1 maps to "XENC", as ClientInfoAndNames checks. Product type 1 selects the form
// checked in MultipartLayoutByteForByte, and tests set 0 for the other form. An empty logPackage
// means there is no file part.
ZKErrorManagerConfigure testConfigure(const std::string& serverAddress, const std::string& logPackage = {}) {
    ZKErrorManagerConfigure c;
    c.serverAddress = serverAddress;
    c.productType = 1;
    c.engineType = 1;
    c.appType = "Diagnosis";
    c.appVersion = "1.2.3";
    c.osType = "linux";
    c.osVersion = "12";
    c.osName = "Debian GNU/Linux";
    c.deviceModel = "Test Machine";
    c.logPackagePath = logPackage;
    return c;
}

// The boundary is read from the Content-Type header instead of being predicted, because each
// request gets a new one. A wrong prefix records a failure, but the substring is still returned.
std::string boundaryOf(const Received& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
}

// One text field as the manager is expected to write it: boundary line, disposition, Content-Type
// text/plain, blank line, value and CRLF.
std::string textPart(const std::string& boundary, const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"\r\nContent-Type: text/plain\r\n\r\n" + value + "\r\n";
}

// The detail JSON for product type 1 when no session values are set: every key is present with an
// empty string, in this fixed order.
const std::string kEmptyFarvelaDetail =
    "{\"sessionId\":\"\",\"agentId\":\"\",\"userId\":\"\",\"roomId\":\"\",\"mobileNo\":\"\",\"webServerIP\":\"\","
    "\"updateServerIP\":\"\",\"sessionServerIP\":\"\",\"gatewayServerIP\":\"\"}";

// The package bytes hold a NUL, a CRLF and a line starting with "--", so the file part must be
// copied byte for byte. The explicit length 19 keeps the NUL inside the std::string.
TEST(ZKErrorManager, MultipartLayoutByteForByte) {
    Collector collector;
    TempDir dir;
    const auto package = dir / "log_package.zip";
    const std::string packageBytes("PK\x03\x04\0\r\n--zip bytes\xff", 19);
    writeFile(package, packageBytes);

    ZKErrorManager manager(testSettings());
    // Sending stays off until this call, as the shared-instance check at the end of the file
    // shows.
    manager.setGlobalAllowSend(true);
    manager.setConfigure(testConfigure(collector.baseUrl(), package.string()));
    manager.setGuid("corr-1");
    // The time is 1700000000123600 microseconds. The expected timestamp field is 1700000000124, so
    // milliseconds are sent, with 123.6 rounded up rather than cut to 123.
    const ZKError error{"123", "something failed", {},
                        std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123600))};
    // sendError returns whether the collector accepted the request. The request is therefore
    // already recorded when the call returns.
    ASSERT_TRUE(manager.sendError(error, true));

    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Received& r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /collector/el HTTP/1.1");
    const std::string boundary = boundaryOf(r);
    // Expected field order: the file part, then errorCode, errorMessage, timestamp, correlationId
    // (from setGuid) and errorDetail, closed by the boundary followed by "--".
    const std::string expected =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"log_package.zip\"\r\n" +
        "Content-Type: application/x-zip-compressed\r\n\r\n" + packageBytes + "\r\n" +
        textPart(boundary, "errorCode", "123") + textPart(boundary, "errorMessage", "something failed") +
        textPart(boundary, "timestamp", "1700000000124") + textPart(boundary, "correlationId", "corr-1") +
        textPart(boundary, "errorDetail", kEmptyFarvelaDetail) + "--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, expected);
    // The header is compact JSON with its keys in a fixed order. Empty values such as
    // engine_version and device_id are sent as empty strings, not left out.
    EXPECT_EQ(r.header("X-Client-Info"),
              "{\"client_type\":\"Application\",\"product_name\":\"Farvela\",\"product_type\":\"Farvela - PC - ASP\","
              "\"app_type\":\"Diagnosis\",\"app_version\":\"1.2.3\",\"os_code\":\"linux\",\"os_version\":\"12\","
              "\"os_name\":\"Debian GNU/Linux\",\"engine_code\":\"XENC\",\"engine_version\":\"\","
              "\"device_model\":\"Test Machine\",\"device_id\":\"\"}");
    EXPECT_FALSE(std::filesystem::exists(package));  // delivered, so removed

    // Without the log flag (or without a package) there is no file part; the
    // Pindrel form carries its own detail JSON.
    auto configure = testConfigure(collector.baseUrl());
    // Product type 0 changes both the detail JSON and the product name inside X-Client-Info.
    configure.productType = 0;
    manager.setConfigure(configure);
    ASSERT_TRUE(manager.sendError(error, true));
    const Received second = collector.requests().at(1);
    const std::string b2 = boundaryOf(second);
    // Every request gets a fresh boundary.
    EXPECT_NE(b2, boundary);
    // The body starts with errorCode, which shows there is no file part when the configure has no
    // package path.
    EXPECT_EQ(second.body.rfind(textPart(b2, "errorCode", "123"), 0), 0u);
    EXPECT_NE(second.body.find(textPart(b2, "errorDetail",
                                        "{\"accessCode\":\"\",\"userId\":\"\",\"agentId\":\"\",\"sessionId\":\"\","
                                        "\"roomId\":\"\",\"mobileNo\":\"\",\"supportType\":\"PC\",\"webServerIP\":\"\","
                                        "\"updateServerIP\":\"\",\"sessionServerIP\":\"\",\"gatewayServerIP\":\"\"}")),
              std::string::npos);
    EXPECT_NE(second.header("X-Client-Info")->find("\"product_type\":\"Pindrel - PC - ASP\""), std::string::npos);
}

// A directory and a sparse file one byte over kMaxAttachedPackageSize both name an existing path
// but fail the package checks. The error is still sent, without a file part, and neither path is
// deleted.
TEST(ZKErrorManager, APackageThatIsNoRegularFileOrTooLargeIsLeftOutAndKept) {
    Collector collector;
    TempDir dir;
    const auto folder = dir / "folder.zip";
    std::filesystem::create_directory(folder);
    const auto large = dir / "large.zip";
    writeFile(large, "");
    std::filesystem::resize_file(large, ZKErrorManager::kMaxAttachedPackageSize + 1);  // sparse
    ZKErrorManager manager(testSettings());
    manager.setGlobalAllowSend(true);
    const ZKError error{"123", "m", {}, std::chrono::system_clock::now()};
    for (const auto& package : {folder, large}) {
        manager.setConfigure(testConfigure(collector.baseUrl(), package.string()));
        ASSERT_TRUE(manager.sendError(error, true)) << package;
        const Received r = collector.requests().back();
        EXPECT_EQ(r.body.rfind(textPart(boundaryOf(r), "errorCode", "123"), 0), 0u) << package;
        EXPECT_TRUE(std::filesystem::exists(package)) << package;
    }
}

// With no server address, setErrorCode only stores errors. setConfigure then sends them through a
// background queue, and waitForQueuedSends waits for it.
TEST(ZKErrorManager, StoredErrorsLeaveJoinedAfterConfiguration) {
    Collector collector;
    ZKErrorManager manager(testSettings());
    manager.setGlobalAllowSend(true);
    manager.setErrorCode("101", "a", {}, true);
    manager.setErrorCode("202", "b", {}, true);
    EXPECT_EQ(manager.storedErrorCount(), 2u);
    EXPECT_TRUE(collector.requests().empty());

    manager.setConfigure(testConfigure(collector.baseUrl()));
    manager.waitForQueuedSends();
    EXPECT_EQ(manager.storedErrorCount(), 0u);
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string boundary = boundaryOf(requests[0]);
    // The stored errors go out as one request with code 59991, and their messages are joined as
    // "[code, message]" in the order they were recorded.
    EXPECT_EQ(requests[0].body.rfind(textPart(boundary, "errorCode", "59991") +
                                         textPart(boundary, "errorMessage", "[101, a][202, b]"),
                                     0),
              0u)
        << requests[0].body;

    // With an address, each recorded error is queued at once and becomes the last error.
    manager.setErrorCode("303", "c", std::string("object"), false);
    manager.waitForQueuedSends();
    ASSERT_EQ(collector.requests().size(), 2u);
    const auto last = manager.getLastError();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->errorCode, "303");
    // errorData is a std::any holding the object that was given, here a std::string.
    EXPECT_EQ(std::any_cast<std::string>(last->errorData), "object");
    // getLastError hands the last error out only once, so the second call returns none.
    EXPECT_FALSE(manager.getLastError());
}

// Refused sends reach nobody and keep the package.
TEST(ZKErrorManager, NothingSentWhenOffForeignOrUnconfigured) {
    // Three ways to refuse are covered: no configuration, sending never allowed, and an address
    // whose host is not under kDomain.
    Collector collector;
    TempDir dir;
    const auto package = dir / "log_package.zip";
    writeFile(package, "zip");
    const ZKError error{"1", "m", {}, std::chrono::system_clock::now()};

    ZKErrorManager unconfigured(testSettings());
    unconfigured.setGlobalAllowSend(true);
    EXPECT_FALSE(unconfigured.sendError(error, true));

    ZKErrorManager off(testSettings());
    off.setConfigure(testConfigure(collector.baseUrl(), package.string()));
    // With sending never allowed, recording an error queues nothing that reaches the collector, as
    // the connection count at the end shows.
    off.setErrorCode("1", "m", {}, true, true);
    off.waitForQueuedSends();
    EXPECT_FALSE(off.sendError(error, true));

    // Each address tries to pass a foreign host off as one under the domain: through the path,
    // through the query, with the bare domain, or with user information before '@'. Every one must
    // be refused and classed as "SOLUTION".
    const std::string foreign[] = {
        collector.baseUrl("collector.other.localhost"),
        // The domain in the path or query is no host under the domain.
        collector.baseUrl("collector.other.localhost") + "/x.curalis.localhost",
        collector.baseUrl("collector.other.localhost") + "?.curalis.localhost",
        collector.baseUrl("curalis.localhost"),  // the bare domain
        // User information that looks like a host under the domain.
        "https://collector.curalis.localhost@" + collector.baseUrl("collector.other.localhost").substr(8),
        "not a url",
    };
    for (const auto& address : foreign) {
        ZKErrorManager manager(testSettings());
        manager.setGlobalAllowSend(true);
        manager.setConfigure(testConfigure(address, package.string()));
        EXPECT_FALSE(manager.sendError(error, true)) << address;
        EXPECT_EQ(manager.environmentName(), "SOLUTION") << address;
    }
    // Zero connections shows that every refusal happened before any network access, not through a
    // failed handshake.
    EXPECT_EQ(collector.connections(), 0);
    EXPECT_TRUE(std::filesystem::exists(package));
}

// Three failures must each keep the package: an HTTP 500 answer, a port with nobody listening, and
// a certificate the client does not trust.
TEST(ZKErrorManager, FailedDeliveryKeepsThePackage) {
    Collector collector;
    collector.answerWith(500);
    TempDir dir;
    const auto package = dir / "log_package.zip";
    writeFile(package, "zip");
    ZKErrorManager manager(testSettings());
    manager.setGlobalAllowSend(true);
    manager.setConfigure(testConfigure(collector.baseUrl(), package.string()));
    const ZKError error{"1", "m", {}, std::chrono::system_clock::now()};
    EXPECT_FALSE(manager.sendError(error, true));
    EXPECT_EQ(collector.requests().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(package));

    // Nobody listening: a transport failure, package kept.
    const int closedPort = curalis::testing::freeTcpPort();
    manager.setConfigure(testConfigure("https://" + std::string(kCollectorHost) + ":" + std::to_string(closedPort),
                                       package.string()));
    EXPECT_FALSE(manager.sendError(error, true));
    EXPECT_TRUE(std::filesystem::exists(package));

    // A collector whose certificate the configured CA did not sign.
    auto settings = testSettings();
    // Without the test CA file the collector's certificate fails verification before any request
    // is sent. The count therefore stays at 1 from the 500 case.
    settings.caFile.clear();
    ZKErrorManager untrusting(settings);
    untrusting.setGlobalAllowSend(true);
    untrusting.setConfigure(testConfigure(collector.baseUrl(), package.string()));
    collector.answerWith(200);
    EXPECT_FALSE(untrusting.sendError(error, true));
    EXPECT_EQ(collector.requests().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(package));
}

// The collector holds the request without answering. The 1 s total timeout must end sendError well
// inside the 8 s bound, and the request still counts as received. Destroying the Collector at the
// end of the test wakes the stalled handler so its thread can be joined.
TEST(ZKErrorManager, StalledCollectorTimesOut) {
    Collector collector;
    collector.stall();
    auto settings = testSettings();
    settings.totalTimeout = 1s;
    ZKErrorManager manager(settings);
    manager.setGlobalAllowSend(true);
    manager.setConfigure(testConfigure(collector.baseUrl()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.sendError(ZKError{"1", "m", {}, std::chrono::system_clock::now()}, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(collector.requests().size(), 1u);
}

// A disposable package set before configuration survives setConfigure and is attached to the next
// send only, then cleared. The regular log package is attached after that, and both files are
// deleted once delivered.
TEST(ZKErrorManager, DisposablePackageIsUsedOnce) {
    Collector collector;
    TempDir dir;
    const auto logPackage = dir / "log_package.zip";
    const auto disposable = dir / "once.zip";
    writeFile(logPackage, "log");
    writeFile(disposable, "once");
    ZKErrorManager manager(testSettings());
    manager.setGlobalAllowSend(true);
    manager.setDisposablePackagePath(disposable.string());
    manager.setConfigure(testConfigure(collector.baseUrl(), logPackage.string()));
    EXPECT_EQ(manager.configure().disposablePackagePath, disposable.string());  // kept across configuration

    const ZKError error{"1", "m", {}, std::chrono::system_clock::now()};
    ASSERT_TRUE(manager.sendError(error, true));
    ASSERT_TRUE(manager.sendError(error, true));
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("filename=\"once.zip\"\r\nContent-Type: application/x-zip-compressed\r\n\r\nonce\r\n"),
              std::string::npos);
    EXPECT_NE(requests[1].body.find("filename=\"log_package.zip\"\r\nContent-Type: application/x-zip-compressed\r\n\r\nlog\r\n"),
              std::string::npos);
    EXPECT_TRUE(manager.configure().disposablePackagePath.empty());
    EXPECT_FALSE(std::filesystem::exists(disposable));
    EXPECT_FALSE(std::filesystem::exists(logPackage));
}

// Values holding quotes or line breaks cannot split the header or the JSON.
TEST(ZKErrorManager, ClientInfoValuesAreEscaped) {
    // appType carries a quote, a CRLF and a header line, and deviceModel carries UTF-8 bytes.
    // Parsing X-Client-Info as JSON and finding the exact values shows they were escaped. The
    // absent X-Injected header shows the CRLF did not end the header line.
    Collector collector;
    auto configure = testConfigure(collector.baseUrl());
    configure.appType = "evil\"\r\nX-Injected: 1";
    configure.deviceModel = "Model \xC3\xA9";
    ZKErrorManager manager(testSettings());
    manager.setGlobalAllowSend(true);
    manager.setConfigure(configure);
    ASSERT_TRUE(manager.sendError(ZKError{"1", "m", {}, std::chrono::system_clock::now()}, false));
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("X-Injected"));
    const auto header = nlohmann::json::parse(requests[0].header("X-Client-Info").value_or("{}"));
    EXPECT_EQ(header.value("app_type", ""), configure.appType);
    EXPECT_EQ(header.value("device_model", ""), configure.deviceModel);
}

// Engine types 0 to 3 map to names, and any other value, negative included, maps to UNKNOWN.
TEST(ZKErrorManager, ClientInfoAndNames) {
    const std::pair<std::int64_t, const char*> engines[] = {{0, "SCAP"}, {1, "XENC"}, {2, "RTC"},
                                                            {3, "QX"},   {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& [type, code] : engines) EXPECT_EQ(ZKErrorManager::getRemoteEngineTypeString(type), code);

    // The environment name comes from the address host. A host under kDomain gives "ASP", with
    // case ignored and any port allowed; a host under the test domain gives "SOLUTION_TEST";
    // anything else gives "SOLUTION". The product type string ends with that name.
    const std::pair<const char*, const char*> environments[] = {
        {"https://errors.curalis.localhost", "ASP"},
        {"https://ERRORS.Curalis.Localhost:8443", "ASP"},
        {"https://errors.test.localhost", "SOLUTION_TEST"},
        {"https://errors.example.org", "SOLUTION"},
    };
    for (const auto& [address, name] : environments) {
        ZKErrorManager manager(testSettings());
        auto configure = testConfigure(address);
        configure.productType = 0;
        configure.engineType = 3;
        manager.setConfigure(configure);
        EXPECT_EQ(manager.environmentName(), name) << address;
        const auto info = manager.clientInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->productType, std::string("Pindrel - PC - ") + name);
        EXPECT_EQ(info->engineCode, "QX");
    }

    // A boundary is "Boundary-" plus 36 characters laid out like a UUID: upper-case hex, with
    // dashes at offsets 17, 22, 27 and 32 of the whole string. Offset 23 holds '4', the version
    // digit of a version-4 UUID (9 + 14).
    const std::string boundary = ZKErrorManager::generateBoundaryString();
    ASSERT_EQ(boundary.size(), 9u + 36u);
    EXPECT_EQ(boundary.substr(0, 9), "Boundary-");
    for (std::size_t i = 9; i < boundary.size(); ++i) {
        const char c = boundary[i];
        if (i == 17 || i == 22 || i == 27 || i == 32) EXPECT_EQ(c, '-');
        else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << boundary;
    }
    EXPECT_EQ(boundary[23], '4');
    // Two calls giving different values show that each boundary is freshly generated.
    EXPECT_NE(boundary, ZKErrorManager::generateBoundaryString());

    // The shared manager starts with sending off.
    EXPECT_FALSE(ZKErrorManager::sharedInstance().sendError(ZKError{}, false));
    // sharedInstance returns the same object on every call.
    EXPECT_EQ(&ZKErrorManager::sharedInstance(), &ZKErrorManager::sharedInstance());
}

}  // namespace
