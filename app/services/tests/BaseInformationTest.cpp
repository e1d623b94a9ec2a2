// Machine facts from a fixture file tree, and the network facts inside a
// network namespace this test makes for itself (needs root, as in CI).
#include <gtest/gtest.h>

#include <sched.h>
#include <thread>
#include <unistd.h>

#include "BaseInformation.h"
#include "BaseNetworkInformation.h"
#include "TestHarness.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;
using curalis::platform::ProcessRunner;
using curalis::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// The parent folders are created first, so a fixture several levels below the temporary root can
// be written in one call.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    curalis::testing::writeFile(path, content);
}

}  // namespace

// Builds a fake root holding the DMI product name, cpuinfo, os-release and machine-info, then
// checks the facts read from them once initialize has run.
TEST(BaseInformation, FactsComeFromTheSystemFiles)
{
    TempDir root;
    writeFile(root / "sys/class/dmi/id/product_name", "Fixture Book 9\n");
    // There are two processor blocks with the same model name, and the expected brand is that
    // model name alone.
    writeFile(root / "proc/cpuinfo",
              "processor\t: 0\nvendor_id\t: Fixture\nmodel name\t: Fixture CPU @ 3.00GHz\n\n"
              "processor\t: 1\nmodel name\t: Fixture CPU @ 3.00GHz\n");
    writeFile(root / "etc/os-release",
              "PRETTY_NAME=\"Fixture Linux 12 (test)\"\nNAME=\"Fixture Linux\"\nVERSION_ID=\"12\"\n"
              "VERSION=\"12 (test)\"\nID=fixture\n");
    // The comment line is skipped, and the quoted value's backslash escapes are undone, as the
    // pcName expectation shows.
    writeFile(root / "etc/machine-info", "# comment\nPRETTY_HOSTNAME=\"Ana's \\\"desk\\\"\"\n");
    BaseInformation info(root.path());
    EXPECT_FALSE(info.deviceModel());  // absent until initialize
    info.initialize();
    EXPECT_EQ(info.deviceModel(), "Fixture Book 9");
    EXPECT_EQ(info.deviceCPUBrandName(), "Fixture CPU @ 3.00GHz");
    EXPECT_EQ(info.pcName(), "Ana's \"desk\"");
    // The macOS-named getters carry the os-release values here: VERSION_ID, then NAME joined to
    // VERSION_ID with a blank, then VERSION.
    EXPECT_EQ(info.macOSVersion(), "12");
    EXPECT_EQ(info.macOSFullVersion(), "Fixture Linux 12");
    EXPECT_EQ(info.macOSBuildVersion(), "12 (test)");
    // The buffer is zero-filled and one byte is held back, so the name stays terminated even if it
    // is cut at the buffer size.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(info.hostName(), std::string(host));
    // The build tree's bundle.
    EXPECT_EQ(info.appName(), "CuralisFVMac");
    EXPECT_EQ(info.appVersion(), "8.1.2");
    ASSERT_TRUE(info.appBuildVersion());
    // The full version joins the name, the version and "build" plus the build number, separated by
    // blanks.
    EXPECT_EQ(info.appFullVersion(), "CuralisFVMac 8.1.2 build " + *info.appBuildVersion());
}

// An empty root gives no device facts. pcName falls back to hostName, and the OS version falls
// back to the kernel's with a "Linux " prefix.
TEST(BaseInformation, MissingFilesLeaveFactsAbsentOrFallBack)
{
    TempDir root;
    BaseInformation info(root.path());
    info.initialize();
    EXPECT_FALSE(info.deviceModel());
    EXPECT_FALSE(info.deviceCPUBrandName());
    EXPECT_FALSE(info.terminalSystemVersion());
    EXPECT_EQ(info.pcName(), info.hostName());  // no machine-info: the host name
    // No os-release: the kernel's release and version.
    ASSERT_TRUE(info.macOSVersion());
    EXPECT_FALSE(info.macOSVersion()->empty());
    EXPECT_EQ(info.macOSFullVersion(), "Linux " + *info.macOSVersion());
    EXPECT_TRUE(info.macOSBuildVersion());
}

TEST(BaseNetworkInformation, NoAddressOrLoopbackGivesNoHardwareAddress)
{
    // getMacAddress gives nothing for no address, loopback, an empty string, or an address held by
    // no local interface; getLoaclIp rejects text that is not an address.
    EXPECT_FALSE(BaseNetworkInformation::getMacAddress(std::nullopt, true));
    EXPECT_FALSE(BaseNetworkInformation::getMacAddress(std::string("127.0.0.1"), true));
    EXPECT_FALSE(BaseNetworkInformation::getMacAddress(std::string(""), false));
    EXPECT_FALSE(BaseNetworkInformation::getMacAddress(std::string("203.0.113.77"), true));  // held by nobody
    EXPECT_FALSE(BaseNetworkInformation::getLoaclIp("not an address"));
}

namespace {

// Runs ip with the given arguments under a ten-second limit. A failure is recorded with its stderr
// and also returned, so callers can ASSERT on it.
bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = ProcessRunner::run(argv, 10s);
    EXPECT_TRUE(r.succeeded()) << r.err;
    return r.succeeded();
}

}  // namespace

// Inside a new network namespace, sets up a veth pair with a fixed hardware address, an interface
// address and a default route, then checks the route lookup and the hardware address of the chosen
// interface.
TEST(BaseNetworkInformation, RouteAddressAndItsInterfaceInAPrivateNamespace)
{
    if (curalis::testing::findProgram("ip").empty()) {
        GTEST_SKIP() << "iproute2 is not installed";
    }
    // The namespace belongs to one thread; programs it starts inherit it.
    std::string skipped;
    // unshare moves only the calling thread into the new namespace, so the work runs on its own
    // thread and the test thread's namespace is untouched.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            // GTEST_SKIP here would only return from the lambda, so the reason is carried out and
            // reported after join.
            skipped = "cannot make a network namespace (needs root)";
            return;
        }
        // A fresh namespace has no route at all.
        EXPECT_FALSE(BaseNetworkInformation::getLoaclIp("192.0.2.1"));
        ASSERT_TRUE(ip({"link", "add", "cur0", "address", "0a:1b:2c:3d:4e:5f", "type", "veth", "peer", "name", "cur1"}));
        ASSERT_TRUE(ip({"addr", "add", "10.213.0.2/24", "dev", "cur0"}));
        ASSERT_TRUE(ip({"link", "set", "cur1", "up"}));
        ASSERT_TRUE(ip({"link", "set", "cur0", "up"}));
        // The probe address lies outside cur0's /24, so only this default route makes it
        // reachable, with cur0's address as the source.
        ASSERT_TRUE(ip({"route", "add", "default", "via", "10.213.0.1", "dev", "cur0"}));

        const auto local = BaseNetworkInformation::getLoaclIp("192.0.2.1");
        EXPECT_EQ(local, "10.213.0.2");
        // The hardware address comes back upper-cased; true keeps the colons and false drops them.
        EXPECT_EQ(BaseNetworkInformation::getMacAddress(local, true), "0A:1B:2C:3D:4E:5F");
        EXPECT_EQ(BaseNetworkInformation::getMacAddress(local, false), "0A1B2C3D4E5F");

        // Once cur0 is down, its address no longer yields a hardware address.
        ASSERT_TRUE(ip({"link", "set", "cur0", "down"}));
        EXPECT_FALSE(BaseNetworkInformation::getMacAddress(std::string("10.213.0.2"), true));
    });
    // join must come before skipped is read, because the thread writes it.
    inside.join();
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}
