// A hard link to a file of this user's, kept outside every log folder,
// planted among the logs. Where the system lets users link to files they do
// not own (fs.protected_hardlinks=0) another user can plant one in a folder
// he can write; here the link is made by the file's owner, so the setting
// does not matter. In a folder others can write (open to all, open to its
// group, or another user's) a file with more than one name is left out and
// named, also when the link takes an ordinary file's name after the
// package's walk; in this user's own folder such a file goes in. Nor does a
// file of another user's that takes the name of one of this user's after
// the walk go in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "AppLoggerFixture.h"
#include "FileCompressor.h"
#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "LogPackageMaker.h"
#include "TestHarness.h"
#include "ZipArchiveWrapper.h"
#include "tests/ArchiveListing.h"

namespace fs = std::filesystem;
using curalis::testing::TempDir;
using curalis::testing::writeFile;

namespace {

enum class LinkFolder { OpenToAll, OpenToItsGroup, AnotherUsersFolder, OursAlone };

struct HardLinkRow {
    const char* name;
    LinkFolder where;
    // The link takes the name of an ordinary file once the sources were
    // looked at (ZipPackStage::Walked).
    bool afterTheWalk = false;
    // Not a link: a file of another user's takes that name then.
    bool anotherUsersFile = false;
};

void PrintTo(const HardLinkRow& row, std::ostream* out)
{
    *out << row.name;
}

class HardLinks : public ::testing::TestWithParam<HardLinkRow> {
protected:
    TempDir dir{"logpackage-hard-links"};
    LogPackageLocations locations = LogPackageLocations::under(dir / "install", dir / "home");
    IntegrationLogger logger;
};

TEST_P(HardLinks, InAFolderOthersCanWriteAreLeftOutAndNamed)
{
    const HardLinkRow& row = GetParam();
    if (row.where == LinkFolder::AnotherUsersFolder && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    uid_t other = 54321;
    while (::getpwuid(other) != nullptr) {
        ++other;
    }
    logger.setConfigure(appLoggerConfigure(dir / "temp/CuralisFVMac"));
    logger.swiftLogLevel(1, "0", "started");
    const fs::path secret = dir / "home/.ssh/id_key";
    fs::create_directories(secret.parent_path());
    writeFile(secret, "this user's secret key\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    fs::path folder;
    switch (row.where) {
    case LinkFolder::OpenToAll:
        folder = locations.productLogFolders[3];
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        break;
    case LinkFolder::OpenToItsGroup:
        folder = locations.productLogFolders[2];
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
        break;
    case LinkFolder::AnotherUsersFolder:
        folder = fs::path(locations.productLogFolders[3]) / "someone";
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        break;
    case LinkFolder::OursAlone:
        folder = locations.productLogFolders[2];
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        break;
    }
    writeFile(folder / "agent.log", "agent line\n");
    const fs::path planted = folder / "planted.log";
    const auto link = [&] {
        const fs::path made = folder / ".planting";
        if (row.anotherUsersFile) {
            writeFile(made, "the folder owner's planted lines\n");
            ASSERT_EQ(::chown(made.c_str(), other, other), 0);
        } else {
            ASSERT_EQ(::link(secret.c_str(), made.c_str()), 0) << std::strerror(errno);
        }
        ASSERT_EQ(::rename(made.c_str(), planted.c_str()), 0) << std::strerror(errno);
    };
    LogPackageMaker maker(logger, locations, {});
    if (row.afterTheWalk) {
        writeFile(planted, "an ordinary log line\n");
        maker.setPackStageHook([&](ZipPackStage stage) {
            if (stage == ZipPackStage::Walked) {
                link();
            }
        });
    } else {
        link();
    }
    ASSERT_FALSE(HasFatalFailure());

    const LogPackageResult result = maker.makePackage();
    ASSERT_TRUE(result.packed());
    const fs::path package = result.packagePath;
    EXPECT_TRUE(archiveIsSound(package));
    const auto sizes = archiveEntrySizes(package);
    EXPECT_EQ(sizes.count(FileCompressor::visibleEntryName((folder / "agent.log").string())), 1u);
    const std::string notes = archiveEntryText(package, FileCompressor::kNotesEntry).value_or("");
    const std::string named =
        "not packed: " + planted.string() +
        (row.anotherUsersFile ? std::string(" (replaced by another user's file since it was looked at)\n")
                              : " (one of 2 names of a file, in a folder other users can write: it may be a link to a "
                                "file kept elsewhere)\n");
    if (row.where == LinkFolder::OursAlone) {
        // This user's own folder: a second name is this user's doing.
        EXPECT_EQ(archiveEntryText(package, FileCompressor::visibleEntryName(planted.string())),
                  "this user's secret key\n");
        EXPECT_EQ(notes.find(planted.string()), std::string::npos) << notes;
        return;
    }
    for (const auto& [name, size] : sizes) {
        const std::string text = archiveEntryText(package, name).value_or("");
        EXPECT_EQ(text.find("secret"), std::string::npos) << name << " holds the file the link leads to";
        EXPECT_EQ(text.find("planted lines"), std::string::npos) << name << " holds another user's file";
    }
    EXPECT_EQ(sizes.count(FileCompressor::visibleEntryName(planted.string())), 0u);
    EXPECT_NE(notes.find(named), std::string::npos) << notes;
}

const HardLinkRow kHardLinkRows[] = {
    {"InAFolderOpenToAll", LinkFolder::OpenToAll},
    {"InAFolderOpenToItsGroup", LinkFolder::OpenToItsGroup},
    {"InAnotherUsersFolder", LinkFolder::AnotherUsersFolder},
    {"TakingAFilesNameAfterTheWalk", LinkFolder::OpenToAll, true},
    // The folder's owner puts a file of his own in place of one of this
    // user's: planned among this user's files, it is left out and named.
    {"AnotherUsersFileTakingAFilesNameAfterTheWalk", LinkFolder::AnotherUsersFolder, true, true},
    {"InThisUsersOwnFolderItGoesIn", LinkFolder::OursAlone},
};

INSTANTIATE_TEST_SUITE_P(Table, HardLinks, ::testing::ValuesIn(kHardLinkRows),
                         [](const ::testing::TestParamInfo<HardLinkRow>& info) { return std::string(info.param.name); });

}  // namespace
