// engine-cli stopped with Ctrl-C or SIGTERM in the middle of an Update
// check: it ends at once, by that signal, and the check's private folder
// is gone from the temporary folder. The update service stands on port 80
// of a network namespace of the test's own (root, as in CI); the list and
// item archives are made here with Info-ZIP zip.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HttpFixture.h"
#include "ProcessRunner.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using namespace curalis::testing;
using namespace std::chrono_literals;

namespace engineclistop {

// The fixture answers only these two paths. engine-cli is given just host and port, so it must ask
// for exactly these on its own.
const char* kListPath = "/update/agent_mac/Update.zip";
const char* kItemPath = "/update/agent_mac/item.zip";

// A zip archive holding one file, made by zip in `dir`.
std::string zipOf(const fs::path& dir, const std::string& name, const std::string& content)
{
    fs::create_directories(dir);
    writeFile(dir / name, content);
    curalis::platform::ProcessRunner::Options options;
    options.workingDirectory = dir;
    // -0 stores the file uncompressed and -X leaves out extra file attributes. On failure the
    // EXPECT records it and an empty string comes back, so the case serves an empty archive
    // instead of stopping.
    const auto made = curalis::platform::ProcessRunner::run({"zip", "-q", "-X", "-0", "out.zip", name}, 20s, options);
    EXPECT_TRUE(made.succeeded()) << made.err;
    return readFile(dir / "out.zip").value_or("");
}

class EngineCliStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips, instead of failing, where the test cannot have a network namespace of its own or
        // zip is not installed.
        if (const std::string refused = enterOwnNetwork(); !refused.empty())
            GTEST_SKIP() << refused;
        if (findProgram("zip").empty())
            GTEST_SKIP() << "Info-ZIP zip is not installed";
        // tmp_ starts empty inside the fresh work_ folder and is open only to its owner, so
        // whatever leftInTmp later finds was put there by engine-cli.
        fs::create_directories(tmp_);
        fs::permissions(tmp_, fs::perms::owner_all);
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        itemArchive_ = zipOf(work_ / "item", "agent.dat", "agent");
        // DownFileSize is the item archive's own length, so the list agrees with what the fixture
        // serves. For an archive of N bytes the line reads DownFileSize=N.
        const std::string list = "[Files]\nFILE0=Item0\n[Item0]\nDownFileName=item.zip\nDownFileSize="
                                 + std::to_string(itemArchive_.size()) + "\nRealFileName=agent.dat\n";
        listArchive_ = zipOf(work_ / "list", "update.ini", list);
    }

    // engine-cli running the Update check against 127.0.0.1:80, with its
    // temporary folder in tmp_ and nothing else there.
    ChildProcess startCheck()
    {
        const char* cli = std::getenv("CURALIS_ENGINE_CLI");
        // EXPECT rather than ASSERT because the function returns a value. Without the variable,
        // the program is started by the name engine-cli.
        EXPECT_NE(cli, nullptr);
        ChildProcess::Options options;
        options.env = {{"TMPDIR", tmp_.string()},
                       {"CURALIS_RUNTIME_DIR", runtime_.string()},
                       {"XDG_CONFIG_HOME", (work_ / "config").string()},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"http_proxy", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""},
                       {"all_proxy", ""}, {"ALL_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""}};
        options.stdoutFile = work_ / "out";
        options.stderrFile = work_ / "err";
        return ChildProcess({cli ? cli : "engine-cli", "--check", "update", "--host", "127.0.0.1", "--port", "80"},
                            options);
    }

    std::vector<std::string> leftInTmp() const
    {
        std::vector<std::string> left;
        // Lists every entry below tmp_, nested ones included, as paths relative to tmp_. An empty
        // list means nothing was left.
        for (const auto& entry : fs::recursive_directory_iterator(tmp_))
            left.push_back(entry.path().lexically_relative(tmp_).string());
        return left;
    }

    std::string output() const
    {
        return readFile(work_ / "out").value_or("") + readFile(work_ / "err").value_or("");
    }

    TempDir work_{"curalis-cli-stop"};
    const fs::path tmp_ = work_.path() / "tmp";
    const fs::path runtime_ = work_.path() / "runtime";
    std::string itemArchive_;
    std::string listArchive_;
    std::unique_ptr<HttpFixture> server_;
};

}  // namespace engineclistop

using engineclistop::EngineCliStop;

TEST_F(EngineCliStop, AStopAtAnyPointOfTheUpdateCheckEndsItAndLeavesNoFolder)
{
    using engineclistop::kItemPath;
    using engineclistop::kListPath;
    const ScriptedAnswer listAnswer{.body = listArchive_, .contentType = "application/zip"};
    // The 60 s delay and the 60 s stall both outlast the 20 s wait, so the signal lands while
    // engine-cli is still waiting on a request, not after the request has finished.
    const ScriptedAnswer listWaits{.body = listArchive_, .contentType = "application/zip", .delay = 60s};
    const ScriptedAnswer itemAnswer{.body = itemArchive_, .contentType = "application/zip"};
    const ScriptedAnswer itemStalls{
        .body = itemArchive_, .contentType = "application/zip", .stallAfterBytes = 64, .stall = 60s};
    struct Case {
        const char* name;
        int signal;  // 0: no stop
        ScriptedAnswer list;
        ScriptedAnswer item;
        // How many requests the fixture must have received before the signal is sent. With 0 the
        // signal follows the launch at once. With 2 the item request has begun, and under
        // itemStalls it halts after 64 bytes.
        std::size_t requestsBeforeStop;
    };
    const Case cases[] = {
        {"no stop: the check passes", 0, listAnswer, itemAnswer, 0},
        {"SIGINT as it starts", SIGINT, listAnswer, itemStalls, 0},
        {"SIGTERM as it starts", SIGTERM, listAnswer, itemStalls, 0},
        {"SIGINT while the list is awaited", SIGINT, listWaits, itemAnswer, 1},
        {"SIGTERM while the list is awaited", SIGTERM, listWaits, itemAnswer, 1},
        {"SIGINT with the list unpacked, the item half sent", SIGINT, listAnswer, itemStalls, 2},
        {"SIGTERM with the list unpacked, the item half sent", SIGTERM, listAnswer, itemStalls, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting first releases port 80 before the next fixture binds it. Assigning make_unique
        // directly would build the new fixture while the old one still held the port.
        server_.reset();
        server_ = std::make_unique<HttpFixture>(HttpFixture::Scheme::Http, 80);
        server_->script("GET", kListPath, c.list);
        server_->script("GET", kItemPath, c.item);
        ChildProcess cli = startCheck();
        if (c.signal != 0) {
            if (c.requestsBeforeStop > 0)
                ASSERT_TRUE(server_->waitForRequests(c.requestsBeforeStop, 30s)) << output();
            // The check's folder exists at this point of the check.
            if (c.requestsBeforeStop > 0)
                EXPECT_FALSE(leftInTmp().empty());
            ::kill(cli.pid(), c.signal);
        }
        // Every wait of the check is far longer than this.
        const auto status = cli.wait(20s);
        // An empty status means engine-cli was still running after 20 s.
        ASSERT_TRUE(status) << "engine-cli did not end\n" << output();
        // A stopped run must end by that very signal, not by exiting after catching it. A run
        // without a signal must exit with 0.
        if (c.signal != 0)
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status << "\n" << output();
        else
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output();
        // This holds for every case, the unstopped one too: the check's folder must be gone.
        EXPECT_EQ(leftInTmp(), std::vector<std::string>{}) << output();
    }
}
