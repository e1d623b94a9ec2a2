// The fixture against libcurl as the client: exact bodies, TLS with the test
// CA, scripted failures.
#include "HttpFixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

struct CurlResult {
    CURLcode code;
    long status = 0;
    std::string body;
};

// libcurl's write callback: each block of size*n bytes is appended to the std::string given as
// CURLOPT_WRITEDATA, and returning the full count tells libcurl everything was taken (a smaller
// count aborts the transfer).
size_t collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Runs one blocking request and returns the libcurl code, the status (left 0 when no answer
// arrived) and the body. A non-null postBody makes it a POST, headers stay owned by the caller,
// trustTestCa=false leaves the fixture's CA out so the default trust store decides, and seconds
// caps the whole transfer.
CurlResult fetch(const std::string& url, const std::string* postBody = nullptr,
                 curl_slist* headers = nullptr, bool trustTestCa = true, long seconds = 10)
{
    CurlResult r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy string turns proxies off, including any taken from the environment, so
    // requests go straight to the loopback fixture.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, seconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (trustTestCa)
        curl_easy_setopt(c, CURLOPT_CAINFO, HttpFixture::caFile().c_str());
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
        // An explicit size lets bodies with zero bytes through; without it libcurl would measure
        // the body up to its first zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    }
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    r.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace

TEST(HttpFixture, AnswersAsScriptedAndRecordsExactBodiesOverHttpAndHttps)
{
    for (auto scheme : {HttpFixture::Scheme::Http, HttpFixture::Scheme::Https}) {
        HttpFixture server(scheme);
        server.script("POST", "/upload", {.status = 500, .body = "<DATA/>", .contentType = "application/xml"});
        // A multipart body with binary bytes and more than 1 KiB, so the
        // client also goes through "Expect: 100-continue".
        std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
        // i % 256 runs through every byte value, zero included, more than eleven times over.
        for (int i = 0; i < 3000; ++i)
            body.push_back(static_cast<char>(i % 256));
        body += "\r\n--B--\r\n";
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: multipart/form-data; boundary=B");
        // The query rides in the URL; the script matches on /upload alone, but the record keeps
        // the full target.
        auto r = fetch(server.baseUrl() + "/upload?x=1", &body, headers);
        curl_slist_free_all(headers);
        ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "<DATA/>");
        auto got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, "/upload?x=1");
        EXPECT_EQ(got[0].body, body);
        EXPECT_EQ(got[0].header("content-type"), "multipart/form-data; boundary=B");
        EXPECT_EQ(got[0].headerCount("Host"), 1u);
        EXPECT_NE(got[0].raw.find("POST /upload?x=1 HTTP/1.1\r\n"), std::string::npos);
        // The raw record ends with the de-chunked body, so its last body.size() bytes must equal
        // what was posted.
        EXPECT_EQ(got[0].raw.substr(got[0].raw.size() - body.size()), body);
        // Unscripted paths answer 404.
        EXPECT_EQ(fetch(server.baseUrl() + "/nothing").status, 404);
    }
}

TEST(HttpFixture, HttpsIsRejectedWithoutTheTestCa)
{
    HttpFixture server(HttpFixture::Scheme::Https);
    server.script("GET", "/", {.body = "x"});
    // With trustTestCa=false, certificate verification against the default store cannot succeed,
    // so any code other than CURLE_OK passes.
    auto r = fetch(server.baseUrl() + "/", nullptr, nullptr, false);
    EXPECT_NE(r.code, CURLE_OK);
}

TEST(HttpFixture, CloseWithoutAnswerAndDelay)
{
    HttpFixture server;
    server.script("GET", "/close", {.closeWithoutAnswer = true});
    server.script("GET", "/slow", {.body = "late", .delay = 300ms});
    // A connection closed without a byte is libcurl's CURLE_GOT_NOTHING; the fixture still records
    // that request, which is why two requests are awaited below.
    EXPECT_EQ(fetch(server.baseUrl() + "/close").code, CURLE_GOT_NOTHING);
    auto start = std::chrono::steady_clock::now();
    auto r = fetch(server.baseUrl() + "/slow");
    EXPECT_EQ(r.body, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(server.waitForRequests(2, 10s));
}

TEST(HttpFixture, StopsPromptlyWhileAnAnswerIsDelayed)
{
    // Held in a unique_ptr so reset() can destroy it mid-test and the destructor's run time can be
    // measured.
    auto server = std::make_unique<HttpFixture>();
    server->script("GET", "/slow", {.delay = 60s});
    std::thread client([&] { fetch(server->baseUrl() + "/slow"); });
    ASSERT_TRUE(server->waitForRequests(1, 5s));
    auto start = std::chrono::steady_clock::now();
    // The destructor must cut the 60 s delay short; the client thread then sees its connection
    // end, and join() returns.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    client.join();
}

TEST(HttpFixture, SequencesAndStalledBodies)
{
    HttpFixture server;
    server.scriptSequence("GET", "/seq", {{.status = 404}, {.body = "second"}});
    EXPECT_EQ(fetch(server.baseUrl() + "/seq").status, 404);
    EXPECT_EQ(fetch(server.baseUrl() + "/seq").body, "second");
    EXPECT_EQ(fetch(server.baseUrl() + "/seq").body, "second");  // the last answer repeats

    // Four body bytes, a 400 ms silence, then the other six; libcurl's 10 s limit outlasts the
    // stall, so the body still arrives whole.
    server.script("GET", "/stall", {.body = "0123456789", .stallAfterBytes = 4, .stall = 400ms});
    auto start = std::chrono::steady_clock::now();
    auto r = fetch(server.baseUrl() + "/stall");
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// A long answer made up as it goes (its length announced) and a paced one:
// the pace holds the body back, and a client that leaves ends it.
TEST(HttpFixture, FillerAndPacedBodies)
{
    HttpFixture server;
    const std::uint64_t filler = 200000;
    server.script("GET", "/long", {.body = "end", .leadingFillerBytes = filler});
    server.script("GET", "/paced", {.body = "end", .leadingFillerBytes = filler, .bytesPerSecond = 400000});
    const auto r = fetch(server.baseUrl() + "/long");
    EXPECT_EQ(r.body, std::string(filler, 'x') + "end");
    // Only the 200000 filler bytes count as made up; the three bytes of "end" do not.
    EXPECT_EQ(server.streamedBytesSent(), filler);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.baseUrl() + "/paced").body, std::string(filler, 'x') + "end");
    // 200003 bytes at 400000 bytes a second take about 500 ms; asserting 450 ms leaves room for
    // timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);

    // 2^40 bytes at 100000 a second would run for about 11 million seconds, so libcurl's 1 s limit
    // ends it with CURLE_OPERATION_TIMEDOUT, and the fixture must then notice that the client
    // left.
    server.script("GET", "/endless", {.streamedBodyBytes = 1ull << 40, .bytesPerSecond = 100000});
    EXPECT_EQ(fetch(server.baseUrl() + "/endless", nullptr, nullptr, true, 1).code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(server.waitForConnectionsClosed(5s));
}

TEST(HttpFixture, HandlersAnswerByLongestPrefixAndScriptsComeFirst)
{
    HttpFixture server;
    server.handle("GET", "/files/", [](const RecordedRequest& r) {
        return ScriptedAnswer{.status = 200, .body = "files:" + r.target};
    });
    // Overlaps /files/: for /files/deep/... both prefixes match and the longer one wins, and "*"
    // lets it take the POST below.
    server.handle("*", "/files/deep/", [](const RecordedRequest& r) {
        return ScriptedAnswer{.status = 201, .body = "deep:" + r.method};
    });
    // A script for an exact path is consulted before any handler, even one whose prefix matches.
    server.script("GET", "/files/fixed", {.status = 202, .body = "scripted"});

    auto shallow = fetch(server.baseUrl() + "/files/a.txt?x=1");
    EXPECT_EQ(shallow.status, 200);
    EXPECT_EQ(shallow.body, "files:/files/a.txt?x=1");
    auto deep = fetch(server.baseUrl() + "/files/deep/b");
    EXPECT_EQ(deep.status, 201);
    EXPECT_EQ(deep.body, "deep:GET");
    auto scripted = fetch(server.baseUrl() + "/files/fixed");
    EXPECT_EQ(scripted.status, 202);
    EXPECT_EQ(scripted.body, "scripted");
    // A POST matches only the handler that takes any method.
    const std::string body = "x";
    // Only /files/ covers this path and it takes GET alone, so the POST falls through to the 404.
    EXPECT_EQ(fetch(server.baseUrl() + "/files/a.txt", &body).status, 404);
    EXPECT_EQ(fetch(server.baseUrl() + "/files/deep/c", &body).body, "deep:POST");
    EXPECT_EQ(fetch(server.baseUrl() + "/other").status, 404);
    // Every request is recorded, 404s included: three GETs, two POSTs and /other.
    EXPECT_EQ(server.requests().size(), 6u);
}
