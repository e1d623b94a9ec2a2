// The Update check when its private temporary folder is refused: another
// user holds /tmp/curalis-<uid> (planted in a /tmp of the test's own, in a
// network of its own for the service on port 80). The step that saves the
// list still fails with its code, and the log and the item's note name the
// folder refused and why, instead of leaving only the code's text about
// free disk space.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TestHarness.h"
#include "WebQueryTestSupport.h"
#include "manager/ModuleManager.h"

namespace fs = std::filesystem;
using namespace curalis::testing;

TEST(UpdateFolder, ARefusedTemporaryFolderIsNamedInTheLogAndTheNote)
{
    if (const std::string refused = enterOwnNetwork(); !refused.empty())
        GTEST_SKIP() << refused;
    if (const std::string refused = enterOwnTmp(); !refused.empty())
        GTEST_SKIP() << refused;
    SavedEnv tmpdir("TMPDIR");
    ::unsetenv("TMPDIR");
    const fs::path planted = "/tmp/curalis-" + std::to_string(::geteuid());
    std::string why;
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        why = planted.string() + ": owned by another user (uid 65534, mode 0700)";
    } else {
        fs::create_directory("/tmp/elsewhere");
        fs::create_directory_symlink("/tmp/elsewhere", planted);
        why = planted.string() + ": a symbolic link (to /tmp/elsewhere";
    }
    webtest::useFixtureCa();
    webtest::LogLines log;
    HttpFixture http(HttpFixture::Scheme::Http, 80);
    http.script("GET", "/update/agent_mac/Update.zip", ScriptedAnswer{.body = "list", .contentType = "application/zip"});

    ModuleManager manager;  // the application's own Update check
    EXPECT_FALSE(manager.startUpdateCheckModule("127.0.0.1", "80"));
    EXPECT_EQ(manager.moduleErrorCode(), "703");
    const std::string note = "no private folder for the update files: " + why;
    EXPECT_EQ(manager.moduleErrorNote().value_or("").rfind(note, 0), 0u) << manager.moduleErrorNote().value_or("");
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("W|703|[ModuleManager] UpdateCheckModule " + note, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "I|703|[ModuleManager] UpdateCheckModule dis connect");
}
