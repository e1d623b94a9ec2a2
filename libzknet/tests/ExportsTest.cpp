// The shared library exports exactly its interface: the plain entry points
// unmangled, the error text function, the client class, the console test
// client, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "TestHarness.h"

namespace {

// Runs nm on the library and keeps the last space-separated field of each output line, which is
// the symbol name; lines with no space are skipped.
std::set<std::string> DynamicSymbols(const std::string& library)
{
    std::set<std::string> symbols;
    // The path is wrapped in single quotes so that spaces in it reach nm as one argument.
    std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // If the pipe cannot be opened, the set comes back empty, and the test's assertion that
    // symbols were found then fails.
    if (pipe == nullptr)
        return symbols;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        size_t space = text.rfind(' ');
        if (space == std::string::npos)
            continue;
        std::string name = text.substr(space + 1);
        // fgets keeps the line ending, so it is stripped here before the name is compared with the
        // mangled names.
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        symbols.insert(name);
    }
    pclose(pipe);
    return symbols;
}

TEST(ExportsTest, OnlyTheInterfaceIsExported)
{
    // Without nm on the path nothing can be listed, so the test is skipped rather than failed.
    if (curalis::testing::findProgram("nm").empty())
        GTEST_SKIP() << "nm is not installed";
    const std::string library = ZKNET_LIBRARY_FILE;
    std::set<std::string> symbols = DynamicSymbols(library);
    ASSERT_FALSE(symbols.empty()) << library;

    // Each of these exact names, mangled where C++, must be among the library's defined dynamic
    // symbols.
    for (const char* name : {"NewZKNetCL", "NewZKNetCLEx", "DeleteZKNetCL", "RegisterLogCallback",
                             "_Z16zknetcl_strerroriPci", "_ZN7ZKNetCL4JoinEPKcS1_S1_cS1_S1_bi",
                             "_ZN7ZKNetCL7DisjoinEN5ZKNet7DISJOIN4TYPEEib", "_ZN7ZKNetCL7VersionEv",
                             "_ZTV7ZKNetCL",
                             // the other names of the member texts are functions of the library, not inline
                             "_ZN7ZKNetCL6RoomIDEv", "_ZN7ZKNetCL6UserIDEv", "_ZN7ZKNetCL8UserInfoEv",
                             "_ZN7ZKNetCL7UserTagEv", "_ZN7ZKNetCL14AwaitAsyncJoinEv",
                             "_ZN7ZKNetCL15SetP2pTlsServerEb", "_ZN7ZKNetCL20StartP2PEventHandlerEv",
                             "_ZN7ZKNetCL19StopP2PEventHandlerEv", "_ZN7ZKNetCL13DisconnectP2PEv",
                             // the console test client
                             "_ZN11custom_test6NormalEiPPc", "_ZN11custom_test10h264_frame12is_startcodeEPKcm",
                             "_ZN9unit_test4mainEiPPc"})
        EXPECT_TRUE(symbols.count(name)) << name << " is not exported";

    for (const std::string& name : symbols) {
        // rfind(prefix, 0) == 0 is a prefix test, so any member of ZKNetCL, custom_test or
        // unit_test passes, along with the class's vtable, typeinfo and typeinfo name.
        bool allowed = name == "NewZKNetCL" || name == "NewZKNetCLEx" || name == "DeleteZKNetCL" ||
                       name == "RegisterLogCallback" || name == "_Z16zknetcl_strerroriPci" ||
 name.rfind("_ZN7ZKNetCL", 0) == 0 || name.rfind("_ZN11custom_test", 0) == 0 ||
                       name.rfind("_ZN9unit_test", 0) == 0 || name == "_ZTV7ZKNetCL" || name == "_ZTI7ZKNetCL" ||
                       name == "_ZTS7ZKNetCL";
        EXPECT_TRUE(allowed) << "stray export " << name;
    }
    // Internal members of the class stay inside, the test knobs too.
    for (const std::string& name : symbols) {
        // The prefix rule above lets every ZKNetCL member through, so these substring checks are
        // what keep the named internal members out of the exports.
        EXPECT_EQ(name.find("WriteData"), std::string::npos) << name;
        EXPECT_EQ(name.find("SetKeepAliveInterval"), std::string::npos) << name;
        EXPECT_EQ(name.find("JoinSteps"), std::string::npos) << name;
    }
}

}  // namespace
