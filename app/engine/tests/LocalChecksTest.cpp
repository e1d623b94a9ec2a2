// The admin, agent and system checks against the real user database and a
// fake agent installation.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "checks/SystemInfo.h"
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using curalis::testing::TempDir;
using curalis::testing::writeFile;

namespace {

// Holds only when the optional has text made entirely of ASCII digits. An empty optional or an
// empty string fails, so the tests use it to check that a duration was reported as a plain count
// of milliseconds.
bool isDecimal(const std::optional<std::string>& text) {
    return text && std::regex_match(*text, std::regex("[0-9]+"));
}

// Builds a minimal XML property list whose single key, CFBundleShortVersionString, carries
// `version`. The system check reads each host application's version from a file of this shape.
std::string infoPlist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
}

// Lays out an agent installation below `root`: the support folder with the
// four applications' Info.plist files (versions 1.0.<i>) and the two tools.
void installAgent(const fs::path& root) {
    // Every path comes from AgentInstallation, so the layout follows whatever it derives from
    // `root`. Nothing here spells out the folder names itself.
    const AgentInstallation installation(root);
    int i = 0;
    // `i` counts up in the order of hostApplications, so the first application gets 1.0.0 and the
    // fourth 1.0.3. SystemSummaryOfACompleteInstallation expects exactly that order in the summary
    // text.
    for (const char* application : AgentInstallation::hostApplications) {
        fs::create_directories(installation.infoPlistOf(application).parent_path());
        writeFile(installation.infoPlistOf(application), infoPlist("1.0." + std::to_string(i++)));
    }
    for (const auto& tool : installation.toolPaths()) {
        fs::create_directories(tool.parent_path());
        writeFile(tool, "#!/bin/true\n");
        // Mode 04755 includes the set-user-ID bit. That is why the summary's Permission lines for
        // these tools begin with -rwsr-xr-x.
        chmod(tool.c_str(), 04755);
    }
}

// Gives the manager factories whose AgentInfo and SystemInfo look below `root` instead of the
// default install root. The default browser locator returns a fixed desktop-file URL, so the
// system check has a browser unless a case passes another locator.
ModuleCollaborators installedAt(const fs::path& root, SystemInfo::BrowserLocator browser = [] {
    return std::optional<std::string>("file:///usr/share/applications/test-browser.desktop");
}) {
    ModuleCollaborators collaborators;
    // Each lambda copies `root` (and `browser`), so every call builds a fresh checker on the same
    // root. Nothing refers back to the caller's variables once this function returns.
    collaborators.agentInfo = [root] { return std::make_unique<AgentInfo>(AgentInstallation(root)); };
    collaborators.systemInfo = [root, browser] {
        return std::make_unique<SystemInfo>(AgentInstallation(root), browser);
    };
    return collaborators;
}

// Runs engine-cli with `arguments`, optionally under another uid via setpriv;
// returns its standard output.
std::string runCli(const std::vector<std::string>& prefix, const std::vector<std::string>& arguments,
                   const TempDir& dir, const std::map<std::string, std::string>& env = {}) {
    // The CLI path comes from CURALIS_ENGINE_CLI. When it is unset, the test records a failure but
    // still runs the bare name engine-cli, so the output checks that follow report their own
    // results instead of crashing.
    const char* cli = std::getenv("CURALIS_ENGINE_CLI");
    EXPECT_NE(cli, nullptr);
    // The prefix goes first, so a wrapper such as setpriv execs the CLI with the uid and groups it
    // has set.
    std::vector<std::string> argv = prefix;
    argv.push_back(cli ? cli : "engine-cli");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    curalis::testing::ChildProcess::Options options;
    // Output goes to files inside `dir`. This is why AdminCheckAsOtherUsers makes `dir` writable
    // by everyone before running the CLI as uid 4242 or 1.
    options.stdoutFile = dir / "out.txt";
    options.stderrFile = dir / "err.txt";
    options.env = env;
    curalis::testing::ChildProcess child(argv, options);
    // A CLI still running after 30 s fails the test. The read that follows returns whatever was
    // written, or an empty string if the file is absent.
    EXPECT_TRUE(child.wait(std::chrono::seconds(30)));
    return curalis::testing::readFile(dir / "out.txt").value_or("");
}

// The screen-size provider is static state on SystemInfo, so a test that replaces it declares one
// of these first. Clearing it in the destructor also happens when an ASSERT leaves the test early,
// so later tests never see a leftover provider.
struct ScreenSizeReset {
    ~ScreenSizeReset() { SystemInfo::setMainScreenSizeProvider(nullptr); }
};

}  // namespace

class LocalChecks : public ::testing::Test {
protected:
    // Calls the shared-instance accessor before every test, so the shared data exists before any
    // check code runs.
    void SetUp() override { CuralisShareData::sharedInstance(); }
};

TEST_F(LocalChecks, AdminMembershipFromTheGroupDatabase) {
    // "daemon" (uid 1) has the group "daemon" only as its primary group: a
    // lookup of the group's member list alone would miss it.
    struct Case {
        const char* name;
        uid_t uid;
        std::vector<std::string> groups;
        bool passed;
        // The adminType expected afterwards. The loop sets -1 before each check, so an expected -1
        // means the check left the value untouched.
        std::int64_t adminType;
    };
    const std::vector<Case> cases = {
        {"root counts whatever the groups", 0, {"sudo"}, true, AdminInfo::AdminMember},
        {"member through the primary group", 1, {"nosuchgroup", "daemon"}, true, AdminInfo::AdminMember},
        {"not a member", 1, {"sudo"}, true, AdminInfo::NotAdminMember},
        {"no administrators' group exists", 1, {"nosuchgroup"}, false, -1},
        {"user without a database entry", 4242, {"sudo"}, false, -1},
    };
    for (const auto& c : cases) {
        // Each case gets its own AdminInfo built with that case's group list. The value -1 goes in
        // first, so a failed lookup can be seen to leave adminType unchanged.
        AdminInfo admin(c.groups);
        admin.setAdminType(-1);
        EXPECT_EQ(admin.checkAdminForUser(c.uid), c.passed) << c.name;
        EXPECT_EQ(admin.adminType(), c.adminType) << c.name;
        // "Passed" only means the lookup could be made: a non-member still passes, with
        // NotAdminMember. Only a missing administrators' group or a uid with no database entry
        // fails, giving "101".
        EXPECT_EQ(admin.getErrorCode(), c.passed ? "0" : "101") << c.name;
    }
}

TEST_F(LocalChecks, AdminCheckThroughTheManager) {
    // Only root counts as a member whatever the groups (first case above), so the AdminMember
    // expectation holds only when the test runs as root.
    if (getuid() != 0) GTEST_SKIP() << "needs root (CI runs as root)";
    // The shared AdminInfo may still carry groups set by an earlier test, so the default groups
    // are restored first.
    AdminInfo::sharedInstance().setAdministratorGroups(AdminInfo::defaultAdministratorGroups());
    ModuleManager manager;
    EXPECT_TRUE(manager.startAdminCheckModule());
    EXPECT_EQ(AdminInfo::sharedInstance().adminType(), AdminInfo::AdminMember);
    EXPECT_FALSE(manager.moduleErrorCode());
    EXPECT_TRUE(isDecimal(manager.moduleRunningTimeUnitOfMillisecond()));
}

TEST_F(LocalChecks, AdminCheckAsOtherUsers) {
    const std::string setpriv = curalis::testing::findProgram("setpriv");
    if (getuid() != 0 || setpriv.empty()) GTEST_SKIP() << "needs root and setpriv";
    TempDir dir;
    // The child writes out.txt and err.txt into this folder after dropping to another uid, so the
    // folder must be writable by any user.
    chmod(dir.path().c_str(), 0777);
    // Uid 4242 has no user database entry, as in the table's last case, so the check must fail
    // with 101 even though the default groups exist.
    const std::string out = runCli({setpriv, "--reuid", "4242", "--regid", "4242", "--clear-groups"},
                                   {"--check", "admin"}, dir);
    // The leading ^ requires the result to be the first text printed, followed by the code and a
    // whole-number duration.
    EXPECT_TRUE(std::regex_search(out, std::regex("^result=false code=101 ms=[0-9]+ "))) << out;

    // "daemon" is no administrator: the check still passes, with adminType 1.
    const std::string asDaemon = runCli({setpriv, "--reuid", "1", "--regid", "1", "--clear-groups"},
                                        {"--check", "admin", "--admin-groups", "sudo,admin,wheel"}, dir);
    EXPECT_TRUE(std::regex_search(asDaemon, std::regex("^result=true code=none ms=[0-9]+ adminType=1"))) << asDaemon;

    const std::string asRoot = runCli({}, {"--check", "admin"}, dir);
    // Root passes with the default groups and reports adminType=0, the member value.
    EXPECT_TRUE(std::regex_search(asRoot, std::regex("^result=true code=none ms=[0-9]+ adminType=0"))) << asRoot;
}

TEST_F(LocalChecks, InstallRootAndAdministratorsFromTheSettings) {
    TempDir dir;
    installAgent(dir / "agent");
    fs::create_directories(dir / "config/curalis");
    writeFile(dir / "config/curalis/settings.json",
              "{\"agentInstallRoot\": \"" + (dir / "agent").string() +
                  "\", \"administratorGroups\": [\"nosuchgroup\"]}");
    // The CLI finds settings.json under XDG_CONFIG_HOME/curalis. Here that file moves the agent
    // root to the populated tree and limits the administrators' groups to one that exists nowhere.
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
    // The agent check passes because installAgent filled the configured root. The admin check
    // fails with 101, matching the table case where no administrators' group exists.
    EXPECT_TRUE(std::regex_search(runCli({}, {"--check", "agent"}, dir, env), std::regex("^result=true ")));
    EXPECT_TRUE(std::regex_search(runCli({}, {"--check", "admin"}, dir, env), std::regex("^result=false code=101 ")));
    // Without the settings file the defaults hold: no agent below "/".
    const std::map<std::string, std::string> empty = {{"XDG_CONFIG_HOME", (dir / "none").string()}};
    // XDG_CONFIG_HOME points at a folder that was never created, so no settings file is found.
    EXPECT_TRUE(std::regex_search(runCli({}, {"--check", "agent"}, dir, empty), std::regex("^result=false code=301 ")));
}

TEST_F(LocalChecks, AgentInstallationStates) {
    TempDir dir;
    const fs::path missing = dir / "missing", empty = dir / "empty", complete = dir / "complete";
    // `empty` gets only the support folder, which shows that the folder alone does not count as
    // installed; `missing` gets nothing at all.
    fs::create_directories(AgentInstallation(empty).supportFolder());
    installAgent(complete);

    const std::vector<std::tuple<const char*, fs::path, bool>> cases = {
        {"no support folder", missing, false}, {"empty support folder", empty, false}, {"installed", complete, true}};
    for (const auto& [name, root, installed] : cases) {
        ModuleManager manager(installedAt(root));
        EXPECT_EQ(manager.startAgentCheckModule(), installed) << name;
        // Both incomplete states give the same code, 301. A successful check leaves no code, and a
        // duration is reported in every state.
        EXPECT_EQ(manager.moduleErrorCode(), installed ? std::nullopt : std::optional<std::string>("301")) << name;
        EXPECT_TRUE(isDecimal(manager.moduleRunningTimeUnitOfMillisecond())) << name;
    }
}

TEST_F(LocalChecks, ServiceListing) {
    TempDir dir;
    // Stands in for systemctl: answers each scope with one agent unit and
    // one unrelated unit, naming the scope it was asked for.
    writeFile(dir / "lister", "#!/bin/sh\necho \"com.talmoro.agent.service loaded active running $1\"\n"
                              "echo \"ssh.service loaded active running $1\"\n");
    writeFile(dir / "hanging", "#!/bin/sh\nexec sleep 30\n");
    chmod((dir / "lister").c_str(), 0755);
    chmod((dir / "hanging").c_str(), 0755);

    struct Case {
        const char* name;
        fs::path program;
        std::string units;
        std::chrono::milliseconds limit;
    };
    // A program that answers gets a limit it never meets, even on a busy
    // machine; only the hanging one is cut off.
    const auto ample = std::chrono::milliseconds(60000);
    // Without systemd (the test environment) systemctl answers nothing useful.
    const std::vector<Case> cases = {
        {"agent units of both scopes", dir / "lister",
         "com.talmoro.agent.service loaded active running --system\n"
         "com.talmoro.agent.service loaded active running --user\n",
         ample},
        {"no service manager running", "/usr/bin/systemctl", "", ample},
        {"no such program", dir / "absent", "", ample},
        {"a listing that hangs is cut off", dir / "hanging", "", std::chrono::milliseconds(500)},
    };
    for (const auto& c : cases) {
        // The third and fourth arguments choose the program that lists services and how long it
        // may run.
        AgentInfo agent(AgentInstallation(dir / "root"), c.program, c.limit);
        // The result is each kept line followed by a newline. A missing program, a listing with
        // nothing useful, and one cut off at its limit all give an empty string.
        EXPECT_EQ(agent.checkRunningApp(), c.units) << c.name;
    }
    // The hanging listing was ended at the limit and reaped, not left to
    // run its 30 s (whether or not it had started its sleep by then).
    EXPECT_EQ(curalis::testing::childProcessCount(), 0) << "the listing still runs";
}

TEST_F(LocalChecks, SystemSummaryOfACompleteInstallation) {
    ScreenSizeReset reset;
    // The sizes are fractional on purpose: 1366.7 becomes 1366 in the summary, not 1367, so the
    // fraction is dropped rather than rounded.
    SystemInfo::setMainScreenSizeProvider([] { return SystemInfo::ScreenSize{1366.7, 768.2}; });
    TempDir dir;
    installAgent(dir.path());
    ModuleManager manager(installedAt(dir.path()));
    // Everything after this reads state that only a successful check produces, so a failure here
    // stops the test.
    ASSERT_TRUE(manager.startSystemCheckModule());
    EXPECT_FALSE(manager.moduleErrorCode());
    EXPECT_TRUE(isDecimal(manager.moduleRunningTimeUnitOfMillisecond()));

    // A second, directly built SystemInfo is used because the manager's result does not expose the
    // summary text.
    SystemInfo info(AgentInstallation(dir.path()), [] { return std::optional<std::string>("file:///b.desktop"); });
    ASSERT_TRUE(info.checkSystemInfo());
    const std::string text = info.getInfo();
    // With a start position of 0, rfind can only match at the very beginning, so this asserts that
    // the summary starts with exactly this text. The browser URL runs into screenResolution with
    // no newline between them, and the versions appear in the 1.0.<i> order written by
    // installAgent.
    EXPECT_EQ(text.rfind("\ndefaultBrowser:file:///b.desktopscreenResolution:1366 * 768\nhostVersion:\n"
                         "FVPermissionAgent.app_ver : 1.0.0\nFVmacWXHost.app_ver : 1.0.1\n"
                         "FVmacXHost.app_ver : 1.0.2\nPdEngMgr.app_ver : 1.0.3\nPermission:\n-rwsr-xr-x 1 ",
                         0),
              0u)
        << text;
    // The tool's listing line must appear after its path, again with the set-user-ID bit shown.
    EXPECT_NE(text.find("ZKAutoUpdate.app/Contents/Resources/CommandTool\n-rwsr-xr-x 1 "), std::string::npos) << text;
}

TEST_F(LocalChecks, SystemSummaryFailures) {
    ScreenSizeReset reset;
    TempDir dir;
    installAgent(dir / "complete");
    const fs::path firstMissing = dir / "first-missing";
    installAgent(firstMissing);
    // Only the first application's file is removed, so the cases can contrast a failure at the
    // first host application with failures at a later one.
    fs::remove(AgentInstallation(firstMissing).infoPlistOf(AgentInstallation::hostApplications[0]));
    const fs::path notAList = dir / "not-a-list";
    installAgent(notAList);
    writeFile(AgentInstallation(notAList).infoPlistOf("FVmacXHost.app"), "garbage");
    // A folder or a named pipe in place of the first Info.plist cannot be
    // read either; a list nested 100000 deep is no readable list.
    const fs::path firstFolder = dir / "first-folder";
    installAgent(firstFolder);
    const fs::path firstInfo = AgentInstallation(firstFolder).infoPlistOf(AgentInstallation::hostApplications[0]);
    fs::remove(firstInfo);
    fs::create_directory(firstInfo);
    const fs::path firstPipe = dir / "first-pipe";
    installAgent(firstPipe);
    const fs::path pipe = AgentInstallation(firstPipe).infoPlistOf(AgentInstallation::hostApplications[0]);
    fs::remove(pipe);
    // The case loop runs inside returnsWithoutPipeWriter on this pipe, so the check must return
    // even though nothing ever opens the pipe for writing.
    curalis::testing::makeFifo(pipe);
    const fs::path deep = dir / "deep";
    installAgent(deep);
    writeFile(AgentInstallation(deep).infoPlistOf("FVmacXHost.app"), curalis::testing::binaryPlistChain(100'000));

    const SystemInfo::BrowserLocator browser = [] { return std::optional<std::string>("file:///b.desktop"); };
    const SystemInfo::BrowserLocator noBrowser = [] { return std::optional<std::string>(); };

    struct Case {
        const char* name;
        fs::path root;
        SystemInfo::BrowserLocator browser;
        std::optional<SystemInfo::ScreenSize> screen;
        std::optional<std::string> code;
        std::vector<std::string> infoHas;
    };
    // An unreadable first Info.plist (missing, a folder or a pipe) fails with 903 and leaves
    // hostVersion empty. A bad later one only marks that application "not found" while the check
    // passes. With no browser, the check fails with 907 and every later field reads (null). A
    // negative size gives 906, and no size at all passes as 0 * 0.
    const std::vector<Case> cases = {
        {"first Info.plist missing", firstMissing, browser, SystemInfo::ScreenSize{800, 600}, "903",
         {"screenResolution:(null)\nhostVersion:\n"}},
        {"Info.plist not a list", notAList, browser, SystemInfo::ScreenSize{800, 600}, std::nullopt,
         {"\nFVmacXHost.app not found\n", "screenResolution:800 * 600"}},
        {"first Info.plist a folder", firstFolder, browser, SystemInfo::ScreenSize{800, 600}, "903", {"hostVersion:\n"}},
        {"first Info.plist a named pipe", firstPipe, browser, SystemInfo::ScreenSize{800, 600}, "903", {"hostVersion:\n"}},
        {"Info.plist nested too deep", deep, browser, SystemInfo::ScreenSize{800, 600}, std::nullopt,
         {"\nFVmacXHost.app not found\n"}},
        {"no browser", dir / "complete", noBrowser, SystemInfo::ScreenSize{800, 600}, "907",
         {"defaultBrowser:(null)screenResolution:(null)\nhostVersion:(null)\nPermission:(null)"}},
        {"negative screen size", dir / "complete", browser, SystemInfo::ScreenSize{-1, 600}, "906",
         {"screenResolution:(null)"}},
        {"no screen", dir / "complete", browser, std::nullopt, std::nullopt, {"screenResolution:0 * 0"}},
    };
    for (const auto& c : cases) {
        // The optional is copied into the lambda, so the stored provider holds its own value
        // rather than a reference into the loop.
        const auto screen = c.screen;
        // This replaces the static provider for each case; the reset guard clears it once the test
        // ends.
        SystemInfo::setMainScreenSizeProvider([screen] { return screen; });
        ASSERT_TRUE(curalis::testing::returnsWithoutPipeWriter(pipe, [&] {
            ModuleManager manager(installedAt(c.root, c.browser));
            // The check passes exactly when the case expects no error code.
            EXPECT_EQ(manager.startSystemCheckModule(), !c.code) << c.name;
            EXPECT_EQ(manager.moduleErrorCode(), c.code) << c.name;
            EXPECT_TRUE(isDecimal(manager.moduleRunningTimeUnitOfMillisecond())) << c.name;

            // The direct check is run again only to read its text. Its result is not examined
            // because the manager's result was already checked.
            SystemInfo info(AgentInstallation(c.root), c.browser);
            info.checkSystemInfo();
            for (const auto& part : c.infoHas)
                EXPECT_NE(info.getInfo().find(part), std::string::npos) << c.name << info.getInfo();
        })) << c.name;
    }
}

TEST_F(LocalChecks, ScreenSizeKeepsTheLastGoodValue) {
    ScreenSizeReset reset;
    SystemInfo info(AgentInstallation("/nonexistent"), [] { return std::optional<std::string>("x"); });
    SystemInfo::setMainScreenSizeProvider([] { return SystemInfo::ScreenSize{1024, 768}; });
    EXPECT_TRUE(info.checkScreenResolution());
    SystemInfo::setMainScreenSizeProvider([] { return SystemInfo::ScreenSize{1e12, -5}; });
    // 1e12 by -5 is rejected with 906. The info still holds the 1024 * 768 from the earlier good
    // call, so a failed read keeps the previous line.
    EXPECT_FALSE(info.checkScreenResolution());
    EXPECT_EQ(info.getErrorCode(), "906");
    EXPECT_NE(info.getInfo().find("screenResolution:1024 * 768\n"), std::string::npos);
}

TEST_F(LocalChecks, ListingLineLooksLikeLs) {
    TempDir dir;
    writeFile(dir / "tool", "12345");
    chmod((dir / "tool").c_str(), 0750);
    fs::create_symlink("tool", dir / "link");
    // The line must look like ls -l output. Mode 0750 shows as -rwxr-x---, followed by a link
    // count of 1, owner, group, and size 5 for "12345". Then comes a three-letter month, a day
    // padded to two places, a time, and the full path.
    EXPECT_TRUE(std::regex_match(SystemInfo::listingLine((dir / "tool").string()),
                                 std::regex("-rwxr-x--- 1 \\S+ \\S+ 5 \\w{3} [ 0-9]\\d \\d\\d:\\d\\d " +
                                            (dir / "tool").string())))
        << SystemInfo::listingLine((dir / "tool").string());
    // A symlink is described as itself, not followed: its mode reads lrwxrwxrwx and its target is
    // appended after " -> ".
    EXPECT_EQ(SystemInfo::listingLine((dir / "link").string()).substr(0, 10), "lrwxrwxrwx");
    EXPECT_NE(SystemInfo::listingLine((dir / "link").string()).find(" -> tool"), std::string::npos);
    // A path that does not exist gives an empty string rather than an error.
    EXPECT_EQ(SystemInfo::listingLine((dir / "absent").string()), "");
}
