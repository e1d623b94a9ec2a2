// The Update sector's check against a scripted update service on the
// default ports 443 and 80, which the check always uses for a plain host
// name: each test runs in a network namespace of its own (root, as in CI).
// Archives are made here with Info-ZIP zip. Besides the code of every step,
// the tests show that names from the server never reach outside the run's
// private folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProcessRunner.h"
#include "TestHarness.h"
#include "WebQueryTestSupport.h"
#include "manager/ModuleManager.h"
#include "web/UpdateCheckModule.h"

namespace fs = std::filesystem;
using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

const char* kListPath = "/update/agent_mac/Update.zip";
const char* kItemPath = "/update/agent_mac/item.zip";

struct Entry {
    std::string name;
    std::string content;
    std::string linkTarget;  // set: the entry is a symbolic link
};

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string refused = enterOwnNetwork();
        if (!refused.empty())
            GTEST_SKIP() << refused;
        if (findProgram("zip").empty())
            GTEST_SKIP() << "Info-ZIP zip is not installed";
        webtest::useFixtureCa();
        log_ = std::make_unique<webtest::LogLines>();
        https_ = std::make_unique<HttpFixture>(HttpFixture::Scheme::Https, 443);
        http_ = std::make_unique<HttpFixture>(HttpFixture::Scheme::Http, 80);
        fs::create_directories(base_, ec_);
        writeFile(outer_ / "x", "keep me");
    }

    // A zip archive of the entries, made by zip in a folder of its own;
    // stored unless `level` names a compression level ("-9").
    std::string archive(const std::vector<Entry>& entries, const std::string& level = "-0")
    {
        const fs::path dir = work_ / ("src" + std::to_string(++archives_)) / "in";
        fs::create_directories(dir);
        std::vector<std::string> argv{"zip", "-q", "-X", "-y", level, "../out.zip"};
        for (const auto& e : entries) {
            fs::create_directories((dir / e.name).parent_path());
            if (e.linkTarget.empty())
                writeFile(dir / e.name, e.content);
            else
                fs::create_symlink(e.linkTarget, dir / e.name);
            argv.push_back(e.name);
        }
        curalis::platform::ProcessRunner::Options options;
        options.workingDirectory = dir;
        const auto made = curalis::platform::ProcessRunner::run(argv, 20s, options);
        EXPECT_TRUE(made.succeeded()) << made.err;
        return readFile(dir.parent_path() / "out.zip").value_or("");
    }

    // The update list naming one item.
    static std::string list(const std::string& size, const std::string& realName = "bin/agent.dat",
                            const std::string& files = "[Files]\nFILE0=Item0\n")
    {
        return files + "[Item0]\nDownFileName=item.zip\nDownFileSize=" + size + "\nRealFileName=" + realName + "\n";
    }

    void serve(HttpFixture& server, const ScriptedAnswer& listAnswer, const std::string& item)
    {
        server.script("GET", kListPath, listAnswer);
        server.script("GET", kItemPath, ScriptedAnswer{.body = item, .contentType = "application/zip"});
    }
    void serve(HttpFixture& server, const std::string& listArchive, const std::string& item)
    {
        serve(server, ScriptedAnswer{.body = listArchive, .contentType = "application/zip"}, item);
    }

    // A manager whose update runs make their private folders in base_.
    std::unique_ptr<ModuleManager> manager()
    {
        ModuleCollaborators collaborators;
        collaborators.updateCheck = [dir = base_] { return std::make_unique<UpdateServerCheck>(dir); };
        return std::make_unique<ModuleManager>(collaborators);
    }

    // What the run left behind: nothing in base_, only the sentinel beside it.
    void expectNothingLeftOrTouched()
    {
        EXPECT_TRUE(fs::is_empty(base_)) << "a run left files behind";
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(outer_))
            beside.push_back(e.path().filename());
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"base", "x"}));
        EXPECT_EQ(readFile(outer_ / "x"), "keep me");
    }

    // One run on port 443 fails with `code`, says so in the log and leaves nothing.
    void expectFailureOn443(const std::string& code)
    {
        auto m = manager();
        EXPECT_FALSE(m->startUpdateCheckModule("127.0.0.1", "443"));
        EXPECT_EQ(m->moduleErrorCode(), code);
        EXPECT_EQ(log_->take(), std::vector<std::string>{"I|" + code + "|[ModuleManager] UpdateCheckModule dis connect"});
        expectNothingLeftOrTouched();
    }

    std::unique_ptr<webtest::LogLines> log_;
    std::unique_ptr<HttpFixture> https_;
    std::unique_ptr<HttpFixture> http_;
    TempDir work_{"curalis-update"};
    const fs::path outer_ = work_.path() / "outer";
    const fs::path base_ = outer_ / "base";
    std::error_code ec_;
    int archives_ = 0;
};

}  // namespace

TEST_F(UpdateCheck, FullPassOnEveryPortReachesTheDefaultPort)
{
    // An item folder with a link inside it, as application folders have.
    const std::string item = archive({{"bin/agent.dat", "agent"}, {"readme.txt", "r"}, {"bin/current", "", "agent.dat"}});
    const std::string listArchive = archive({{"update.ini", list(std::to_string(item.size()))}});
    serve(*https_, listArchive, item);
    serve(*http_, listArchive, item);
    const struct {
        const char* port;
        HttpFixture* server;
    } cases[] = {{"443", https_.get()}, {"8443", https_.get()}, {"80", http_.get()}, {"8080", http_.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const size_t before = c.server->requests().size();
        auto m = manager();
        m->setModuleErrorCode("earlier");
        EXPECT_TRUE(m->startUpdateCheckModule("127.0.0.1", c.port));
        EXPECT_EQ(m->moduleErrorCode(), "earlier");
        EXPECT_EQ(log_->take(), std::vector<std::string>{"I|0|[ModuleManager] UpdateCheckModule connect"});
        const auto requests = c.server->requests();
        ASSERT_EQ(requests.size() - before, 2u);
        EXPECT_EQ(requests[before].target, kListPath);
        EXPECT_EQ(requests[before + 1].target, kItemPath);
        for (size_t r = before; r < requests.size(); ++r) {
            // Plain GETs: no body type declared, none asked for.
            EXPECT_EQ(requests[r].headerCount("Content-Type"), 0u) << requests[r].target;
            EXPECT_EQ(requests[r].headerCount("Accept"), 0u) << requests[r].target;
        }
        expectNothingLeftOrTouched();
    }
}

TEST_F(UpdateCheck, EachBrokenStepGivesItsCode)
{
    const std::string item = archive({{"bin/agent.dat", "agent"}});
    const std::string size = std::to_string(item.size());
    const std::string good = archive({{"update.ini", list(size)}});
    const std::string noAgent = archive({{"other.dat", "x"}});
    const std::string evilName = archive({{"../evil", "e"}, {"bin/agent.dat", "agent"}});
    const std::string link = archive({{"bin/agent.dat", "", (outer_ / "linked").string()}});
    // An entry with an absolute name: zip drops a leading "/", so the name
    // is put in place in the archive's bytes (local and central header).
    const std::string absoluteTarget = (outer_ / "abs").string();
    const std::string placeholder(absoluteTarget.size(), 'a');
    std::string absolute = archive({{placeholder, "abs"}, {"bin/agent.dat", "agent"}});
    for (size_t at; (at = absolute.find(placeholder)) != std::string::npos;)
        absolute.replace(at, placeholder.size(), absoluteTarget);

    struct Case {
        const char* name;
        ScriptedAnswer listAnswer;
        std::string item;
        const char* code;
    };
    auto zipAnswer = [](std::string body) { return ScriptedAnswer{.body = std::move(body)}; };
    const Case cases[] = {
        {"list archive missing", ScriptedAnswer{.status = 404, .body = "no"}, item, "702"},
        {"list archive empty", zipAnswer(""), item, "702"},
        {"list archive no zip", zipAnswer("this is no zip archive"), item, "704"},
        {"list entry outside", zipAnswer(archive({{"../evil", "e"}, {"update.ini", list(size)}})), item, "704"},
        {"no update.ini", zipAnswer(archive({{"readme.txt", "r"}})), item, "705"},
        {"no FILE0", zipAnswer(archive({{"update.ini", list(size, "bin/agent.dat", "[Files]\n")}})), item, "706"},
        {"item missing on server", zipAnswer(good), "", "706"},
        {"size differs", zipAnswer(archive({{"update.ini", list(std::to_string(item.size() + 1))}})), item, "708"},
        {"item lacks the file", zipAnswer(archive({{"update.ini", list(std::to_string(noAgent.size()))}})), noAgent,
         "709"},
        {"item entry ../evil", zipAnswer(archive({{"update.ini", list(std::to_string(evilName.size()))}})), evilName,
         "709"},
        {"item entry absolute", zipAnswer(archive({{"update.ini", list(std::to_string(absolute.size()))}})), absolute,
         "709"},
        {"item entry a link", zipAnswer(archive({{"update.ini", list(std::to_string(link.size()))}})), link, "709"},
        {"real name ../../x", zipAnswer(archive({{"update.ini", list(size, "../../x")}})), item, "709"},
        {"real name absolute", zipAnswer(archive({{"update.ini", list(size, (outer_ / "x").string())}})), item, "709"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(*https_, c.listAnswer, c.item);
        if (c.item.empty())
            https_->script("GET", kItemPath, ScriptedAnswer{.status = 404});
        expectFailureOn443(c.code);
        for (const char* name : {"evil", "abs", "linked"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(outer_ / name))) << name;
        EXPECT_FALSE(fs::exists(work_.path() / "evil"));
    }
}

TEST_F(UpdateCheck, UnknownPortTextRunsNothing)
{
    for (const char* port : {" 443", "4443", "443 ", ""}) {
        SCOPED_TRACE(port);
        auto m = manager();
        EXPECT_FALSE(m->startUpdateCheckModule("127.0.0.1", port));
        EXPECT_EQ(m->moduleErrorCode(), "999");
        EXPECT_EQ(log_->take(), std::vector<std::string>{"I|999|[ModuleManager] UpdateCheckModule dis connect"});
    }
    EXPECT_TRUE(https_->requests().empty());
    EXPECT_TRUE(http_->requests().empty());
}

// A file size limit makes the saves come out short: a short write is a
// failed save, and no partial archive stays.
TEST_F(UpdateCheck, ShortWritesFailTheSave)
{
    std::string noise(64 * 1024, '\0');
    unsigned seed = 7;
    for (auto& c : noise)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    const std::string bigItem = archive({{"bin/agent.dat", noise}});
    const std::string smallItem = archive({{"bin/agent.dat", "agent"}});
    const std::string bigList = archive({{"update.ini", list(std::to_string(smallItem.size()))}, {"pad.bin", noise}});
    const std::string smallList = archive({{"update.ini", list(std::to_string(bigItem.size()))}});
    ASSERT_LT(smallList.size(), 16u * 1024);
    ASSERT_LT(smallItem.size(), 16u * 1024);

    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const struct {
        const std::string& list;
        const std::string& item;
        const char* code;
    } cases[] = {{bigList, smallItem, "703"}, {smallList, bigItem, "707"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        serve(*https_, c.list, c.item);
        expectFailureOn443(c.code);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
}

// The download's own limit is 5 s without a byte; a list that keeps coming
// slowly outlasts the check's 10 s wait, and its download is given up with it.
TEST_F(UpdateCheck, NoListWithinTenSecondsIsATimeOut)
{
    const std::string item = archive({{"bin/agent.dat", "agent"}});
    ScriptedAnswer slow{.body = std::string(30, 'z')};
    slow.drip = 2s;
    serve(*https_, slow, item);
    auto m = manager();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m->startUpdateCheckModule("127.0.0.1", "443"));
    // It waited (a lower bound that load cannot break); 701 shows it did
    // not wait for the list, which would take a minute.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9500ms);
    EXPECT_EQ(m->moduleErrorCode(), "701");
    EXPECT_EQ(log_->take(), std::vector<std::string>{"I|0|[ModuleManager] UpdateCheckModule dis connect (time out)"});
    expectNothingLeftOrTouched();
    EXPECT_TRUE(https_->waitForConnectionsClosed(10s)) << "the abandoned download goes on";
}

// The item may take the download's 5 s without a byte plus its announced
// size at 1 MiB a second (17 s here): an item of 12 MiB that comes after 2 s
// and then at 3 MiB a second (6 s in all; the archive behind bytes of
// filler, which the zip reader skips) passes.
TEST_F(UpdateCheck, AnItemAtAPlainLinesSpeedPasses)
{
    const std::string tail = archive({{"bin/agent.dat", "agent"}});
    const std::uint64_t filler = 12 << 20;
    https_->script("GET", kListPath,
                   {.body = archive({{"update.ini", list(std::to_string(filler + tail.size()))}})});
    https_->script("GET", kItemPath,
                   {.body = tail, .delay = 2s, .leadingFillerBytes = filler, .bytesPerSecond = 3 << 20});
    auto m = manager();
    m->setModuleErrorCode("earlier");
    EXPECT_TRUE(m->startUpdateCheckModule("127.0.0.1", "443"));
    EXPECT_EQ(m->moduleErrorCode(), "earlier");
    EXPECT_EQ(log_->take(), std::vector<std::string>{"I|0|[ModuleManager] UpdateCheckModule connect"});
    expectNothingLeftOrTouched();
}

// A hostile update service: each answer ends at its limit (the list archive's
// fixed size, the item's announced size, the download's 5 s without a byte
// and its whole limit) and a zip bomb is refused before it is unpacked.
TEST_F(UpdateCheck, HostileAnswersEndAtTheirLimits)
{
    const std::string item = archive({{"bin/agent.dat", "agent"}});
    const std::string bomb = archive({{"bin/agent.dat", "agent"}, {"fill.bin", std::string(8 << 20, '\0')}}, "-9");
    const auto announcing = [&](std::int64_t size) {
        return ScriptedAnswer{.body = archive({{"update.ini", list(std::to_string(size))}})};
    };
    const ScriptedAnswer endless{.streamedBodyBytes = webtest::kEndlessBody};
    // A good list followed by a comment line past the list's limit.
    const std::string comments = ";" + std::string(UpdateCheckModule::kLargestListFile, 'x') + "\n";
    struct Case {
        const char* name;
        ScriptedAnswer listAnswer;
        ScriptedAnswer itemAnswer;
        const char* code;
        std::uint64_t largestSent;  // of the streamed body
        bool itemAsked;
    };
    const Case cases[] = {
        {"list archive longer than its limit", {.body = std::string(UpdateCheckModule::kLargestList + 1, 'z')},
         {.body = item}, "702", 0, false},
        {"list too long to read", {.body = archive({{"update.ini", list(std::to_string(item.size())) + comments}})},
         {.body = item}, "706", 0, false},
        {"item longer than announced", announcing(static_cast<std::int64_t>(item.size())), endless, "708", item.size(),
         true},
        {"item trickles in", announcing(12), {.body = std::string(12, 'i'), .drip = 1s}, "706", 0, true},
        // Announced at 100 MiB, so only the 5 s without a byte can end it soon.
        {"item goes silent", announcing(100 << 20),
         {.body = std::string(1000, 'i'), .stallAfterBytes = 10, .stall = 120s}, "706", 0, true},
        {"item too large to fetch", announcing(UpdateCheckModule::kLargestItem + 1), {.body = item}, "706", 0, false},
        {"item is a zip bomb", announcing(static_cast<std::int64_t>(bomb.size())), {.body = bomb}, "709", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        https_->script("GET", kListPath, c.listAnswer);
        https_->script("GET", kItemPath, c.itemAnswer);
        const size_t requestsBefore = https_->requests().size();
        const std::uint64_t sentBefore = https_->streamedBytesSent();
        const auto start = std::chrono::steady_clock::now();
        expectFailureOn443(c.code);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "it ended, though late";
        EXPECT_LE(https_->streamedBytesSent() - sentBefore, c.largestSent + webtest::kSocketBuffers);
        const auto requests = https_->requests();
        EXPECT_EQ(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore), requests.end(),
                              [](const auto& r) { return r.target == kItemPath; }),
                  c.itemAsked);
    }
}
