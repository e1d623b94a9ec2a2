// The private temporary folder against a hostile shared /tmp: a folder of
// another user, a link, one open to everyone.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "PrivateDirectory.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using namespace curalis::platform;
using curalis::testing::TempDir;

namespace {

// The folder expected under the system temporary folder is "curalis-" followed by the effective
// uid, for example curalis-1000 for uid 1000.
std::string ownName()
{
    return "curalis-" + std::to_string(::geteuid());
}

}  // namespace

TEST(PrivateDirectory, MadeOnceWithOwnerOnlyAccess)
{
    TempDir systemTemp;
    // With an empty TMPDIR argument, the folder is made under the given system temporary folder.
    const auto dir = privateTemporaryDirectory("", systemTemp.path());
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, systemTemp / ownName());
    struct stat st {};
    // lstat rather than stat, so a link at this path would be judged itself and not what it leads
    // to.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so only a
    // mode of exactly 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A second call returns the same path: a folder that already passes the checks is taken as it
    // is.
    EXPECT_EQ(privateTemporaryDirectory("", systemTemp.path()), dir);  // reused
}

// Each refusal says which folder and why: its owner, its mode, where a
// link leads.
TEST(PrivateDirectory, HostileFoldersAreRefusedAndNamed)
{
    // Each case plants something at the folder's path and names the check that
    // makePrivateDirectory should return. It also builds the text the refusal must hold right
    // after that path.
    struct Case {
        const char* what;
        std::function<void(const fs::path&, const fs::path&)> plant;  // (folder, elsewhere)
        DirectoryCheck expected;
        std::function<std::string(const fs::path&)> told;  // what the refusal says after the folder's path
    };
    const std::string uid = std::to_string(::geteuid());
    const std::vector<Case> cases = {
        {"open to everyone",
         [](const fs::path& p, const fs::path&) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0777);
         },
         DirectoryCheck::OpenMode,
         [&](const fs::path&) { return ": open to other users (uid " + uid + ", mode 0777)"; }},
        {"a link to a folder of ours",
         [](const fs::path& p, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, p); },
         DirectoryCheck::SymbolicLink,
         [&](const fs::path& elsewhere) { return ": a symbolic link (to " + elsewhere.string() + ", uid " + uid + ")"; }},
        // The target is another user's text: it must not start a log line of
        // its own or reach the terminal as a control sequence.
        {"a link whose target holds a line break and an escape",
         [](const fs::path& p, const fs::path&) {
             fs::create_symlink("/x\n2026-01-01 00:00:00|I|0|[Forged]\x1b[2J", p);
         },
         DirectoryCheck::SymbolicLink,
         [&](const fs::path&) {
             // The line break appears as \x0a and the escape byte as \x1b, so the link target is
             // written escaped, never raw.
             return ": a symbolic link (to /x\\x0a2026-01-01 00:00:00|I|0|[Forged]\\x1b[2J, uid " + uid + ")";
         }},
        {"a file", [](const fs::path& p, const fs::path&) { curalis::testing::writeFile(p, "x"); },
         DirectoryCheck::NotADirectory, [](const fs::path&) { return std::string(": not a folder (uid "); }},
        {"another owner",
         [](const fs::path& p, const fs::path&) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // This case is reached only as root, because the loop skips it for any other user.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "needs root, as in CI";
         },
         DirectoryCheck::OtherOwner,
         [](const fs::path&) { return std::string(": owned by another user (uid 65534, mode 0700)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expected == DirectoryCheck::OtherOwner && ::geteuid() != 0) {
            continue;  // chown to another user needs root
        }
        TempDir systemTemp;
        TempDir elsewhere;
        // The thing is planted exactly where the folder would be made, so both the direct check
        // and the full lookup meet it.
        const fs::path planted = systemTemp / ownName();
        c.plant(planted, elsewhere.path());
        EXPECT_EQ(makePrivateDirectory(planted), c.expected);
        std::string refusal;
        EXPECT_FALSE(privateTemporaryDirectory("", systemTemp.path(), &refusal));
        // rfind(x, 0) == 0 tests that the refusal starts with x. Text after it is allowed, which
        // the file case needs, since its expected text stops at "uid ".
        EXPECT_EQ(refusal.rfind(planted.string() + c.told(elsewhere.path()), 0), 0u) << refusal;
        // A shared TMPDIR is named beside it.
        TempDir shared;
        ::chmod(shared.path().c_str(), 01777);
        // A TMPDIR with mode 01777 is refused first. Its reason comes before the fallback's
        // reason, joined by "; ".
        EXPECT_FALSE(privateTemporaryDirectory(shared.path().string(), systemTemp.path(), &refusal));
        EXPECT_EQ(refusal.rfind("TMPDIR " + shared.path().string() + ": open to other users (uid " + uid +
                                    ", mode 1777); " + planted.string() + c.told(elsewhere.path()),
                                0),
                  0u)
            << refusal;
    }
}

TEST(PrivateDirectory, TmpdirIsUsedOnlyWhenPrivate)
{
    TempDir systemTemp;
    TempDir own;  // made 0700 by the harness
    ::chmod(own.path().c_str(), 0700);
    // A private TMPDIR is used itself, not a subfolder, and the trailing slash does not appear in
    // the path returned.
    EXPECT_EQ(privateTemporaryDirectory(own.path().string() + "/", systemTemp.path()), own.path());

    TempDir shared;
    ::chmod(shared.path().c_str(), 01777);
    // A shared TMPDIR falls back to the folder under the system temporary folder, and a relative
    // TMPDIR does the same.
    EXPECT_EQ(privateTemporaryDirectory(shared.path().string(), systemTemp.path()), systemTemp / ownName());
    EXPECT_EQ(privateTemporaryDirectory("relative/tmp", systemTemp.path()), systemTemp / ownName());
}

TEST(PrivateDirectory, ParentsAreCreatedPrivateToo)
{
    TempDir base;
    const fs::path deep = base / "a" / "b" / "c";
    // Without making parents, a missing parent gives Missing. With true, a, b and c are all made.
    EXPECT_EQ(makePrivateDirectory(deep, false), DirectoryCheck::Missing);
    EXPECT_EQ(makePrivateDirectory(deep, true), DirectoryCheck::Ok);
    struct stat st {};
    ASSERT_EQ(::lstat((base / "a").c_str(), &st), 0);
    // The parent a is checked too and must also get 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
