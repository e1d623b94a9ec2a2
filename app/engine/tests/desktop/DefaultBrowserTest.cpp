// The default browser as GIO finds it from the XDG desktop entries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "checks/SystemInfo.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using curalis::testing::TempDir;
using curalis::testing::writeFile;

namespace {

// GIO reads the XDG folders named in the environment when it first looks;
// every test runs in its own process, so each starts with empty caches.
void useXdgFolders(const fs::path& data, const fs::path& config) {
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
}

}  // namespace

TEST(DefaultBrowser, DesktopEntryOfTheHttpsHandler) {
    TempDir dir;
    useXdgFolders(dir / "data", dir / "config");
    writeFile(dir / "data/applications/curalis-test-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=/bin/true %u\n"
              "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    writeFile(dir / "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=curalis-test-browser.desktop\n");
    EXPECT_EQ(SystemInfo::defaultBrowserLocation(),
              "file://" + (dir / "data/applications/curalis-test-browser.desktop").string());
}

TEST(DefaultBrowser, NoneRegisteredGives907) {
    TempDir dir;
    useXdgFolders(dir / "data", dir / "config");
    EXPECT_FALSE(SystemInfo::defaultBrowserLocation());

    SystemInfo info(AgentInstallation(dir / "agent"));  // the real lookup
    EXPECT_FALSE(info.checkSystemInfo());
    EXPECT_EQ(info.getErrorCode(), "907");
}
