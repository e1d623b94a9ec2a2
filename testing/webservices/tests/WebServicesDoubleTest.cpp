// The web-services double against libcurl and Info-ZIP's unzip: what each
// service answers to well-formed and to malformed requests.
#include "WebServicesDouble.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// A well-formed client GUID of 32 hexadecimal characters; the refused cases below each depart from
// this shape.
const std::string kGuid = "5C2E8A0F71D94B36E0A7C5182F9D4E6B";

// The HTTP status and the whole body of one request; the status stays 0 when curl got no response
// at all.
struct Answer {
    long status = 0;
    std::string body;
};

// libcurl's write callback appends each chunk to the std::string given as CURLOPT_WRITEDATA. It
// reports all size*n bytes as taken, because returning fewer makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One blocking request: a GET when body is null, else a POST of body with the given Content-Type.
// The empty proxy keeps proxy settings from the environment off the loopback server. The CA file
// lets the double's certificate verify. A curl failure fails the test but the Answer is still
// returned.
Answer fetch(const std::string& url, const std::string* body = nullptr, const std::string& type = {})
{
    Answer a;
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_CAINFO, WebServicesDouble::caFile().c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        // The size is given explicitly so that bodies holding NUL bytes, like the JPEG below, are
        // not cut at the first zero.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        headers = curl_slist_append(headers, ("Content-Type: " + type).c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(c);
    // The header list is freed only after the cleanup, since the handle refers to it until then.
    curl_slist_free_all(headers);
    return a;
}

// Builds three form-data parts (GUID, ImageHeight, Image) around the given boundary. The leading
// CR LF makes the first delimiter CR LF "--" boundary, the same as every later one. Truncating the
// result, or announcing another boundary in the Content-Type, makes it malformed.
std::string multipart(const std::string& guid, const std::string& image, const std::string& boundary = "XyZ")
{
    return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"GUID\"\r\nContent-Type: text/plain\r\n\r\n"
           + guid + "\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"ImageHeight\"\r\nContent-Type: text/plain\r\n\r\n112\r\n"
           + "\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"Image\"; filename=\"image.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n"
           + image + "\r\n--" + boundary + "--\r\n";
}

}  // namespace

TEST(WebServicesDouble, LoginAnswersWellFormedQueriesOnly)
{
    // The session host and port given here must come back in the login answer.
    WebServicesDouble services({.sessionHost = "127.0.0.1", .sessionPort = 4321});
    const std::string url = services.baseUrl() + WebServicesDouble::kLoginPath;
    const std::string form = "application/x-www-form-urlencoded";
    const std::string good = "GUID=" + kGuid + "&ZKVFlag=64";
    const Answer accepted = fetch(url, &good, form);
    EXPECT_EQ(accepted.status, 200);
    for (const char* element : {"<RESULT>0</RESULT>", "<SESSIONIP>127.0.0.1</SESSIONIP>", "<SESSIONPORT>4321</SESSIONPORT>",
                                "<ID>" "5C2E8A0F71D94B36E0A7C5182F9D4E6B" "</ID>", "<UPDATEDIR>update/agent_mac</UPDATEDIR>"})
        EXPECT_NE(accepted.body.find(element), std::string::npos) << element << " in " << accepted.body;

    // Refusals still answer 200; the refusal shows only as RESULT 1 with no session elements.
    struct Case {
        const char* name;
        std::string body;
    } refused[] = {
        {"short GUID", "GUID=5C2E8A0F&ZKVFlag=64"},
        {"not hexadecimal", "GUID=" + std::string(32, 'Z') + "&ZKVFlag=64"},
        {"no flag", "GUID=" + kGuid},
        {"flag not a number", "GUID=" + kGuid + "&ZKVFlag=x"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        const Answer a = fetch(url, &c.body, form);
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_NE(a.body.find("<RESULT>1</RESULT>"), std::string::npos) << c.name << ": " << a.body;
        EXPECT_EQ(a.body.find("<SESSIONIP>"), std::string::npos) << c.name;
    }
}

TEST(WebServicesDouble, UploadedImageIsServedBackAndBadUploadsAreRefused)
{
    WebServicesDouble services({});
    const std::string url = services.baseUrl() + WebServicesDouble::kUploadPath;
    // The download URL is the image prefix plus the GUID plus ".jpg"; before any upload it answers
    // 404.
    const std::string download = services.baseUrl() + WebServicesDouble::kImagePrefix + kGuid + ".jpg";
    EXPECT_EQ(fetch(download).status, 404);

    // The image opens with JPEG's start-of-image marker and, below, closes with its end marker,
    // with content in between.
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    jpeg += std::string("\0--XyZ\r\n\0", 9);  // a boundary text without the CR LF before it is content
    jpeg += "\xFF\xD9";
    const std::string body = multipart(kGuid, jpeg);
    const Answer ok = fetch(url, &body, "multipart/form-data; boundary=XyZ");
    // After the upload, the download must return the very same bytes, NULs and boundary-like text
    // included.
    EXPECT_NE(ok.body.find("<RESULT>0</RESULT><STOP>0</STOP>"), std::string::npos) << ok.body;
    const Answer back = fetch(download);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, jpeg);

    struct Case {
        const char* name;
        std::string body;
        std::string type;
    } refused[] = {
        {"not a JPEG", multipart(kGuid, "GIF89a"), "multipart/form-data; boundary=XyZ"},
        {"bad GUID", multipart("1234", jpeg), "multipart/form-data; boundary=XyZ"},
        {"other boundary", multipart(kGuid, jpeg), "multipart/form-data; boundary=Other"},
        {"unterminated", multipart(kGuid, jpeg).substr(0, 150), "multipart/form-data; boundary=XyZ"},
        {"not multipart", "GUID=" + kGuid, "application/x-www-form-urlencoded"},
    };
    for (const auto& c : refused) {
        const Answer a = fetch(url, &c.body, c.type);
        EXPECT_NE(a.body.find("<RESULT>1</RESULT>"), std::string::npos) << c.name << ": " << a.body;
    }
    // Only the one good upload may have been stored.
    EXPECT_EQ(services.images().size(), 1u);
}

TEST(WebServicesDouble, UpdateListNamesAnItemArchiveOfItsSizeHoldingItsFile)
{
    // The test is skipped when findProgram cannot find unzip.
    const std::string unzip = findProgram("unzip");
    if (unzip.empty())
        GTEST_SKIP() << "unzip is not installed";
    // The push user and password contain a quote and a backslash, to check the JSON escaping at
    // the end.
    WebServicesDouble services({.pushUser = "u\"1", .pushPassword = "p\\2"});
    TempDir dir("curalis-webservices-test");
    // Runs unzip -o (overwrite without asking) into dir/folder, with its output kept in files. It
    // succeeds only when unzip exits normally with status 0 within 30 seconds.
    auto unpack = [&](const std::string& archive, const std::string& folder) {
        ChildProcess::Options o;
        o.stdoutFile = dir / "unzip.out";
        o.stderrFile = dir / "unzip.err";
        ChildProcess child({unzip, "-o", (dir / archive).string(), "-d", (dir / folder).string()}, o);
        const auto status = child.wait(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    };
    // The list archive is requested as Update.zip under the update prefix. Its update.ini must
    // name the item archive and give the item's exact downloaded byte count as its size.
    const Answer list = fetch(services.baseUrl() + WebServicesDouble::kUpdatePrefix + "Update.zip");
    ASSERT_EQ(list.status, 200);
    writeFile(dir / "Update.zip", list.body);
    ASSERT_TRUE(unpack("Update.zip", "list"));
    const std::string ini = readFile(dir / "list" / "update.ini").value_or("");
    const Answer item = fetch(services.baseUrl() + WebServicesDouble::kUpdatePrefix + WebServicesDouble::kItemArchive);
    ASSERT_EQ(item.status, 200);
    EXPECT_NE(ini.find("FILE0=Agent"), std::string::npos) << ini;
    EXPECT_NE(ini.find("DownFileName=" + std::string(WebServicesDouble::kItemArchive)), std::string::npos) << ini;
    // The CR LF after the size makes the whole number match, not just a prefix of it.
    EXPECT_NE(ini.find("DownFileSize=" + std::to_string(item.body.size()) + "\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("RealFileName=" + std::string(WebServicesDouble::kItemFile)), std::string::npos) << ini;
    writeFile(dir / "item.zip", item.body);
    ASSERT_TRUE(unpack("item.zip", "item"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "item" / WebServicesDouble::kItemFile));
    // Names other than the list and the item archive answer 404.
    EXPECT_EQ(fetch(services.baseUrl() + WebServicesDouble::kUpdatePrefix + "Other.zip").status, 404);

    const Answer credentials = fetch(services.baseUrl() + WebServicesDouble::kCredentialPath);
    // The quote must arrive escaped as \" and the backslash as \\.
    EXPECT_EQ(credentials.body, "{\"username\":\"u\\\"1\",\"password\":\"p\\\\2\"}");
}
