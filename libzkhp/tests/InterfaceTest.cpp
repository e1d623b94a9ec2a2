// What libzkhp.so offers its host: the exported names, instance life and the
// calls that need no network.
#include "libzkhp.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace libzkhp;
namespace th = curalis::testing;

// Lists the demangled dynamic symbols that the library defines and requires each one to belong to
// namespace libzkhp, directly or as its vtable or type info. It then checks that the entry points
// the host calls are among them.
TEST(InterfaceTest, ExportsOnlyTheLibraryNamespace)
{
    const std::string nm = th::findProgram("nm");
    if (nm.empty())
        GTEST_SKIP() << "nm (binutils) is not installed";
    th::TempDir dir("zkhp-nm");
    th::ChildProcess::Options options;
    options.stdoutFile = dir / "symbols.txt";
    th::ChildProcess child({nm, "-DC", "--defined-only", ZKHP_LIBRARY_FILE},
                           options);
    // nm gets 20 s; a missing status, a death by signal or a non-zero exit fails the test.
    auto status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::istringstream in(th::readFile(dir / "symbols.txt").value_or(""));
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        // "<address> <kind> <name>"
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        const std::string name = line.substr(second + 1);
        const bool ours = name.rfind("libzkhp::", 0) == 0 || name.rfind("vtable for libzkhp::", 0) == 0 ||
                          name.rfind("typeinfo for libzkhp::", 0) == 0 ||
                          name.rfind("typeinfo name for libzkhp::", 0) == 0;
        EXPECT_TRUE(ours) << "unexpected export: " << name;
        // Cutting at the first parenthesis drops the parameter list, so overloads collapse into
        // one name.
        names.insert(name.substr(0, name.find('(')));
    }
    for (const char* needed : {"libzkhp::CreateZkhp", "libzkhp::DeleteZkhp", "libzkhp::RegisterZkhpLogCallback",
                               "libzkhp::P2PInfoHeader", "libzkhp::Version", "libzkhp::LibZkHp::Connect",
                               "libzkhp::LibZkHp::Discovery", "libzkhp::Candidates::Array",
                               "libzkhp::Candidates::SetServerEnabled"})
        EXPECT_EQ(names.count(needed), 1u) << needed;
}

TEST(InterfaceTest, FixedTexts)
{
    EXPECT_STREQ(Version(), "1.0.2.1");
    EXPECT_STREQ(P2PInfoHeader(), "p2pinfo");
}

// Numbers go up by one for each created instance. A new instance has no candidates and is neither
// connectable nor connected. Connect rejects an empty JSON object with -1, Disconnect returns 0,
// and DeleteZkhp accepts null.
TEST(InterfaceTest, InstancesCountUpAndStartEmpty)
{
    LibZkHp* first = CreateZkhp();
    LibZkHp* second = CreateZkhp();
    EXPECT_EQ(second->GetZkhpNumber(), first->GetZkhpNumber() + 1);
    EXPECT_EQ(first->GetMyInfo(), nullptr);
    EXPECT_FALSE(first->IsConnectable());
    EXPECT_FALSE(first->IsConnected());
    char text[] = "{}";
    EXPECT_EQ(first->Connect(text), -1);
    EXPECT_FALSE(first->IsConnected());
    EXPECT_EQ(first->Disconnect(), 0);
    DeleteZkhp(first);
    DeleteZkhp(second);
    DeleteZkhp(nullptr);
}

TEST(InterfaceTest, RegisteredCallbackReceivesInstanceLines)
{
    // Static, because the callback is a lambda without captures and can reach outside state only
    // this way.
    static std::vector<std::string> texts;
    texts.clear();
    int user = 0;
    RegisterZkhpLogCallback(
        [](const char* file, int, ZKHP_LOG_LEVEL level, const char* text, void* u) {
            // Keeps only INFO lines that carry the user pointer given at registration.
            if (level == ZKHP_LOG_INFO && u)
                texts.push_back(std::string(file) + "|" + text);
        },
        ZKHP_LOG_INFO, &user);
    DeleteZkhp(CreateZkhp());
    // Unregisters before checking, so that later tests do not write to texts.
    RegisterZkhpLogCallback(nullptr, ZKHP_LOG_NONE, nullptr);
    ASSERT_EQ(texts.size(), 2u);
    // Creation logs a line that starts with a newline and names the version, and disposal logs one
    // more.
    EXPECT_EQ(texts[0], "libzkhp.cpp|\nCreated LibZkHp - v1.0.2.1");
    EXPECT_EQ(texts[1], "libzkhp.cpp|Disposed LibZkHp");
}
