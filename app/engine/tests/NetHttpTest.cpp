// The HTTP client against the scripted fixture server, over HTTP and HTTPS.
#include "http/NetHttpManager.h"
#include "http/URLEncoding.h"
#include "web/SynchronousDownload.h"

#include "HttpFixture.h"
#include "TestHarness.h"
#include "WebQueryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

using namespace curalis::testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

NetHttpManager clientTrustingFixture()
{
    NetHttpManager::Options o;
    o.proxy = "";
    o.caFile = HttpFixture::caFile().string();
    o.proxy = "";  // direct, whatever the machine's settings say
    o.idleTimeout = 5s;
    o.multipartIdleTimeout = 5s;
    return NetHttpManager(o);
}

class NetHttpSchemes : public ::testing::TestWithParam<HttpFixture::Scheme> {};

}  // namespace

TEST_P(NetHttpSchemes, RequestBodiesAndHeadersAreSentExactly)
{
    HttpFixture server(GetParam());
    server.script("*", "/api", {.body = "ok"});
    const auto client = clientTrustingFixture();
    const std::string url = server.baseUrl() + "/api";

    struct Case {
        const char* name;
        std::int64_t dataType;
        std::optional<ordered_json> params;
        std::optional<std::string> direct;
        const char* contentType;
        std::string body;  // expected exactly; empty with checkJson
        bool checkJson = false;
    };
    const ordered_json form = {{"GUID", "5C2E"}, {"flag", 64}, {"note", "a&b c"}};
    const std::vector<Case> cases = {
        {"form", NetHttpRequest::Form, form, {}, "application/x-www-form-urlencoded", "GUID=5C2E&flag=64&note=a&b c"},
        {"type 0 is a form body", 0, form, {}, "text/html", "GUID=5C2E&flag=64&note=a&b c"},
        {"empty form", NetHttpRequest::Form, ordered_json::object(), {}, "application/x-www-form-urlencoded", ""},
        {"JSON", NetHttpRequest::JSON, form, {}, "application/json", "", true},
        {"JSON text", NetHttpRequest::JSONText, {}, std::string("{\"raw\": [1,2]}"), "application/json",
         "{\"raw\": [1,2]}"},
        {"unknown kind sends no body", 9, form, {}, "text/html", ""},
    };
    for (const auto& c : cases) {
        NetHttpRequest r;
        r.url = url;
        r.method = NetHttpRequest::POST;
        r.requestDataType = c.dataType;
        r.requestParameters = c.params;
        r.requestDirectParameters = c.direct;
        r.responseDataType = NetHttpRequest::XML;
        r.httpHeaders = {{"X-Client-Info", "diag"}};
        auto answer = client.requestHttp(r);
        ASSERT_TRUE(answer.result) << c.name << ": " << answer.errorMessage.value_or("");
        auto got = server.requests().back();
        EXPECT_EQ(got.method, "POST") << c.name;
        EXPECT_EQ(got.header("Content-Type"), c.contentType) << c.name;
        EXPECT_EQ(got.header("Accept"), "application/xml") << c.name;
        EXPECT_EQ(got.header("X-Client-Info"), "diag") << c.name;
        EXPECT_EQ(got.headerCount("Expect"), 0u) << c.name;
        if (c.checkJson)
            EXPECT_EQ(ordered_json::parse(got.body), form) << c.name;
        else
            EXPECT_EQ(got.body, c.body) << c.name;
    }

    // A prepared multipart body travels byte for byte, with one Host field
    // (naming the port) and one Content-Length, and no Accept for type 0.
    std::string prepared = "\r\n--B1\r\nContent-Disposition: form-data; name=\"img\"; filename=\"x.jpg\"\r\n\r\n";
    for (int i = 0; i < 5000; ++i)
        prepared.push_back(static_cast<char>(i * 7));
    prepared += "\r\n--B1--\r\n";
    NetHttpRequest m;
    m.url = url;
    m.requestDataType = NetHttpRequest::Multipart;
    m.responseDataType = 0;
    m.multipartformBoundary = "B1";
    m.bodyData = prepared;
    ASSERT_TRUE(client.requestHttpForMultipart(m).result);
    auto got = server.requests().back();
    EXPECT_EQ(got.body, prepared);
    EXPECT_EQ(got.header("Content-Type"), "multipart/form-data; boundary=B1");
    EXPECT_EQ(got.headerCount("Accept"), 0u);
    EXPECT_EQ(got.headerCount("Host"), 1u);
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.headerCount("Content-Length"), 1u);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(prepared.size()));
    EXPECT_EQ(got.header("Cache-Control"), "no-cache");
}

INSTANTIATE_TEST_SUITE_P(Http, NetHttpSchemes, ::testing::Values(HttpFixture::Scheme::Http, HttpFixture::Scheme::Https),
                         [](const auto& info) { return info.param == HttpFixture::Scheme::Http ? "Http" : "Https"; });

TEST(NetHttp, GeneratedMultipartBody)
{
    TempDir dir;
    std::string image = std::string("\xFF\xD8\x00\x01jpeg", 8);
    writeFile(dir / "kldreset.jpg", image);
    HttpFixture server;
    server.script("POST", "/up", {.body = "<DATA><RESULT>0</RESULT></DATA>"});
    NetHttpRequest r;
    r.url = server.baseUrl() + "/up";
    r.requestDataType = NetHttpRequest::Multipart;
    r.responseDataType = NetHttpRequest::XML;
    r.filePath = (dir / "kldreset.jpg").string();
    r.fileParameterName = "file";
    r.fileMimeType = "image/jpeg";
    r.multipartformBoundary = "XyZ";
    r.requestParameters = ordered_json{{"ImageWidth", "640"}, {"ImageHeight", "480"}};
    auto answer = clientTrustingFixture().requestHttpForMultipart(r);
    ASSERT_TRUE(answer.result);
    EXPECT_EQ(answer.resultData->at("DATA").at("RESULT"), "0");
    auto got = server.requests().at(0);
    EXPECT_EQ(got.header("Content-Type"), "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(got.body, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"kldreset.jpg\"\r\n"
                        "Content-Type: image/jpeg\r\n\r\n"
                        + image
                        + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"ImageWidth\"\r\n\r\n640\r\n"
                          "--XyZ\r\nContent-Disposition: form-data; name=\"ImageHeight\"\r\n\r\n480\r\n--XyZ--\r\n");

    // Without a boundary of its own one is generated, UUID-shaped.
    auto boundary = NetHttpManager::generateBoundaryString();
    EXPECT_EQ(boundary.size(), 9u + 36u);
    EXPECT_EQ(boundary.rfind("Boundary-", 0), 0u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789ABCDEF-", 9), std::string::npos);
    EXPECT_NE(boundary, NetHttpManager::generateBoundaryString());
}

TEST(NetHttp, QueryOfGetAndDelete)
{
    HttpFixture server;
    const auto client = clientTrustingFixture();
    struct Case {
        std::int64_t method;
        std::optional<ordered_json> params;
        const char* target;
        const char* verb;
    };
    const std::vector<Case> cases = {
        {NetHttpRequest::GET, ordered_json::object(), "/q", "GET"},
        {NetHttpRequest::GET, std::nullopt, "/q", "GET"},
        {NetHttpRequest::GET, ordered_json{{"b", "x y&z"}, {"a", ordered_json::array({"1", "2/3"})}, {"n", 5}},
         "/q?b=x%20y%26z&a=1,2%2F3&n=5", "GET"},
        {NetHttpRequest::DELETE, ordered_json{{"k", ordered_json::array()}, {"t", true}}, "/q?k=&t=1", "DELETE"},
        {7, ordered_json{{"ignored", "x"}}, "/q", "GET"},
    };
    for (const auto& c : cases) {
        NetHttpRequest r;
        r.url = server.baseUrl() + "/q";
        r.method = c.method;
        r.requestParameters = c.params;
        client.requestHttp(r);
        auto got = server.requests().back();
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.method, c.verb);
        EXPECT_EQ(got.body, "");
    }
}

TEST(NetHttp, AnswersAreParsedAsAsked)
{
    HttpFixture server;
    server.script("GET", "/xml500", {.status = 500, .body = "<DATA><RESULT>7</RESULT></DATA>"});
    server.script("GET", "/json", {.body = "{\"username\":\"diag\",\"n\":[1,2]}"});
    server.script("GET", "/notjson", {.body = "<html>oops</html>"});
    server.script("GET", "/array", {.body = "[1,2]"});
    server.script("GET", "/binary", {.body = std::string("\xC3\x28", 2)});
    const auto client = clientTrustingFixture();
    auto get = [&](const char* path, std::int64_t kind) {
        NetHttpRequest r;
        r.url = server.baseUrl() + path;
        r.responseDataType = kind;
        return client.requestHttp(r);
    };

    auto xml = get("/xml500", NetHttpRequest::XML);
    EXPECT_TRUE(xml.result);  // the status is never examined
    EXPECT_EQ(xml.resultData->at("DATA").at("RESULT"), "7");

    auto json = get("/json", NetHttpRequest::JSONAnswer);
    ASSERT_TRUE(json.result);
    EXPECT_EQ(json.resultData->at("username"), "diag");
    EXPECT_FALSE(json.errorCode);

    for (auto [path, text] : {std::pair{"/notjson", "<html>oops</html>"}, std::pair{"/array", "[1,2]"}}) {
        auto bad = get(path, NetHttpRequest::JSONAnswer);
        EXPECT_FALSE(bad.result) << path;
        EXPECT_EQ(bad.errorCode, "55021") << path;
        EXPECT_EQ(bad.resultString, text) << path;
        EXPECT_EQ(bad.resultData, nlohmann::json::object()) << path;
    }

    auto plain = get("/json", NetHttpRequest::Unparsed);
    EXPECT_TRUE(plain.result);
    EXPECT_TRUE(plain.resultString);
    EXPECT_FALSE(plain.resultData);

    auto binary = get("/binary", NetHttpRequest::Unparsed);
    EXPECT_TRUE(binary.result);
    EXPECT_FALSE(binary.resultString);
}

TEST(NetHttp, LocalFailuresCarryTheirCodes)
{
    const auto client = clientTrustingFixture();
    {
        // Nothing listens.
        NetHttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(freeTcpPort()) + "/x";
        auto a = client.requestHttp(r);
        EXPECT_FALSE(a.result);
        EXPECT_EQ(a.errorCode, "55022");
        EXPECT_TRUE(a.errorMessage && !a.errorMessage->empty());
    }
    {
        NetHttpRequest r;  // no URL at all
        EXPECT_EQ(client.requestHttp(r).errorCode, "55022");
        EXPECT_EQ(client.requestHttpForMultipart(r).errorCode, "55022");
    }
    {
        // A JSON body that cannot be written (a text that is not UTF-8):
        // nothing is sent.
        HttpFixture server;
        NetHttpRequest r;
        r.url = server.baseUrl() + "/j";
        r.method = NetHttpRequest::POST;
        r.requestDataType = NetHttpRequest::JSON;
        r.requestParameters = ordered_json{{"k", std::string("\xFF\xFE", 2)}};
        auto a = client.requestHttp(r);
        EXPECT_FALSE(a.result);
        EXPECT_EQ(a.errorCode, "55020");
        EXPECT_TRUE(server.requests().empty());
    }
    {
        // TLS is verified: without the test CA the fixture's certificate
        // is refused.
        HttpFixture server(HttpFixture::Scheme::Https);
        server.script("GET", "/", {.body = "x"});
        NetHttpRequest r;
        r.url = server.baseUrl() + "/";
        NetHttpManager::Options noCa;
        noCa.proxy = "";
        EXPECT_EQ(NetHttpManager(noCa).requestHttp(r).errorCode, "55022");
    }
    {
        // The server closes without answering.
        HttpFixture server;
        server.script("GET", "/drop", {.closeWithoutAnswer = true});
        NetHttpRequest r;
        r.url = server.baseUrl() + "/drop";
        EXPECT_EQ(client.requestHttp(r).errorCode, "55022");
    }
}

TEST(NetHttp, IdleTimeOutEndsASilentExchange)
{
    HttpFixture server;
    // Silent before the answer, and silent half way through the body.
    server.script("GET", "/slow", {.body = "late", .delay = 20s});
    server.script("GET", "/stalled", {.body = std::string(1000, 'x'), .stallAfterBytes = 10, .stall = 20s});
    NetHttpManager::Options o;
    o.proxy = "";
    o.idleTimeout = 600ms;
    for (const char* path : {"/slow", "/stalled"}) {
        NetHttpRequest r;
        r.url = server.baseUrl() + path;
        auto start = std::chrono::steady_clock::now();
        auto a = NetHttpManager(o).requestHttp(r);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(a.result) << path;
        EXPECT_EQ(a.errorCode, "55022") << path;
        EXPECT_EQ(a.errorMessage, "The request timed out.") << path;
        EXPECT_GE(took, 600ms) << path;
        EXPECT_LT(took, 10s) << path;
    }

    // The head is a sign of life too: an answer that comes 2 s after the
    // request and pauses 2 s between head and body was never silent for 3 s
    // (and a limit of 4 MiB leaves the whole exchange 3 s plus 4 s).
    server.script("GET", "/pausing", {.body = "body", .delay = 2s, .stallAfterBytes = 0, .stall = 2s});
    o.idleTimeout = 3s;
    const auto answer = NetHttpManager(o).requestPlainGet(server.baseUrl() + "/pausing", 4 << 20);
    EXPECT_TRUE(answer.result) << answer.errorMessage.value_or("");
    EXPECT_EQ(answer.bodyData, "body");
}

// A body that trickles in ends at the exchange's deadline; one longer than
// the limit stops the transfer, whether its length is announced or not.
TEST(NetHttp, HostileAnswersEndAtTheDeadlineOrTheBodyLimit)
{
    HttpFixture server;
    const size_t limit = NetHttpManager::kLargestAnswer;
    server.script("*", "/trickle", {.body = std::string(100, 'x'), .drip = 200ms});
    server.script("*", "/endless", {.streamedBodyBytes = webtest::kEndlessBody});
    server.script("*", "/announced", {.body = std::string(limit + 1, 'x')});
    // A short idle time for the trickle (20 s in all, never 2 s idle), so
    // the whole exchange may take 2 s plus 1 MiB at the slowest line; the
    // usual figures where only the body's length may end the exchange.
    NetHttpManager::Options usual;
    usual.proxy = "";
    NetHttpManager::Options hasty = usual;
    hasty.idleTimeout = hasty.multipartIdleTimeout = 2s;

    using Call = std::function<NetHttpResponse(const NetHttpManager&, const std::string&)>;
    const std::pair<const char*, Call> calls[] = {
        {"XML exchange",
         [](const NetHttpManager& client, const std::string& url) {
             NetHttpRequest r;
             r.url = url;
             r.responseDataType = NetHttpRequest::XML;
             return client.requestHttp(r);
         }},
        {"multipart exchange",
         [](const NetHttpManager& client, const std::string& url) {
             NetHttpRequest r;
             r.url = url;
             r.requestDataType = NetHttpRequest::Multipart;
             r.bodyData = "--B--\r\n";
             return client.requestHttpForMultipart(r);
         }},
        {"download",
         [limit](const NetHttpManager& client, const std::string& url) { return client.requestPlainGet(url, limit); }},
    };
    for (const auto& [name, call] : calls) {
        for (const char* path : {"/trickle", "/endless", "/announced"}) {
            SCOPED_TRACE(std::string(name) + " " + path);
            const bool trickle = std::string(path) == "/trickle";
            const std::uint64_t sentBefore = server.streamedBytesSent();
            const auto answer = call(NetHttpManager(trickle ? hasty : usual), server.baseUrl() + path);
            EXPECT_FALSE(answer.result);
            EXPECT_EQ(answer.errorCode, "55022");
            if (trickle) {
                EXPECT_EQ(answer.errorMessage, "The request timed out.");
                EXPECT_FALSE(answer.bodyTooLarge);
            } else {
                EXPECT_EQ(answer.errorMessage, "The answer is longer than 1048576 bytes.");
                EXPECT_TRUE(answer.bodyTooLarge);
                EXPECT_TRUE(answer.bodyData.empty());
            }
            EXPECT_LE(server.streamedBytesSent() - sentBefore, limit + webtest::kSocketBuffers);
        }
    }
}

// The honest side of the same limit: an answer that comes after a wait
// within the idle time and then at a plain line's speed passes, though the
// whole exchange takes longer than the idle time; the limit grows with the
// longest answer the call takes.
TEST(NetHttp, AnswersAtAPlainLinesSpeedOutlastTheIdleTime)
{
    HttpFixture server;
    const std::uint64_t filler = 4 << 20;
    const std::string tail = "end";
    // 1 s before the head, then 4 MiB at 1.5 MiB a second: about 3.7 s in
    // all; the limit is 3 s plus 16 MiB at 1 MiB a second.
    server.script("*", "/steady",
                  {.body = tail, .delay = 1s, .leadingFillerBytes = filler, .bytesPerSecond = 1536 << 10});
    NetHttpManager::Options o;
    o.proxy = "";
    o.idleTimeout = o.multipartIdleTimeout = 3s;
    o.largestAnswer = 16 << 20;
    const NetHttpManager client(o);
    const std::string url = server.baseUrl() + "/steady";

    NetHttpRequest plain;
    plain.url = url;
    plain.responseDataType = NetHttpRequest::Unparsed;
    NetHttpRequest multipart = plain;
    multipart.requestDataType = NetHttpRequest::Multipart;
    multipart.bodyData = "--B--\r\n";
    const std::pair<const char*, std::function<NetHttpResponse()>> calls[] = {
        {"exchange", [&] { return client.requestHttp(plain); }},
        {"multipart exchange", [&] { return client.requestHttpForMultipart(multipart); }},
        {"download", [&] { return client.requestPlainGet(url, o.largestAnswer); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const auto answer = call();
        ASSERT_TRUE(answer.result) << answer.errorMessage.value_or("");
        // It did outlast the idle time (a lower bound that load cannot break).
        EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(answer.bodyData.size(), filler + tail.size());
        EXPECT_EQ(answer.bodyData.substr(filler), tail);
    }
}

// Deciding the proxy (a script fetched and run, each within its own limit)
// takes none of the transfer's time: a download after a decision that took
// longer than the download's 5 s without a byte passes, and a server that
// stays silent after such a decision still ends at those 5 s.
TEST(NetHttp, TransferClocksStartOnceTheProxyIsDecided)
{
    HttpFixture server;
    // A script slow to come (2.5 s of its 15 s) and slow to run (3 s of its
    // 5 s) that sends everything direct.
    server.script("GET", "/proxy.pac",
                  {.body = "function FindProxyForURL(u, h) {"
                           "  var t = Date.now(); while (Date.now() - t < 3000) {} return 'DIRECT'; }",
                   .delay = 2500ms});
    server.script("GET", "/list", {.body = "list"});
    server.script("GET", "/silent", {.body = "late", .delay = 60s});
    auto& options = NetHttpManager::defaultOptions();
    const NetHttpManager::Options saved = options;
    options.proxy.reset();
    options.systemProxySettings = [url = server.baseUrl() + "/proxy.pac"] {
        curalis::proxy::SystemProxySettings settings;
        settings.ProxyAutoConfigEnable = true;
        settings.ProxyAutoConfigURLString = url;
        return settings;
    };

    using Clock = std::chrono::steady_clock;
    Clock::duration silentTook{};
    curalis::web::Download silent;
    std::thread silentCall([&] {
        const auto start = Clock::now();
        silent = curalis::web::synchronousDownload(server.baseUrl() + "/silent", {.largestBody = 1024});
        silentTook = Clock::now() - start;
    });
    const auto start = Clock::now();
    const auto list = curalis::web::synchronousDownload(server.baseUrl() + "/list", {.largestBody = 1024});
    const auto listTook = Clock::now() - start;
    silentCall.join();
    options = saved;

    EXPECT_EQ(list.bytes, "list");
    EXPECT_GE(listTook, 5500ms) << "the decision did not take the time the test needs";
    EXPECT_FALSE(silent.bytes);
    EXPECT_LT(silentTook, 30s);
    const auto requests = server.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/silent"; }), 1);
}

TEST(NetHttp, CombineUrl)
{
    struct Case {
        const char* host;
        const char* port;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"Login.Example.COM", "80", "http://login.example.com/p"},
        {"h.example", "8080", "http://h.example:8080/p"},
        {"h.example", "0080", "http://h.example/p"},
        {"h.example", "08080", "http://h.example:08080/p"},
        {"h.example", "443", "https://h.example/p"},
        {"h.example", "8443", "https://h.example:8443/p"},
        {"HTTPS://h.example", "443", "https://h.example/p"},
        {"http://h.example", "80", "http://h.example/p"},
        {"h.example", "", "https://h.example:/p"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(combineUrl(std::string(c.host), std::string(c.port), std::string("/p")), c.url)
            << c.host << " " << c.port;
    // Only the prefix of the chosen scheme goes: "http://" stays with 443 and
    // the text holds both prefixes. Whatever it parses as, it must not crash
    // and an exchange with it fails locally.
    auto doubled = combineUrl(std::string("http://127.0.0.1"), std::string("443"), std::string("/p"));
    if (doubled) {
        EXPECT_EQ(*doubled, "https://http://127.0.0.1/p");
        NetHttpRequest r;
        r.url = doubled;
        NetHttpManager::Options o;
        o.proxy = "";
        o.idleTimeout = 2s;
        EXPECT_EQ(NetHttpManager(o).requestHttp(r).errorCode, "55022");
    }
}

TEST(NetHttp, UrlEscaping)
{
    EXPECT_EQ(URLEncode("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(URLEncode("a b&c"), "a%20b%26c");
    EXPECT_EQ(URLEncode("!*'\"();:@&=+$,/?%#[]"), "%21%2A%27%22%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    EXPECT_EQ(URLEncode("\xC3\xA9\n"), "%C3%A9%0A");
    EXPECT_EQ(URLDecode("a%20b+c%C3%A9"), "a b+c\xC3\xA9");
    EXPECT_EQ(URLDecode("%2"), std::nullopt);
    EXPECT_EQ(URLDecode("%zz"), std::nullopt);
    EXPECT_EQ(URLDecode("%FF"), std::nullopt);
    EXPECT_EQ(URLDecode(URLEncode("round trip & ü")), "round trip & ü");
}
