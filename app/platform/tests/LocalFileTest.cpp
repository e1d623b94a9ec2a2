// Whole-file reads of local files (only regular files, never blocking, size
// limit) and the nesting checks of JSON, CBOR and property lists.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Cbor.h"
#include "LocalFile.h"
#include "Nesting.h"
#include "PlistText.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using namespace curalis::platform;
using curalis::testing::TempDir;
using curalis::testing::writeFile;
using Status = LocalFileRead::Status;

TEST(LocalFile, OnlyRegularFilesWithinTheLimitAreRead)
{
    TempDir dir;
    writeFile(dir / "text", "hello");
    writeFile(dir / "empty", "");
    writeFile(dir / "at-limit", std::string(64, 'x'));
    writeFile(dir / "over-limit", std::string(65, 'x'));
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "text", dir / "link");
    curalis::testing::makeFifo(dir / "pipe");
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        fs::path path;
        Status status;
        std::string data;
    };
    const std::vector<Case> cases = {
        {dir / "text", Status::Ok, "hello"},
        {dir / "empty", Status::Ok, ""},
        {dir / "at-limit", Status::Ok, std::string(64, 'x')},
        {dir / "over-limit", Status::TooLarge, ""},
        {dir / "link", Status::Ok, "hello"},
        {dir / "missing", Status::Missing, ""},
        {dir / "text" / "below-a-file", Status::Missing, ""},
        {dir / "folder", Status::NotRegular, ""},
        {dir / "pipe", Status::NotRegular, ""},
        {dir / "socket", Status::NotRegular, ""},
        {"/dev/zero", Status::NotRegular, ""},
    };
    for (const auto& c : cases) {
        LocalFileRead read;
        ASSERT_TRUE(curalis::testing::returnsWithoutPipeWriter(dir / "pipe", [&] { read = readRegularFile(c.path, 64); }))
            << c.path;
        EXPECT_EQ(read.status, c.status) << c.path;
        EXPECT_EQ(read.data, c.data) << c.path;
    }
    ::close(unixSocket);

    // Files that report no size (procfs) are read to their end all the same,
    // and the limit still holds for them.
    const auto status = readRegularFile("/proc/self/status", kMaxDataFileSize);
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status.data.find("Pid:"), std::string::npos);
    EXPECT_EQ(readRegularFile("/proc/self/status", 16).status, Status::TooLarge);
}

namespace {

std::string nestedJson(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

std::vector<std::uint8_t> nestedCbor(std::size_t depth, std::uint8_t open)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < depth; ++i) {
        bytes.push_back(open);
        if (open == 0xA1) {
            bytes.push_back(0x60);  // the key "", the value is the next level
        }
    }
    bytes.push_back(0x80);  // the innermost level: an empty array
    return bytes;
}

std::string nestedXmlPlist(std::size_t arrays, const std::string& inner = "<string>x</string><true/>")
{
    std::string xml = "<?xml version=\"1.0\"?><!-- <array> --><plist version=\"1.0\">";
    for (std::size_t i = 0; i < arrays; ++i) {
        xml += "<array>";
    }
    xml += inner;
    for (std::size_t i = 0; i < arrays; ++i) {
        xml += "</array>";
    }
    return xml + "</plist>";
}

}  // namespace

TEST(Nesting, EachFormIsReadUpToTheLimitAndRefusedPastIt)
{
    constexpr std::size_t limit = kMaxDataNesting;
    // JSON: brackets inside strings (also after an escaped quote) do not count.
    EXPECT_TRUE(parseJson(nestedJson(limit)).is_array());
    EXPECT_TRUE(parseJson("[\"[[[[\\\"[[[[\", " + nestedJson(limit - 1) + "]").is_array());
    EXPECT_TRUE(parseJson(nestedJson(limit + 1)).is_discarded());
    EXPECT_TRUE(parseJson("{\"a\":" + nestedJson(limit) + "}").is_discarded());
    EXPECT_TRUE(parseJson(std::string(1'000'000, '[')).is_discarded());

    // CBOR: arrays, maps and tags each open a level; an indefinite array is
    // closed by its break; one item's level ends with the item.
    const auto decode = [](const std::vector<std::uint8_t>& bytes) { return decodeCbor(bytes.data(), bytes.size()); };
    EXPECT_FALSE(decode(nestedCbor(limit - 1, 0x81)).is_discarded());
    EXPECT_TRUE(decode(nestedCbor(limit, 0x81)).is_discarded());
    EXPECT_FALSE(decode(nestedCbor(limit - 1, 0xA1)).is_discarded());
    EXPECT_TRUE(decode(nestedCbor(limit, 0xA1)).is_discarded());
    EXPECT_TRUE(decode(nestedCbor(4'000'000, 0x81)).is_discarded());
    std::vector<std::uint8_t> wide = {0x9F};  // [_ [], [], ..., []] stays at two levels
    wide.insert(wide.end(), 10'000, 0x80);
    wide.push_back(0xFF);
    EXPECT_EQ(decode(wide).size(), 10'000u);
    std::vector<std::uint8_t> tagged(limit + 1, 0xC1);  // tags count (nlohmann refuses them anyway)
    tagged.push_back(0x00);
    EXPECT_FALSE(cborNestingWithin(tagged.data(), tagged.size()));
    const std::vector<std::uint8_t> strings = {0x82, 0x5F, 0x41, 0x81, 0xFF, 0x62, 0x81, 0x81};  // byte strings hold no levels
    EXPECT_TRUE(cborNestingWithin(strings.data(), strings.size(), 1));
    // An indefinite string's chunk may itself be indefinite: nlohmann reads
    // it by recursion, so it opens a level, and what follows the string is
    // still looked at.
    std::vector<std::uint8_t> chunks = {0x82, 0x5F, 0x5F, 0x41, 0x61, 0xFF, 0xFF};
    const std::vector<std::uint8_t> deep = nestedCbor(limit - 1, 0x81);
    chunks.insert(chunks.end(), deep.begin(), deep.end());
    EXPECT_TRUE(decode(chunks).is_discarded());
    chunks.resize(7);
    chunks.push_back(0x80);
    EXPECT_EQ(decode(chunks)[0].get_binary().size(), 1u);
    std::vector<std::uint8_t> inChunks(limit + 2, 0x5F);  // a string, then limit + 1 chunks in chunks
    inChunks.push_back(0x41);
    inChunks.push_back(0x61);
    inChunks.insert(inChunks.end(), limit + 2, 0xFF);
    EXPECT_TRUE(decode(inChunks).is_discarded());
    inChunks.erase(inChunks.begin());
    inChunks.pop_back();
    EXPECT_EQ(decode(inChunks).get_binary().size(), 1u);
    std::vector<std::uint8_t> textChunks(1'000'000, 0x7F);
    textChunks.insert(textChunks.end(), 1'000'000, 0xFF);
    EXPECT_TRUE(decode(textChunks).is_discarded());

    // Property lists: the binary form by its references, the XML form by its
    // elements (<plist> and the leaf count as levels), comments and CDATA
    // sections skipped.
    const auto parsesAs = [](const std::string& data) {
        plist_t root = parsePropertyList(data);
        const bool parsed = root != nullptr;
        if (root != nullptr) {
            plist_free(root);
        }
        return parsed;
    };
    EXPECT_TRUE(parsesAs(curalis::testing::binaryPlistChain(limit)));
    EXPECT_FALSE(parsesAs(curalis::testing::binaryPlistChain(limit + 1)));
    EXPECT_FALSE(parsesAs(curalis::testing::binaryPlistChain(100'000)));
    EXPECT_TRUE(parsesAs(nestedXmlPlist(limit - 2)));
    EXPECT_FALSE(parsesAs(nestedXmlPlist(limit - 1)));
    EXPECT_FALSE(parsesAs(nestedXmlPlist(200'000)));
    EXPECT_TRUE(propertyListWithinLimits(nestedXmlPlist(limit - 2, "<string><![CDATA[<array><a>]]></string>")));
    EXPECT_TRUE(propertyListWithinLimits(nestedXmlPlist(limit - 2, "<?pi <array>?><!-- <a> --><x a='>'/>")));
}

TEST(Nesting, BinaryPropertyListsThatUnfoldWithoutEndAreRefused)
{
    // 40 levels of two references each: 2^40 values once unfolded.
    EXPECT_TRUE(propertyListWithinLimits(curalis::testing::binaryPlistChain(10, 2)));
    EXPECT_FALSE(propertyListWithinLimits(curalis::testing::binaryPlistChain(40, 2)));
    // A dictionary whose value is an array holding that dictionary again.
    const std::string cycle = curalis::testing::binaryPlistDict({{u"en", std::string("\xA1\x00", 2)}});
    EXPECT_FALSE(propertyListWithinLimits(cycle));
    EXPECT_EQ(parsePropertyList(cycle), nullptr);
}
