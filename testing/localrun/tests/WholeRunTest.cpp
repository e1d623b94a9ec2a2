// The whole chain: every server on loopback (LocalServers), the real
// program under Xvfb, Start pressed and the tables read through the
// program's accessibility interface on a private bus, Save Log pressed and
// the package unpacked with Info-ZIP. One run direct, one through squid
// with NTLM, one with the gateway refusing every login.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "AccessibleClient.h"
#include "GatewayServer.h"
#include "LocalServers.h"
#include "ProxyPeers.h"
#include "WebServicesDouble.h"
#include "TestHarness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace th = curalis::testing;
using wholerun::Accessible;
using wholerun::AccessibleClient;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        // Calls from the program (to the bus launcher) are answered here.
        if (QCoreApplication::instance())
            AccessibleClient::processEvents(100);
        else
            std::this_thread::sleep_for(100ms);
    }
    return done();
}

// "KEY" = "text"; lines of a strings table.
std::map<std::string, std::string> stringsTable(const fs::path& file)
{
    std::map<std::string, std::string> table;
    std::ifstream in(file);
    const std::regex line("^\\s*\"([^\"]+)\"\\s*=\\s*\"(.*)\"\\s*;\\s*$");
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line))
            table[m[1]] = m[2];
    return table;
}

QCoreApplication& qtCore()
{
    static int argc = 1;
    static char name[] = "whole_run_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The window as the accessibility interface shows it after a run.
struct Window {
    std::vector<std::string> steps;                  // step list, one title per sector
    std::vector<std::vector<std::string>> log;       // log table rows, seven cells each
    std::vector<std::vector<std::string>> results;   // result table rows, three cells each
};

class WholeRun : public ::testing::Test {
protected:
    std::unique_ptr<th::TempDir> dir;
    std::string display;
    th::ChildProcess xvfb;
    th::ChildProcess bus;
    std::string busAddress;
    std::map<std::string, std::string> text;

    void SetUp() override
    {
        // First, while this process has one thread: a network of its own,
        // where the web services can stand on port 443.
        if (const std::string why = th::enterOwnNetwork(); !why.empty())
            GTEST_SKIP() << why;
        for (const char* tool : {"Xvfb", "dbus-daemon", "unzip", "squid"})
            if (th::findProgram(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        dir = std::make_unique<th::TempDir>("curalis-wholerun");
        text = stringsTable(th::bundleDir() / "Resources/en.lproj/CuralisLocalizable.strings");
        ASSERT_FALSE(text.empty());

        for (int n = 100 + ::getpid() % 400; n < 1000; ++n) {
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                display = ":" + std::to_string(n);
                break;
            }
        }
        ASSERT_FALSE(display.empty()) << "no free display number";
        xvfb = th::ChildProcess({th::findProgram("Xvfb"), display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                                {{}, *dir / "xvfb.out", *dir / "xvfb.err", {}});
        ASSERT_TRUE(waitUntil([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 20s));

        // The accessibility bus: a private bus daemon the program is told about.
        const fs::path socket = *dir / "a11y-bus";
        th::writeFile(*dir / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" + socket.string() + "</listen>"
                      "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                      "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
        bus = th::ChildProcess({th::findProgram("dbus-daemon"), "--config-file=" + (*dir / "bus.conf").string(), "--nofork", "--nopidfile"},
                               {{}, *dir / "bus.out", *dir / "bus.err", {}});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }, 20s)) << th::readFile(*dir / "bus.err").value_or("");
        busAddress = "unix:path=" + socket.string();
        qtCore();
    }

    std::string t(const std::string& key) const
    {
        auto it = text.find(key);
        return it == text.end() ? key : it->second;
    }

    th::ChildProcess startProgram(th::LocalServers& servers)
    {
        const fs::path home = *dir / "home";
        fs::create_directories(home);
        th::ChildProcess::Options o;
        o.env = servers.environment();
        o.env["DISPLAY"] = display;
        o.env["QT_QPA_PLATFORM"] = "xcb";
        o.env["QT_FATAL_WARNINGS"] = "";
        // The private bus is the program's session bus; the accessibility
        // bus launcher there (this test) names the same bus.
        o.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
        o.env["AT_SPI_BUS_ADDRESS"] = "";
        o.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        o.env["HOME"] = home.string();
        o.env["LANGUAGE"] = "en";
        o.env["LC_ALL"] = "C.UTF-8";
        o.stdoutFile = *dir / "program.out";
        o.stderrFile = *dir / "program.err";
        return th::ChildProcess({servers.program().string()}, o);
    }

    std::string programOutput() const
    {
        return th::readFile(*dir / "program.out").value_or("") + th::readFile(*dir / "program.err").value_or("");
    }

    // Presses Start, waits until the run has ended and reads the window.
    // Also returns the run's wall time.
    Window run(AccessibleClient& a11y, std::chrono::milliseconds& wall)
    {
        Window w;
        std::optional<Accessible> app;
        EXPECT_TRUE(waitUntil([&] { return (app = a11y.application()).has_value(); }, 60s))
            << "the program never showed its window on the accessibility bus\n" << programOutput();
        if (!app)
            return w;
        Accessible start, save, stepList, logTable, resultTable;
        auto find = [&] {
            for (const auto& node : a11y.tree(*app)) {
                if (node.role == "push button" && (node.name == t("CMD_BTN_TITLE_START") || node.name == t("CMD_BTN_TITLE_STOP")))
                    start = node.ref;
                else if (node.role == "push button" && node.name == t("CMD_BTN_TITLE_REPORT"))
                    save = node.ref;
                else if (node.role == "table") {
                    const int columns = a11y.columns(node.ref);
                    if (columns == 1) stepList = node.ref;
                    else if (columns == 7) logTable = node.ref;
                    else if (columns == 3) resultTable = node.ref;
                }
            }
            return start.valid() && save.valid() && stepList.valid() && logTable.valid() && resultTable.valid();
        };
        EXPECT_TRUE(waitUntil(find, 30s)) << "buttons or tables not found";
        if (!start.valid() || !logTable.valid())
            return w;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(a11y.press(start));
        // Over when the button reads Start again and the log has rows.
        const bool ended = waitUntil([&] { return a11y.rows(logTable) > 0 && a11y.name(start) == t("CMD_BTN_TITLE_START"); }, 120s);
        wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_TRUE(ended) << "the run did not end\n" << programOutput();
        for (int r = 0; r < a11y.rows(stepList); ++r)
            w.steps.push_back(a11y.cell(stepList, r, 0));
        for (int r = 0; r < a11y.rows(logTable); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < 7; ++c)
                row.push_back(a11y.cell(logTable, r, c));
            w.log.push_back(row);
        }
        for (int r = 0; r < a11y.rows(resultTable); ++r)
            w.results.push_back({a11y.cell(resultTable, r, 0), a11y.cell(resultTable, r, 1), a11y.cell(resultTable, r, 2)});
        saveButton = save;
        return w;
    }

    Accessible saveButton;

    // Starts the servers and the program, presses Start and reads the window.
    Window runAgainst(const th::LocalServers::Options& options, std::chrono::milliseconds& wall)
    {
        servers = std::make_unique<th::LocalServers>(options);
        a11y = std::make_unique<AccessibleClient>(busAddress);
        EXPECT_TRUE(a11y->connected());
        program = startProgram(*servers);
        return run(*a11y, wall);
    }
    // In this order, so the program ends before its servers.
    std::unique_ptr<th::LocalServers> servers;
    th::ChildProcess program;
    std::unique_ptr<AccessibleClient> a11y;

    // Checks the rows of a completed run: every sector but `failing` green
    // with "OK", `failing` (if any) red with `code`; durations on every row.
    void expectRun(const Window& w, int failing, const std::string& code, std::chrono::milliseconds wall)
    {
        static const char* categories[] = {"LOG_CATEGORY_USER", "LOG_CATEGORY_NETWORK", "LOG_CATEGORY_INSTALL",
                                           "LOG_CATEGORY_LOGIN", "LOG_CATEGORY_SESSION", "LOG_CATEGORY_RELAY",
                                           "LOG_CATEGORY_UPDATE", "LOG_CATEGORY_UPLOAD", "LOG_CATEGORY_SYSTEM"};
        ASSERT_EQ(w.steps.size(), 9u);
        for (int s = 0; s < 9; ++s) {
            const std::string green = t("STEP_TITLE_COMPLETED_STEP_0" + std::to_string(s));
            if (s == failing)
                EXPECT_EQ(w.steps[s], t("STEP_TITLE_STEP_0" + std::to_string(s))) << "step " << s;
            else
                EXPECT_EQ(w.steps[s], green) << "step " << s;
        }
        // A group row and one item row per sector, in order.
        ASSERT_EQ(w.log.size(), 18u);
        const std::regex duration("^[0-9]+ms$");
        long sum = 0;
        for (int s = 0; s < 9; ++s) {
            const auto& group = w.log[2 * s];
            const auto& item = w.log[2 * s + 1];
            EXPECT_EQ(group[0], t(categories[s]));
            EXPECT_EQ(item[0], t(categories[s]));
            EXPECT_TRUE(std::regex_match(item[4], duration)) << categories[s] << " duration '" << item[4] << "'";
            sum += std::atol(item[4].c_str());
            EXPECT_EQ(item[5], s == failing ? "Error(" + code + ")" : "OK") << categories[s];
        }
        if (failing < 0) {
            ASSERT_EQ(w.results.size(), 1u);
            EXPECT_EQ(w.results[0][0], "OK");
            EXPECT_EQ(w.results[0][2], t("REPORT_MSG_SUCCESS"));
        } else {
            ASSERT_EQ(w.results.size(), 2u);
            EXPECT_EQ(w.results[0][0], "Error");
            EXPECT_EQ(w.results[0][1], t(categories[failing]));
            EXPECT_EQ(w.results[1][2], t("ERROR_CODE_" + code));
        }
        std::printf("[ whole run ] wall time %lld ms from Start to the end; the checks' own durations add up to %ld ms\n",
                    static_cast<long long>(wall.count()), sum);
    }

    // The Gateway sector's result is its join's: its login is seen at the
    // gateway double, accepted.
    void expectGatewayLogin(th::LocalServers& servers)
    {
        const auto logins = servers.gateway().Logins();
        ASSERT_FALSE(logins.empty());
        for (const auto& login : logins)
            EXPECT_TRUE(login.accepted);
    }

    // Save Log, then the package in the program's log folder holds this run's log.
    void expectLogPackage(AccessibleClient& a11y, th::LocalServers& servers)
    {
        ASSERT_TRUE(saveButton.valid());
        ASSERT_TRUE(a11y.press(saveButton));
        fs::path package;
        ASSERT_TRUE(waitUntil([&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(servers.folder() / "tmp", ec); it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->path().filename() == "log_package.zip")
                    package = it->path();
            return !package.empty();
        }, 30s)) << programOutput();
        // Written beside its name and renamed into place: complete whenever
        // it is there. The save first asks the logger for its own package,
        // which takes the name, and removes that before its own is renamed
        // in: a read in between finds no file (unzip exits 9 and, with -p,
        // says nothing), and is made again. A package that is not a zip
        // gives 9 as well, every time, and fails at the end of the wait.
        std::optional<int> status;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            th::ChildProcess::Options o;
            o.stdoutFile = *dir / "package.txt";
            o.stderrFile = *dir / "unzip.err";
            th::ChildProcess unzip({th::findProgram("unzip"), "-p", package.string(), "*.log"}, o);
            status = unzip.wait(30s);
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 9 || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "unzip's status " << (status ? *status : -1) << ": " << th::readFile(*dir / "unzip.err").value_or("");
        const std::string logs = th::readFile(*dir / "package.txt").value_or("");
        EXPECT_NE(logs.find("Curalis Start Diagnosis"), std::string::npos);
        EXPECT_NE(logs.find("module name : System"), std::string::npos);
    }
};

TEST_F(WholeRun, EverySectorGreenAgainstLocalServers)
{
    std::chrono::milliseconds wall{0};
    const Window w = runAgainst({th::bundleDir(), th::LocalServers::Proxy::None, false}, wall);
    expectRun(w, -1, "", wall);
    expectGatewayLogin(*servers);
    expectLogPackage(*a11y, *servers);
    EXPECT_EQ(servers->webServices().images().size(), 1u);
}

}  // namespace

namespace {

TEST_F(WholeRun, EverySectorGreenThroughSquidWithNtlm)
{
    std::chrono::milliseconds wall{0};
    const Window w = runAgainst({th::bundleDir(), th::LocalServers::Proxy::Ntlm, false}, wall);
    expectRun(w, -1, "", wall);
    expectGatewayLogin(*servers);
    // The checks went through squid as the proxy user: the proxy check's
    // tunnel to the web site and the web services themselves.
    ASSERT_NE(servers->squid(), nullptr);
    EXPECT_FALSE(servers->squid()->accessLogLines({"CONNECT 127.0.0.1:443", "TCP_TUNNEL", th::LocalServers::kProxyUser}).empty())
        << servers->squid()->accessLog();
    EXPECT_EQ(servers->webServices().images().size(), 1u);
}

TEST_F(WholeRun, RefusedGatewayLoginsTurnOnlyTheGatewayRed)
{
    std::chrono::milliseconds wall{0};
    const Window w = runAgainst({th::bundleDir(), th::LocalServers::Proxy::None, true}, wall);
    expectRun(w, 5, "602", wall);
}

}  // namespace
