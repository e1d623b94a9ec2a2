// What the library shows to the dynamic linker: its name, its -Bsymbolic
// binding, exactly the intended exports (no vtable of the facade), no key
// material inside, and the scrambler.
#include "NetTestSupport.h"
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;

namespace {

std::filesystem::path libraryPath()
{
    // The shared object is looked up in the test bundle, not on the system search path.
    return zktest::bundleDir() / "lib/libzkbasenet.so";
}

// Runs a tool on the library and returns its standard output.
std::string runTool(const std::vector<std::string>& args)
{
    // A missing tool, a failed run, a timeout after 30 seconds or a non-zero exit all give an
    // empty string. The callers' ASSERT_FALSE on empty output then fails the test.
    const std::string tool = curalis::testing::findProgram(args[0]);
    if (tool.empty()) {
        return {};
    }
    TempDir dir;
    std::vector<std::string> argv = args;
    argv[0] = tool;
    ChildProcess p(argv, {{}, dir / "out", dir / "err", {}});
    const auto status = p.wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return {};
    }
    return curalis::testing::readFile(dir / "out").value_or("");
}

}  // namespace

TEST(Abi, DynamicSectionNamesTheLibraryAndBindsSymbolically)
{
    const std::string out = runTool({"readelf", "-d", libraryPath().string()});
    ASSERT_FALSE(out.empty());
    // The library must carry its soname and the SYMBOLIC flag, and it must not depend on libssl.
    EXPECT_NE(out.find("Library soname: [libzkbasenet.so]"), std::string::npos) << out;
    EXPECT_NE(out.find("(SYMBOLIC)"), std::string::npos) << out;
    EXPECT_EQ(out.find("libssl"), std::string::npos) << "mbed TLS only";
}

TEST(Abi, ExportsOnlyTheFacadeTheScramblerAndTheFlights)
{
    const std::string out = runTool({"nm", "-D", "--defined-only", "-C", libraryPath().string()});
    ASSERT_FALSE(out.empty());
    const std::set<std::string> data{"clientHello", "clientAns", "server_hello", "server_ans"};
    std::set<std::string> members;
    std::istringstream lines(out);
    std::string line;
    // An address, a one-letter symbol type and the name. Because --defined-only drops entries
    // without an address, any line that does not match fails the test.
    const std::regex entry(R"(^[0-9a-f]+ (\w) (.*)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        const std::string name = m[2];
        if (name.rfind("ZKNetBaseSocket::", 0) == 0) {
            // Strips the 17-character prefix "ZKNetBaseSocket::" and any argument list:
            // "ZKNetBaseSocket::Read(char*, int)" becomes "Read". Both GetLocalIP overloads
            // collapse into one entry.
            members.insert(name.substr(17, name.find('(') - 17));
        } else {
            EXPECT_TRUE(data.count(name) || name == "decBitCrossWise(char*, int)") << "unexpected export " << name;
        }
    }
    const std::set<std::string> expected{
        "ZKNetBaseSocket", "~ZKNetBaseSocket", "InitWindowSocket", "CloseWindowSocket", "SetRealSSLType",
        "SetRealSSLCertFilePath", "RealSslReHandshake", "SetSocket", "GetSocket", "Connect", "Listen",
        "ListenIPv6", "Accept", "IsReadable", "Read", "ReadExact", "Write", "Close", "PortReuse",
        "SetTcpNagleOff", "TranslateDnsToIP", "GetLocalIP", "GetLocalIPv6", "GetRealSslBadCertExpired",
        "GetRealSslBadCertRevoked", "GetRealsslBadCertCnMismatch", "GetRealSslBadCertNotTrusted",
        "GetReslSslCertInfo", "GetLastErrorNo", "GetLastErrorString", "SetErrorCode"};
    // The set must match exactly, so adding or dropping any facade member export fails here.
    EXPECT_EQ(members, expected);

    const std::string raw = runTool({"nm", "-D", "--defined-only", libraryPath().string()});
    // The names are mangled here, because _ZTV is the Itanium prefix of a vtable symbol and 15 is
    // the length of the class name; any exported vtable fails.
    EXPECT_EQ(raw.find("_ZTV15ZKNetBaseSocket"), std::string::npos) << "the facade has no vtable";
    EXPECT_EQ(raw.find("_ZTV"), std::string::npos) << "no internal class leaks";
}

TEST(Abi, NoKeyMaterialInsideTheLibrary)
{
    std::ifstream in(libraryPath(), std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string needle = "PRIVATE KEY";
    EXPECT_EQ(bytes.find(needle), std::string::npos);
    // The scrambled form of the needle is searched for too, because the scrambler is its own
    // inverse and exported.
    decBitCrossWise(needle.data(), int(needle.size()));
    EXPECT_EQ(bytes.find(needle), std::string::npos) << "not even scrambled";
}

TEST(Abi, ScramblerIsItsOwnInverse)
{
    std::string text = "-----BEGIN CERTIFICATE-----\n\x01\xff";
    const std::string original = text;
    EXPECT_EQ(decBitCrossWise(text.data(), int(text.size())), int(text.size()));
    // The text includes 0x01 and 0xFF to exercise bytes at both ends of the range.
    EXPECT_NE(text, original);
    for (std::size_t i = 0; i < text.size(); ++i) {
        EXPECT_NE(text[i], original[i]) << "every byte changes";
    }
    decBitCrossWise(text.data(), int(text.size()));
    EXPECT_EQ(text, original);
    // A null buffer with length 0 is not an error and returns 0.
    EXPECT_EQ(decBitCrossWise(nullptr, 0), 0);
}

TEST(Abi, FlightsAreReachableByNameWithTheirSizes)
{
    void* lib = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    const struct {
        const char* name;
        unsigned char first;
        unsigned char lengthHigh;
        unsigned char lengthLow;
    } flights[] = {{"clientHello", 22, 0, 97}, {"server_hello", 22, 0, 74}, {"clientAns", 22, 1, 6}, {"server_ans", 20, 0, 1}};
    for (const auto& f : flights) {
        SCOPED_TRACE(f.name);
        // dlsym finds the flights by their plain names, which matches the unmangled data exports
        // allowed in the export test.
        const auto* p = static_cast<const unsigned char*>(::dlsym(lib, f.name));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], f.first);
        EXPECT_EQ(p[3], f.lengthHigh);
        EXPECT_EQ(p[4], f.lengthLow);
    }
    ::dlclose(lib);
}
