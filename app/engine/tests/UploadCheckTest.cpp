// The Upload sector's check against a scripted image service: the exact
// upload body, the code each answer gives with its log line, and the
// download comparison that explains a failed upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sys/wait.h>

#include "Bundle.h"
#include "TestHarness.h"
#include "WebQueryTestSupport.h"
#include "manager/ModuleManager.h"
#include "web/LiveViewUploadRequest.h"
#include "web/LiveViewUploadResponse.h"

using namespace curalis::testing;
using namespace std::chrono_literals;
using webtest::xmlAnswer;
using webtest::xmlDocument;

namespace {

const char* kUploadPath = "/services/api/agent/liveview_image_upload";
const char* kImagePath = "/services/api/liveview/agents/5C2E8A0F71D94B36E0A7C5182F9D4E6B.jpg";

std::string testImage()
{
    const auto image = readFile(curalis::platform::Bundle::main().resourcesPath() / "kldreset.jpg");
    return image.value_or("");
}

class UploadCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        webtest::useFixtureCa();
        ASSERT_FALSE(testImage().empty()) << "the bundle lacks its test image";
    }
    webtest::LogLines log_;
    HttpFixture server_{HttpFixture::Scheme::Https};
    const std::string port_ = std::to_string(server_.port());
};

}  // namespace

TEST_F(UploadCheck, PostsTheTestImageInTheServicesMultipartForm)
{
    server_.script("POST", kUploadPath, xmlAnswer(xmlDocument({{"RESULT", "0"}, {"STOP", "1"}})));
    ModuleManager manager;
    EXPECT_TRUE(manager.startUploadCheckModule("127.0.0.1", port_));
    EXPECT_EQ(log_.take(), std::vector<std::string>{"I|0|[ModuleManager] UploadCheckModule connect"});

    const std::string b = "---------------------------7d13a23b368";
    const std::string expected =
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"GUID\"\r\nContent-Type: text/plain\r\n\r\n"
        "5C2E8A0F71D94B36E0A7C5182F9D4E6B"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"ImagePath\"\r\nContent-Type: text/plain\r\n\r\n"
        "agents"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"ImageWidth\"\r\nContent-Type: text/plain\r\n\r\n"
        "242"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"ImageHeight\"\r\nContent-Type: text/plain\r\n\r\n"
        "112\r\n"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"Image\"; filename=\"image.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n" + testImage() + "\r\n--" + b + "--\r\n";
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kUploadPath);
    EXPECT_EQ(requests[0].body, expected);
    EXPECT_EQ(requests[0].header("Content-Type"), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[0].headerCount("Accept"), 0u);
}

TEST_F(UploadCheck, EachAnswerAndDownloadGiveTheirCode)
{
    const std::string image = testImage();
    const ScriptedAnswer noAnswer{.closeWithoutAnswer = true};
    const std::string notNormal = "I|803|[ModuleManager] Upload server response code is not normal";
    const std::string disconnect = "I|55022|[ModuleManager] UploadCheckModule dis connect";
    struct Case {
        const char* name;
        ScriptedAnswer upload;
        std::optional<ScriptedAnswer> download;  // none: the upload answered, nothing is fetched
        bool passes;
        const char* code;
        std::string line;
    };
    const Case cases[] = {
        {"RESULT 0, STOP 0", xmlAnswer(xmlDocument({{"RESULT", "0"}, {"STOP", "0"}})), std::nullopt, true, "earlier",
         "I|0|[ModuleManager] UploadCheckModule connect"},
        {"no STOP", xmlAnswer(xmlDocument({{"RESULT", "0"}})), std::nullopt, false, "803", notNormal},
        {"empty STOP", xmlAnswer(xmlDocument({{"RESULT", "0"}, {"STOP", ""}})), std::nullopt, false, "803", notNormal},
        {"RESULT 5", xmlAnswer(xmlDocument({{"RESULT", "5"}, {"STOP", "1"}})), std::nullopt, false, "803", notNormal},
        {"error page", ScriptedAnswer{.status = 500, .body = "oops"}, std::nullopt, false, "803", notNormal},
        {"no image to fetch", noAnswer, ScriptedAnswer{.status = 404}, false, "804", disconnect},
        {"image fetched empty", noAnswer, ScriptedAnswer{.status = 200, .body = ""}, false, "804", disconnect},
        {"image of another length", noAnswer, ScriptedAnswer{.status = 200, .body = image + "x"}, false, "806",
         disconnect},
        {"image of the same length", noAnswer, ScriptedAnswer{.status = 200, .body = image}, false, "999", disconnect},
        // Hostile answers end at their limits: an upload answer longer than
        // its limit is no answer, an image without end no image, nor is an
        // image that trickles in for longer than the download's 5 s.
        {"upload answer longer than its limit",
         ScriptedAnswer{.body = std::string(NetHttpManager::kLargestAnswer + 1, 'x')}, ScriptedAnswer{.status = 404},
         false, "804", disconnect},
        {"image without end", noAnswer, ScriptedAnswer{.streamedBodyBytes = webtest::kEndlessBody}, false, "804",
         disconnect},
        {"image trickles in", noAnswer, ScriptedAnswer{.body = "0123456789", .drip = 1s}, false, "804", disconnect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.script("POST", kUploadPath, c.upload);
        server_.script("GET", kImagePath, c.download.value_or(ScriptedAnswer{.status = 404}));
        const size_t before = server_.requests().size();
        const std::uint64_t sentBefore = server_.streamedBytesSent();
        ModuleManager manager;
        manager.setModuleErrorCode("earlier");
        EXPECT_EQ(manager.startUploadCheckModule("127.0.0.1", port_), c.passes);
        EXPECT_EQ(manager.moduleErrorCode(), c.code);
        EXPECT_EQ(log_.take(), std::vector<std::string>{c.line});
        EXPECT_LE(server_.streamedBytesSent() - sentBefore,
                  std::max(NetHttpManager::kLargestAnswer, LiveViewUploadRequest::kLargestImage) + webtest::kSocketBuffers);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size() - before, c.download ? 2u : 1u);
        if (c.download) {
            EXPECT_EQ(requests.back().method + " " + requests.back().target, std::string("GET ") + kImagePath);
            // A plain GET: it declares no body type and asks for none.
            EXPECT_EQ(requests.back().headerCount("Content-Type"), 0u);
            EXPECT_EQ(requests.back().headerCount("Accept"), 0u);
        }
    }
}

// The answer trickles in, never idle for long, and would take minutes: the
// check gives up after its wait and the exchange it abandoned ends too.
TEST_F(UploadCheck, NoAnswerWithinTheWaitIsATimeOutEvenWhenTheImageIsThere)
{
    ScriptedAnswer slow = xmlAnswer(xmlDocument({{"RESULT", "0"}, {"STOP", "1"}}) + std::string(3000, ' '));
    slow.drip = 50ms;
    server_.script("POST", kUploadPath, slow);
    server_.script("GET", kImagePath, ScriptedAnswer{.status = 200, .body = testImage()});
    ModuleManager manager;
    // The answer would take minutes: 802 shows the check did not wait for it.
    EXPECT_FALSE(manager.startUploadCheckModule("127.0.0.1", port_));
    EXPECT_EQ(manager.moduleErrorCode(), "802");
    EXPECT_EQ(log_.take(), std::vector<std::string>{"I|0|[ModuleManager] UploadCheckModule dis connect (time out)"});
    EXPECT_TRUE(server_.waitForConnectionsClosed(10s)) << "the abandoned upload goes on";
}

TEST(UploadDownloadCheck, ComparesTheFetchedImageWithTheUploadedOne)
{
    LiveViewUploadRequest request;
    EXPECT_EQ(request.liveViewDownloadCheck(std::nullopt), LiveViewUploadRequest::kNoImage);
    EXPECT_EQ(request.liveViewDownloadCheck(std::string()), LiveViewUploadRequest::kEmptyImage);
    EXPECT_EQ(request.liveViewUploadError(), LiveViewUploadRequest::kEmptyImage);
    // Nothing uploaded yet: any image differs from the empty one.
    EXPECT_EQ(request.liveViewDownloadCheck(std::string("abc")), LiveViewUploadRequest::kOtherLength);
}

TEST(UploadResponse, ReadsResultAndStop)
{
    struct Case {
        std::optional<std::string> text;
        std::optional<std::pair<std::int64_t, bool>> read;
    };
    const Case cases[] = {
        {xmlDocument({{"RESULT", "0"}, {"STOP", "1"}}), std::pair<std::int64_t, bool>{0, true}},
        {xmlDocument({{"RESULT", "12"}, {"STOP", "0"}}), std::pair<std::int64_t, bool>{12, false}},
        {xmlDocument({{"RESULT", "x"}, {"STOP", "x"}}), std::pair<std::int64_t, bool>{0, false}},
        {xmlDocument({{"STOP", "1"}}), std::nullopt},
        {"<OTHER><RESULT>0</RESULT><STOP>1</STOP></OTHER>", std::nullopt},
        {"not xml at all", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        const auto parsed = LiveViewUploadResponse().parseData(c.text);
        ASSERT_EQ(parsed.has_value(), c.read.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->result, c.read->first);
            EXPECT_EQ(parsed->isStop, c.read->second);
        }
    }
}

TEST(UploadTestImage, AFolderInPlaceOfTheImageIsNoImage)
{
    // A bundle whose test image is a folder: the check runs without an image
    // and fails with its own code, in a program of its own (engine-cli).
    const char* cli = std::getenv("CURALIS_ENGINE_CLI");
    ASSERT_NE(cli, nullptr);
    TempDir bundle("curalis-bundle");
    std::filesystem::create_directories(bundle / "Resources" / "kldreset.jpg");
    ChildProcess::Options options;
    // The desktop's proxy settings stay out: read through GLib's settings
    // worker (not built with the sanitizers) they end a ThreadSanitizer
    // build's program with its report status instead of the check's.
    options.env = {{"CURALIS_BUNDLE_DIR", bundle.path().string()}, {"GSETTINGS_BACKEND", "memory"}};
    options.stdoutFile = bundle / "out";
    options.stderrFile = bundle / "err";
    ChildProcess run({cli, "--check", "upload", "--host", "127.0.0.1", "--port", std::to_string(freeTcpPort())},
                     options);
    const auto status = run.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    const std::string out = readFile(bundle / "out").value_or("");
    EXPECT_NE(out.find("result=false code=8"), std::string::npos) << out;
}
