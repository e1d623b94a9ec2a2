// Archives checked with Info-ZIP (zip, unzip -t, unzip -Z1) and hostile
// archives crafted entry by entry with minizip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utime.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "ArchiveListing.h"
#include "TestHarness.h"
#include "ZipArchiveWrapper.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;
using curalis::platform::ProcessRunner;
using curalis::testing::TempDir;
using curalis::testing::readFile;
using curalis::testing::writeFile;
using namespace std::chrono_literals;

namespace {


mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

void setTimes(const fs::path& p, std::time_t when)
{
    const struct utimbuf times {when, when};
    ::utime(p.c_str(), &times);
}

struct RawEntry {
    std::string name;
    std::string content;
    unsigned long unixMode;  // with the file type bits; 0: no Unix attributes
};

// An archive with exactly the given names and attributes, as a hostile
// server could send it.
void writeRawZip(const fs::path& path, const std::vector<RawEntry>& entries)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& e : entries) {
        zip_fileinfo zi{};
        zi.tmz_date.tm_year = 2024;
        zi.tmz_date.tm_mday = 1;
        zi.external_fa = e.unixMode << 16;
        const unsigned long madeBy = e.unixMode != 0 ? (3u << 8 | 30u) : 20u;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                          Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, madeBy, 0, 0),
                  ZIP_OK);
        zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

std::vector<std::string> treeOf(const fs::path& root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        names.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ZipTest : public ::testing::Test {
protected:
    TempDir dir{"zip"};
};

TEST_F(ZipTest, FolderRoundTripKeepsNamesModesAndTimesAndSkipsLinks)
{
    const fs::path logs = dir / "Logs";
    fs::create_directories(logs / "sub");
    writeFile(logs / "a.log", "alpha\n");
    writeFile(logs / "sub" / "run.sh", std::string(100000, 'x'));
    fs::permissions(logs / "a.log", fs::perms(0640), fs::perm_options::replace);
    fs::permissions(logs / "sub" / "run.sh", fs::perms(0750), fs::perm_options::replace);
    writeFile(dir / "secret", "do not pack\n");
    fs::create_symlink(dir / "secret", logs / "link.log");
    fs::create_directory_symlink(dir.path(), logs / "loop");
    const std::time_t when = 1700000000;  // an even second: DOS times have 2 s steps
    setTimes(logs / "a.log", when);

    const fs::path archive = dir / "out.zip";
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), logs.string(), false));
    EXPECT_TRUE(archiveIsSound(archive));
    EXPECT_EQ(archiveEntryNames(archive),
              (std::vector<std::string>{"Logs/", "Logs/a.log", "Logs/sub/", "Logs/sub/run.sh"}));

    const fs::path out = dir / "out";
    ASSERT_TRUE(ZipArchiveWrapper::unzipFileAtPath(archive.string(), out.string()));
    EXPECT_EQ(readFile(out / "Logs" / "a.log").value_or(""), "alpha\n");
    EXPECT_EQ(readFile(out / "Logs" / "sub" / "run.sh").value_or("").size(), 100000u);
    EXPECT_EQ(modeOf(out / "Logs" / "a.log"), 0640u & ~0022u);
    EXPECT_EQ(modeOf(out / "Logs" / "sub" / "run.sh"), 0750u & ~0022u);
    EXPECT_EQ(fs::last_write_time(out / "Logs" / "a.log"), fs::last_write_time(logs / "a.log"));
    EXPECT_FALSE(fs::exists(out / "Logs" / "link.log"));
}

TEST_F(ZipTest, FileSourcesAndOverwrite)
{
    writeFile(dir / "one.txt", "1");
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "y");
    writeFile(dir / "x" / "same.log", "from x");
    writeFile(dir / "y" / "same.log", "from y");
    const fs::path single = dir / "single.zip";
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(single.string(), (dir / "one.txt").string(), false));
    EXPECT_EQ(archiveEntryNames(single), std::vector<std::string>{"one.txt"});

    // Overwrite replaces the earlier archive; equal base names stay apart.
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(
        single.string(), std::vector<std::string>{(dir / "x/same.log").string(), (dir / "y/same.log").string()}, true));
    EXPECT_TRUE(archiveIsSound(single));
    EXPECT_EQ(archiveEntryNames(single), (std::vector<std::string>{"same-2.log", "same.log"}));
    const fs::path out = dir / "out";
    ASSERT_TRUE(ZipArchiveWrapper::unzipFileAtPath(single.string(), out.string()));
    EXPECT_EQ(readFile(out / "same.log").value_or(""), "from x");
    EXPECT_EQ(readFile(out / "same-2.log").value_or(""), "from y");
}

TEST_F(ZipTest, BadSourcesFailAndLeaveNoArchive)
{
    writeFile(dir / "real", "r");
    fs::create_symlink(dir / "real", dir / "link");
    const fs::path archive = dir / "bad.zip";
    EXPECT_FALSE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), (dir / "missing").string(), false));
    EXPECT_FALSE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), (dir / "link").string(), false));
    EXPECT_FALSE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), std::vector<std::string>{(dir / "link").string()}, false));
    EXPECT_FALSE(ZipArchiveWrapper::createZipFileAtPath((dir / "no/such/folder/a.zip").string(), (dir / "real").string(), false));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(treeOf(dir.path()), (std::vector<std::string>{"link", "real"}));
}

TEST_F(ZipTest, ArchivesMadeByInfoZipUnpack)
{
    fs::create_directories(dir / "src" / "d");
    writeFile(dir / "src" / "d" / "f.txt", "content");
    ProcessRunner::Options options;
    options.workingDirectory = dir / "src";
    const auto r = ProcessRunner::run({"zip", "-r", "-X", (dir / "peer.zip").string(), "d"}, 20s, options);
    ASSERT_TRUE(r.succeeded()) << r.err;
    ASSERT_TRUE(ZipArchiveWrapper::unzipFileAtPath((dir / "peer.zip").string(), (dir / "out").string()));
    EXPECT_EQ(readFile(dir / "out" / "d" / "f.txt").value_or(""), "content");
}

TEST_F(ZipTest, HostileArchivesAreRefusedWithNothingWritten)
{
    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
    };
    const std::vector<Case> cases = {
        {"parent step", {{"good.txt", "ok", 0100644}, {"../evil.txt", "x", 0100644}}},
        {"nested parent step", {{"good.txt", "ok", 0100644}, {"a/../../evil.txt", "x", 0100644}}},
        {"absolute path", {{"good.txt", "ok", 0100644}, {"/tmp/curalis-evil.txt", "x", 0100644}}},
        {"link to an absolute path", {{"good.txt", "ok", 0100644}, {"link", "/etc/passwd", 0120777}}},
        {"link out of the folder", {{"good.txt", "ok", 0100644}, {"d/link", "../../outside", 0120777}}},
        {"link with an empty target", {{"good.txt", "ok", 0100644}, {"link", "", 0120777}}},
        // Each link stays inside on its own; followed one after the other they leave it.
        {"links that leave together",
         {{"good.txt", "ok", 0100644}, {"a/b/up", "..", 0120777}, {"a/b/x", "up/../../..", 0120777}}},
        {"link chain without end", {{"good.txt", "ok", 0100644}, {"p", "q", 0120777}, {"q", "p", 0120777}}},
        {"entry below a link",
         {{"good.txt", "ok", 0100644}, {"real/", "", 040755}, {"l", "real", 0120777}, {"l/f", "x", 0100644}}},
        {"setuid link", {{"good.txt", "ok", 0100644}, {"link", "good.txt", 0124777}}},
        {"setuid", {{"good.txt", "ok", 0100644}, {"tool", "x", 0104755}}},
        {"setgid", {{"good.txt", "ok", 0100644}, {"tool", "x", 0102755}}},
        {"device", {{"good.txt", "ok", 0100644}, {"dev", "", 0020644}}},
        {"parent step without Unix attributes", {{"..\x2f" "evil.txt", "x", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir area{"zip-hostile"};
        const fs::path archive = area / "hostile.zip";
        writeRawZip(archive, c.entries);
        fs::create_directories(area / "dest" / "inner");
        const fs::path dest = area / "dest" / "inner";
        EXPECT_FALSE(ZipArchiveWrapper::unzipFileAtPath(archive.string(), dest.string()));
        EXPECT_EQ(treeOf(area.path()), (std::vector<std::string>{"dest", "dest/inner", "hostile.zip"}));
        EXPECT_FALSE(fs::exists("/tmp/curalis-evil.txt"));
    }
}

// Bytes that deflate cannot shrink (a program hardly shrinks either).
std::string noise(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// What the central directory of an archive declares: unpacked and packed bytes in all.
std::pair<std::uint64_t, std::uint64_t> declaredSizes(const fs::path& archive)
{
    std::uint64_t unpacked = 0;
    std::uint64_t packed = 0;
    unzFile uf = unzOpen64(archive.c_str());
    EXPECT_NE(uf, nullptr);
    for (int rc = unzGoToFirstFile(uf); uf != nullptr && rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        unpacked += info.uncompressed_size;
        packed += info.compressed_size;
    }
    unzClose(uf);
    return {unpacked, packed};
}

// Archives made by Info-ZIP against the unpacking budget. Bombs are refused
// before anything is written: one entry that grows about a thousand times,
// small entries that add up past the total, and an archive that grows just
// past the ratio as a whole. An ordinary item passes although one of its
// files (4 MiB of zeros, as an empty database is) grows a thousand times,
// and so does an archive that grows just less than the ratio as a whole.
TEST_F(ZipTest, ArchivesPastTheUnpackingBudgetAreRefusedWithNothingWritten)
{
    const auto zeros = [](const fs::path& file, std::uintmax_t size) {
        writeFile(file, "");
        fs::resize_file(file, size);
    };
    const std::uintmax_t small = ZipArchiveWrapper::kSmallestArchiveHeldToRatio;
    fs::create_directories(dir / "grows" / "d");
    zeros(dir / "grows" / "d" / "fill.bin", 64 * small);
    fs::create_directories(dir / "adds-up" / "d");
    zeros(dir / "adds-up" / "d" / "f0", small);
    for (std::uint64_t i = 1; i <= ZipArchiveWrapper::kLargestUnpackedTotal / small; ++i)
        fs::create_hard_link(dir / "adds-up" / "d" / "f0", dir / "adds-up" / "d" / ("f" + std::to_string(i)));
    fs::create_directories(dir / "small" / "d");
    zeros(dir / "small" / "d" / "fill.bin", small - 4096);
    writeFile(dir / "small" / "d" / "readme.txt", "read me");
    // An update item: a program, its text resources and an empty database.
    fs::create_directories(dir / "item" / "d" / "Resources");
    writeFile(dir / "item" / "d" / "agent", noise(6 * 1024 * 1024, 1));
    for (int i = 0; i < 20; ++i) {
        std::string text;
        for (int line = 0; line < 400; ++line)
            text += "\"KEY_" + std::to_string(i) + "_" + std::to_string(line) + "\" = \"Text number " +
                    std::to_string(line) + " of the table.\";\n";
        writeFile(dir / "item" / "d" / "Resources" / ("table" + std::to_string(i) + ".strings"), text);
    }
    zeros(dir / "item" / "d" / "empty.db", 4 * small);
    // Zeros beside a little noise: the whole grows about 95 and 105 times.
    fs::create_directories(dir / "ratio-inside" / "d");
    writeFile(dir / "ratio-inside" / "d" / "noise.bin", noise(64 * 1024, 2));
    zeros(dir / "ratio-inside" / "d" / "zeros.bin", 6'700'000);
    fs::create_directories(dir / "ratio-past" / "d");
    writeFile(dir / "ratio-past" / "d" / "noise.bin", noise(64 * 1024, 3));
    zeros(dir / "ratio-past" / "d" / "zeros.bin", 7'700'000);

    const struct {
        const char* folder;
        bool accepted;
        double lowestRatio;  // the archive's growth as a whole lies in [lowest, highest)
        double highestRatio;
    } cases[] = {
        {"grows", false, 500, 2000},    {"adds-up", false, 500, 2000}, {"small", true, 500, 2000},
        {"item", true, 1, 10},          {"ratio-inside", true, 90, 100},
        {"ratio-past", false, 100, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ProcessRunner::Options options;
        options.workingDirectory = dir / c.folder;
        const fs::path archive = dir / (std::string(c.folder) + ".zip");
        const auto r = ProcessRunner::run({"zip", "-q", "-r", "-X", archive.string(), "d"}, 120s, options);
        ASSERT_TRUE(r.succeeded()) << r.err;
        const auto [unpacked, packed] = declaredSizes(archive);
        const double ratio = static_cast<double>(unpacked) / static_cast<double>(packed);
        ASSERT_GE(ratio, c.lowestRatio);
        ASSERT_LT(ratio, c.highestRatio);
        const fs::path dest = dir / (std::string(c.folder) + "-out");
        EXPECT_EQ(ZipArchiveWrapper::unzipFileAtPath(archive.string(), dest.string()), c.accepted);
        if (c.accepted)
            EXPECT_EQ(treeOf(dest), treeOf(dir / c.folder));
        else
            EXPECT_EQ(treeOf(dest), std::vector<std::string>{});
    }
}

// An application folder keeps its internal links (made by Info-ZIP with -y,
// which stores a link as a link).
TEST_F(ZipTest, LinksThatStayInsideTheFolderAreKept)
{
    const fs::path app = dir / "src" / "App";
    fs::create_directories(app / "Frameworks" / "Kit" / "Versions" / "A");
    writeFile(app / "Frameworks" / "Kit" / "Versions" / "A" / "Kit", "kit code");
    fs::create_directory_symlink("A", app / "Frameworks" / "Kit" / "Versions" / "Current");
    fs::create_symlink("Versions/Current/Kit", app / "Frameworks" / "Kit" / "Kit");
    fs::create_directories(app / "bin");
    writeFile(app / "bin" / "tool", "tool");
    fs::create_symlink("../Frameworks/Kit/Kit", app / "bin" / "kit");
    fs::create_symlink(".", app / "self");
    ProcessRunner::Options options;
    options.workingDirectory = dir / "src";
    const auto r = ProcessRunner::run({"zip", "-q", "-r", "-X", "-y", (dir / "app.zip").string(), "App"}, 20s, options);
    ASSERT_TRUE(r.succeeded()) << r.err;

    const fs::path out = dir / "out";
    ASSERT_TRUE(ZipArchiveWrapper::unzipFileAtPath((dir / "app.zip").string(), out.string()));
    const struct {
        const char* link;
        const char* target;
    } links[] = {{"App/Frameworks/Kit/Versions/Current", "A"},
                 {"App/Frameworks/Kit/Kit", "Versions/Current/Kit"},
                 {"App/bin/kit", "../Frameworks/Kit/Kit"},
                 {"App/self", "."}};
    for (const auto& l : links) {
        ASSERT_TRUE(fs::is_symlink(out / l.link)) << l.link;
        EXPECT_EQ(fs::read_symlink(out / l.link).string(), l.target);
    }
    EXPECT_EQ(readFile(out / "App" / "bin" / "kit").value_or(""), "kit code");
    EXPECT_EQ(readFile(out / "App" / "bin" / "tool").value_or(""), "tool");

    // Unpacking again over the same tree replaces the links.
    ASSERT_TRUE(ZipArchiveWrapper::unzipFileAtPath((dir / "app.zip").string(), out.string()));
    EXPECT_EQ(fs::read_symlink(out / "App" / "bin" / "kit").string(), "../Frameworks/Kit/Kit");
}

TEST_F(ZipTest, LinksInTheDestinationAreNotFollowed)
{
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside / "target", "untouched");
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest / "sub");
    fs::create_symlink(outside / "target", dest / "file.txt");

    // A link standing where a folder is needed: refused.
    writeRawZip(dir / "through-dir.zip", {{"sub/target", "overwritten", 0100644}});
    EXPECT_FALSE(ZipArchiveWrapper::unzipFileAtPath((dir / "through-dir.zip").string(), dest.string()));
    EXPECT_EQ(readFile(outside / "target").value_or(""), "untouched");

    // A link standing where the file goes: the link is replaced, its target untouched.
    writeRawZip(dir / "over-link.zip", {{"file.txt", "new content", 0100644}});
    EXPECT_TRUE(ZipArchiveWrapper::unzipFileAtPath((dir / "over-link.zip").string(), dest.string()));
    EXPECT_EQ(readFile(outside / "target").value_or(""), "untouched");
    EXPECT_FALSE(fs::is_symlink(dest / "file.txt"));
    EXPECT_EQ(readFile(dest / "file.txt").value_or(""), "new content");
}

TEST_F(ZipTest, DamagedArchivesFail)
{
    writeFile(dir / "notzip.zip", "this is not an archive");
    EXPECT_FALSE(ZipArchiveWrapper::unzipFileAtPath((dir / "notzip.zip").string(), (dir / "out1").string()));
    EXPECT_FALSE(ZipArchiveWrapper::unzipFileAtPath((dir / "missing.zip").string(), (dir / "out2").string()));

    // Flip a byte of the compressed data: the CRC check fails and the partial file goes.
    writeFile(dir / "src.txt", std::string(5000, 'q') + "tail");
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath((dir / "ok.zip").string(), (dir / "src.txt").string(), false));
    std::string bytes = readFile(dir / "ok.zip").value();
    const auto dataStart = 30 + std::string("src.txt").size();
    bytes[dataStart + 3] = static_cast<char>(bytes[dataStart + 3] ^ 0x55);
    writeFile(dir / "bad.zip", bytes);
    EXPECT_FALSE(ZipArchiveWrapper::unzipFileAtPath((dir / "bad.zip").string(), (dir / "out3").string()));
    EXPECT_FALSE(fs::exists(dir / "out3" / "src.txt"));
}

// What the wrapper told its handler about what it left out or cut.
struct Told {
    std::string path;
    std::string why;
    bool inPart;
};

struct Teller {
    std::vector<Told> told;
    ZipArchiveWrapper::SkippedHandler handler()
    {
        return [this](const std::string& path, const std::string& why, bool inPart) {
            told.push_back({path, why, inPart});
        };
    }
};

// A folder tree deeper than the limit is packed down to the limit; the
// first folder past it is left out with everything in it and named once.
// A tree as deep as the limit is packed whole. (A tree twelve thousand
// folders deep: LogPackage.PlantedTreeAndSparseFileAreBoundedAndNamed.)
TEST_F(ZipTest, FoldersDeeperThanTheLimitAreLeftOutAndNamed)
{
    const std::size_t deepest = ZipPackLimits{}.deepestFolder;
    const struct {
        const char* what;
        std::size_t depth;
    } cases[] = {{"as deep as the limit", deepest}, {"one folder deeper", deepest + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path logs = dir / "Logs";
        fs::create_directories(logs);
        writeFile(logs / "top.log", "top\n");
        curalis::testing::makeFolderChain(logs, "d", c.depth, "deepest.log", "bottom\n");
        Teller teller;
        const fs::path archive = dir / "deep.zip";
        const bool made = ZipArchiveWrapper::createZipFileAtPath(archive.string(), {{logs.string(), "Logs", ""}}, true,
                                                                 teller.handler());
        ASSERT_TRUE(curalis::testing::removeTree(logs));
        ASSERT_TRUE(made);

        std::vector<std::string> expected = {"Logs/", "Logs/top.log"};
        std::string folder = "Logs/";
        for (std::size_t level = 1; level <= std::min(c.depth, deepest); ++level) {
            folder += "d/";
            expected.push_back(folder);
        }
        if (c.depth <= deepest) {
            expected.push_back(folder + "deepest.log");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(archiveEntryNames(archive), expected);
        EXPECT_TRUE(archiveIsSound(archive));
        if (c.depth <= deepest) {
            EXPECT_TRUE(teller.told.empty());
            continue;
        }
        std::string past = logs.string();
        for (std::size_t level = 0; level <= deepest; ++level) {
            past += "/d";
        }
        ASSERT_EQ(teller.told.size(), 1u);
        EXPECT_EQ(teller.told[0].path, past);
        EXPECT_FALSE(teller.told[0].inPart);
        EXPECT_NE(teller.told[0].why.find("more than " + std::to_string(deepest) + " folders below " + logs.string()),
                  std::string::npos)
            << teller.told[0].why;
    }
}

// Lines of 100 bytes ("<tag> 0001 xxx...\n") up to `size` bytes; the last
// one is cut short when `size` is not a multiple of 100.
std::string logLines(const std::string& tag, std::size_t size)
{
    std::string text;
    for (int line = 1; text.size() < size; ++line) {
        char head[32];
        std::snprintf(head, sizeof head, "%s %04d ", tag.c_str(), line);
        std::string row = head;
        row.resize(99, 'x');
        text += row + "\n";
    }
    text.resize(size);
    return text;
}

// A file is packed up to the file limit (a sparse file of 64 GiB reads as
// zeros for as long as it is read) and the package up to the package limit
// (names, headers and data at their packed most), the newest files first;
// past them a file is cut to its end, from the first line that begins
// there, or left out when nothing is left, and named. Files just inside
// both limits are packed whole.
TEST_F(ZipTest, FilesPastTheSizeLimitsAreCutToTheirEndOrLeftOutAndNamed)
{
    const std::uint64_t fileLimit = ZipPackLimits{}.largestFile;
    const std::uint64_t huge = 64ull << 30;
    const fs::path logs = dir / "Logs";
    fs::create_directories(logs);
    writeFile(logs / "full.log", "");
    fs::resize_file(logs / "full.log", fileLimit);
    writeFile(logs / "huge.log", "");
    fs::resize_file(logs / "huge.log", huge);
    Teller teller;
    const fs::path archive = dir / "sizes.zip";
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), {{logs.string(), "Logs", ""}}, true,
                                                       teller.handler()));
    EXPECT_EQ(archiveEntrySizes(archive), (std::map<std::string, std::uint64_t>{
                                       {"Logs/", 0}, {"Logs/full.log", fileLimit}, {"Logs/huge.log", fileLimit}}));
    EXPECT_TRUE(archiveIsSound(archive));
    ASSERT_EQ(teller.told.size(), 1u);
    EXPECT_EQ(teller.told[0].path, (logs / "huge.log").string());
    EXPECT_TRUE(teller.told[0].inPart);
    EXPECT_NE(teller.told[0].why.find("only its last " + std::to_string(fileLimit) + " bytes of " +
                                      std::to_string(huge) + " bytes"),
              std::string::npos)
        << teller.told[0].why;

    // With a 1000-byte file limit, logs of 100-byte lines (one without a
    // line break), each a day older than the one before, and a package
    // sized to give each file the data bytes of `room` (0: none), beside
    // its name and headers and those of the folder.
    ZipPackLimits small;
    small.largestFile = 1000;
    struct File {
        std::size_t size;
        bool lines;
    };
    const struct {
        const char* what;
        std::vector<File> files;              // a.log (the newest), b.log, ...
        std::vector<std::uint64_t> room;      // data bytes the package is sized for
        std::vector<std::int64_t> packed;     // the last bytes each entry holds; -1: left out
        std::vector<std::string> toldAbout;   // "+" for a file cut, "-" for one left out
    } cases[] = {
        {"just inside", {{1000, true}, {1000, true}, {500, true}}, {1000, 1000, 500}, {1000, 1000, 500}, {}},
        {"one byte short: the oldest is cut to its last lines",
         {{1000, true}, {1000, true}, {500, true}},
         {1000, 1000, 499},
         {1000, 1000, 400},
         {"+c.log"}},
        {"past the file limit: its last lines", {{1100, true}, {1050, true}}, {1000, 1000}, {1000, 950},
         {"+a.log", "+b.log"}},
        {"past the package limit: the oldest are cut, then left out",
         {{10, true}, {600, true}, {1000, true}, {1000, true}, {500, true}},
         {10, 600, 1000, 850, 0},
         {10, 600, 1000, 800, -1},
         {"+d.log", "-e.log"}},
        {"one line longer than what fits: its end", {{1500, false}}, {1000}, {1000}, {"+a.log"}},
    };
    const std::time_t now = std::time(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / "Small";
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::map<std::string, std::uint64_t> expected = {{"Small/", 0}};
        std::vector<std::string> contents;
        small.largestPackage = kArchiveEndBytes + folderEntryBytes("Small/");
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i)) + ".log";
            contents.push_back(c.files[i].lines ? logLines(name, c.files[i].size) : std::string(c.files[i].size, 'y'));
            writeFile(folder / name, contents.back());
            setTimes(folder / name, now - 86400 * static_cast<std::time_t>(i + 1));
            if (c.packed[i] >= 0) {
                expected["Small/" + name] = static_cast<std::uint64_t>(c.packed[i]);
            }
            small.largestPackage += c.room[i] > 0 ? fileEntryBytes("Small/" + name, c.room[i]) : 0;
        }
        Teller smallTeller;
        ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), {{folder.string(), "Small", ""}}, true,
                                                           smallTeller.handler(), small));
        EXPECT_EQ(archiveEntrySizes(archive), expected);
        EXPECT_TRUE(archiveIsSound(archive));
        EXPECT_LE(fs::file_size(archive), small.largestPackage);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            if (c.packed[i] >= 0) {
                const std::string name = std::string(1, static_cast<char>('a' + i)) + ".log";
                EXPECT_EQ(archiveEntryText(archive, "Small/" + name),
                          contents[i].substr(contents[i].size() - static_cast<std::size_t>(c.packed[i])))
                    << name;
            }
        }
        std::vector<std::string> told;
        for (const auto& t : smallTeller.told) {
            told.push_back((t.inPart ? "+" : "-") + fs::path(t.path).filename().string());
        }
        EXPECT_EQ(told, c.toldAbout);
    }
}

// The growing file (a log that the reports of the archive go to) is written
// first, with room kept for what it gains; other files change between the
// plan and their writing too. Each file left out or cut is told once, with
// its real cause: a file planned whole that grew past what it could take
// keeps what it held when planned (its start) and is told so, one planned
// to be cut is not told again, and no file is blamed for another's growth.
// The notes entry, written last, names each once with what became of it
// (the sizes as they were when written).
TEST_F(ZipTest, EachFileLeftOutOrCutIsToldOnceWithItsRealCauseAndNamedInTheNotes)
{
    const struct {
        const char* what;
        std::uint64_t room;
        bool growingCut;
    } cases[] = {
        {"room for what the growing file gains", 200, false},
        {"no room: the growing file is cut as well", 0, true},
    };
    const std::time_t now = std::time(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path logs = dir / "Logs";
        fs::remove_all(logs);
        fs::create_directories(logs / "d/e");
        const fs::path growing = logs / "growing.log";
        writeFile(growing, logLines("grow", 300));
        writeFile(logs / "big.log", logLines("big", 1500));
        writeFile(logs / "steady.log", logLines("steady", 500));
        writeFile(logs / "old.log", logLines("old", 1000));
        setTimes(logs / "big.log", now - 86400);
        setTimes(logs / "steady.log", now - 2 * 86400);
        setTimes(logs / "old.log", now - 3 * 86400);
        ZipArchiveWrapper::PackOptions options;
        options.limits.deepestFolder = 1;
        options.limits.largestFile = 1000;
        options.limits.growingFileRoom = c.room;
        options.limits.notesRoom = 2048;
        // Room for the notes, the folders, the growing file (400 bytes when
        // planned, one line told meanwhile) with its room, big.log cut to
        // 1000 bytes and steady.log: none for old.log.
        options.limits.largestPackage =
            kArchiveEndBytes + fileEntryBytes("notes.txt", 2048) + folderEntryBytes("Logs/") +
            folderEntryBytes("Logs/d/") + fileEntryBytes("Logs/growing.log", 400 + c.room) +
            fileEntryBytes("Logs/big.log", 1000) + fileEntryBytes("Logs/steady.log", 500);
        options.growingFile = growing.string();
        options.notesEntry = "notes.txt";
        std::vector<Told> told;
        // Like the application's log: each report is a line in the growing
        // file. Being told of big.log makes it grow, of old.log makes
        // steady.log grow.
        options.skipped = [&](const std::string& path, const std::string& why, bool inPart) {
            told.push_back({path, why, inPart});
            std::ofstream(growing, std::ios::app) << logLines("told", 100);
            const std::string name = fs::path(path).filename().string();
            if (name == "big.log") {
                std::ofstream(logs / "big.log", std::ios::app) << logLines("more", 300);
            } else if (name == "old.log") {
                std::ofstream(logs / "steady.log", std::ios::app) << logLines("more", 500);
            }
        };
        const fs::path archive = dir / "told.zip";
        const std::vector<ZipArchiveWrapper::NamedSource> sources = {{logs.string(), "Logs", ""}};
        ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), sources, true, options));
        EXPECT_TRUE(archiveIsSound(archive));

        std::vector<std::string> toldNames;
        for (const auto& t : told) {
            toldNames.push_back((t.inPart ? "+" : "-") + fs::path(t.path).filename().string());
        }
        std::vector<std::string> expectedTold = {"-e", "+big.log", "-old.log"};
        if (c.growingCut) {
            expectedTold.push_back("+growing.log");
        }
        expectedTold.push_back("+steady.log");
        EXPECT_EQ(toldNames, expectedTold);
        for (const auto& t : told) {
            const bool grew = t.why.find("grew") != std::string::npos;
            const std::string name = fs::path(t.path).filename().string();
            EXPECT_EQ(grew, name == "steady.log" || name == "growing.log") << t.path << ": " << t.why;
        }

        const auto order = archiveEntryOrder(archive);
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), "Logs/growing.log");
        EXPECT_EQ(order.back(), "notes.txt");
        const auto sizes = archiveEntrySizes(archive);
        EXPECT_LE(fs::file_size(archive), options.limits.largestPackage);
        EXPECT_EQ(sizes.count("Logs/old.log"), 0u);
        const std::string big = readFile(logs / "big.log").value_or("");
        EXPECT_EQ(archiveEntryText(archive, "Logs/big.log"), big.substr(big.size() - 1000));
        const std::string steady = readFile(logs / "steady.log").value_or("");
        EXPECT_EQ(archiveEntryText(archive, "Logs/steady.log"), steady.substr(0, 500));
        // The growing file as it was when written: whole with room for it,
        // else what it held when planned.
        const std::string packedGrowing = archiveEntryText(archive, "Logs/growing.log").value_or("");
        const std::string grown = readFile(growing).value_or("");
        EXPECT_EQ(grown.compare(0, 300, logLines("grow", 300)), 0);
        if (c.growingCut) {
            EXPECT_EQ(packedGrowing, grown.substr(0, 400));
        } else {
            EXPECT_EQ(packedGrowing, grown.substr(0, 600));
        }

        const std::string notes = archiveEntryText(archive, "notes.txt").value_or("");
        const auto line = [&](const std::string& what) {
            std::size_t n = 0;
            for (auto at = notes.find(what); at != std::string::npos; at = notes.find(what, at + 1)) {
                ++n;
            }
            return n;
        };
        EXPECT_EQ(line("not packed: " + (logs / "d/e").string() + " (more than 1 folders below "), 1u) << notes;
        EXPECT_EQ(line("packed in part: " + (logs / "big.log").string() +
                       " (only its last 1000 bytes of 1800 bytes, from the first line that begins in them: a file is "
                       "packed up to 1000 bytes)"),
                  1u)
            << notes;
        EXPECT_EQ(line("not packed: " + (logs / "old.log").string() + " (1000 bytes: the package holds at most " +
                       std::to_string(options.limits.largestPackage) + " bytes)"),
                  1u)
            << notes;
        EXPECT_EQ(line("packed in part: " + (logs / "steady.log").string() +
                       " (only its first 500 bytes of 1000 bytes: it grew from 500 bytes since it was looked at, "
                       "past the 500 bytes it could take)"),
                  1u)
            << notes;
        if (c.growingCut) {
            EXPECT_EQ(line("packed in part: " + growing.string() +
                           " (only its first 400 bytes of 600 bytes: it grew from 400 bytes since it was looked at"),
                      1u)
                << notes;
        }
        EXPECT_EQ(line((logs / "growing.log").string()), c.growingCut ? 1u : 0u) << notes;
        EXPECT_EQ(line("big.log"), 1u);
        EXPECT_EQ(line("steady.log"), 1u);
        EXPECT_NE(notes.find(std::to_string(expectedTold.size()) + " entries left out or cut in all."),
                  std::string::npos)
            << notes;
    }
}

// What one row of the entries table lays out in a folder "Many": files of
// this user's (or the system's) dated a minute apart, the newest first,
// older ones of this user's in a folder "sub", files of another user dated
// a day ahead, folders of another user's one level too deep, and entries
// that are never stored: dangling links, pipes and a socket.
struct EntriesRow {
    const char* name;
    int ours = 0;
    int oursBelow = 0;     // in "sub", older than the others of ours, none goes in
    int others = 0;        // needs root: given to an unused user id
    int otherFolders = 0;  // another user's, left out (one level past the folder limit)
    int links = 0;
    int fifos = 0;
    bool socket = false;
    std::size_t mostNamesLooked = ZipPackLimits{}.mostNamesLooked;
    // How long the listing past them may take, when not as by default.
    std::optional<std::chrono::milliseconds> listingPastTheNames{};
    std::size_t deepestFolder = 0;
    // What goes in: this many of ours, the newest, and of the others.
    int oursIn = 0;
    int othersIn = 0;
    // The folder is listed only in part, and named so; and the listing
    // stopped before its end, having listed this many names past the names
    // looked at.
    bool listedInPart = false;
    std::optional<std::size_t> listingStoppedAfter{};
};

void PrintTo(const EntriesRow& row, std::ostream* out)
{
    *out << row.name;
}

class ZipEntries : public ::testing::TestWithParam<EntriesRow> {
protected:
    TempDir dir{"zip-entries"};
};

// Ten entries in all, the notes entry's among them: the folder and the
// newest of ours go first, another user's files only after all of ours,
// and what is never stored (links, pipes, sockets) takes no entry. Each
// file of ours left out is named in the notes, ahead of what another user
// planted, however much of that the walk found first. The names looked at
// below a source are bounded apart from the entries: past that bound the
// folder is listed only in part and named.
TEST_P(ZipEntries, GoInTheOrderOfTheBytesAndWhatIsNotStoredTakesNone)
{
    const EntriesRow& row = GetParam();
    if ((row.others > 0 || row.otherFolders > 0) && ::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    uid_t other = 54321;
    while (::getpwuid(other) != nullptr) {
        ++other;
    }
    const fs::path folder = dir / "Many";
    fs::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> ours;
    for (int i = 0; i < row.ours; ++i) {
        ours.push_back("ours-" + std::to_string(100 + i) + ".log");
        writeFile(folder / ours.back(), "ours\n");
        setTimes(folder / ours.back(), now - 60 * (i + 1));
    }
    std::vector<std::string> below;
    for (int i = 0; i < row.oursBelow; ++i) {
        below.push_back("sub/ours-below-" + std::to_string(i) + ".log");
        fs::create_directories(folder / "sub");
        writeFile(folder / below.back(), "ours\n");
        setTimes(folder / below.back(), now - 3600 - i);
    }
    for (int i = 0; i < row.others; ++i) {
        const fs::path file = folder / ("planted-" + std::to_string(i) + ".log");
        writeFile(file, "");
        setTimes(file, now + 86400);
        ASSERT_EQ(::chown(file.c_str(), other, other), 0);
    }
    for (int i = 0; i < row.otherFolders; ++i) {
        const fs::path sub = folder / ("planted-folder-" + std::to_string(i));
        fs::create_directory(sub);
        ASSERT_EQ(::chown(sub.c_str(), other, other), 0);
    }
    for (int i = 0; i < row.links; ++i) {
        fs::create_symlink(dir / "nowhere", folder / ("link-" + std::to_string(i)));
    }
    for (int i = 0; i < row.fifos; ++i) {
        ASSERT_EQ(::mkfifo((folder / ("fifo-" + std::to_string(i))).c_str(), 0600), 0);
    }
    if (row.socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / "socket").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ::close(fd);
    }

    ZipArchiveWrapper::PackOptions options;
    options.limits.mostEntries = 10;
    options.limits.deepestFolder = row.deepestFolder;
    options.limits.mostNamesLooked = row.mostNamesLooked;
    options.limits.listingPastTheNames = row.listingPastTheNames.value_or(options.limits.listingPastTheNames);
    options.notesEntry = "notes.txt";
    options.mostNamed = 4;
    std::vector<Told> told;
    options.skipped = [&told](const std::string& path, const std::string& why, bool inPart) {
        told.push_back({path, why, inPart});
    };
    const fs::path archive = dir / "many.zip";
    const std::vector<ZipArchiveWrapper::NamedSource> sources = {{folder.string(), "Many", ""}};
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), sources, true, options));
    EXPECT_TRUE(archiveIsSound(archive));
    const auto sizes = archiveEntrySizes(archive);
    EXPECT_LE(sizes.size(), 10u);
    EXPECT_EQ(sizes.count("Many/"), 1u);

    int othersIn = 0;
    for (const auto& [name, size] : sizes) {
        othersIn += name.starts_with("Many/planted-") ? 1 : 0;
    }
    const std::string notes = archiveEntryText(archive, "notes.txt").value_or("");
    if (row.listedInPart) {
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front().path, folder.string());
        EXPECT_TRUE(told.front().inPart);
        EXPECT_NE(told.front().why.find("only " + std::to_string(row.mostNamesLooked) + " of its names"),
                  std::string::npos)
            << told.front().why;
        const std::string stopped =
            row.listingStoppedAfter
                ? "among the next " + std::to_string(*row.listingStoppedAfter) + " (the rest was not listed)"
                : "among the rest:";
        EXPECT_NE(told.front().why.find(stopped), std::string::npos) << told.front().why;
        EXPECT_NE(notes.find("packed in part: " + folder.string() + " (only "), std::string::npos) << notes;
        return;
    }
    EXPECT_EQ(othersIn, row.othersIn);
    for (int i = 0; i < row.ours + row.oursBelow; ++i) {
        const bool in = i < row.oursIn;
        const std::string& name = i < row.ours ? ours[i] : below[i - row.ours];
        EXPECT_EQ(sizes.count("Many/" + name), in ? 1u : 0u) << name;
        if (!in) {
            EXPECT_NE(notes.find("not packed: " + (folder / name).string() +
                                 " (5 bytes: the package holds at most 10 entries)\n"),
                      std::string::npos)
                << name << " is not named first:\n" << notes;
        }
    }
    // Told: each file and folder left out, once; nothing about what is
    // never stored.
    const std::size_t leftOut = static_cast<std::size_t>(row.ours + row.oursBelow - row.oursIn + row.others -
                                                         row.othersIn + row.otherFolders);
    EXPECT_EQ(told.size(), leftOut);
    for (const auto& t : told) {
        EXPECT_FALSE(t.inPart) << t.path;
        EXPECT_EQ(t.path.find("/link-"), std::string::npos);
        EXPECT_EQ(t.path.find("/fifo-"), std::string::npos);
    }
}

const EntriesRow kEntriesRows[] = {
    // The folder, eight files and the notes entry's name.
    {.name = "EightFilesFit", .ours = 8, .oursIn = 8},
    {.name = "TheOldestPastTheEntriesIsLeftOutAndNamed", .ours = 9, .oursIn = 8},
    {.name = "LinksPipesAndSocketsTakeNone", .ours = 8, .links = 30, .fifos = 5, .socket = true, .oursIn = 8},
    {.name = "AnotherUsersFilesDatedAheadComeAfterOurs", .ours = 5, .others = 20, .oursIn = 5, .othersIn = 3},
    // Twenty of another user's folders are named first as they are found;
    // the four names of the notes go to the files of ours left out.
    {.name = "OursLeftOutAreNamedBeforeWhatAnotherUserPlanted",
     .ours = 12,
     .others = 20,
     .otherFolders = 20,
     .oursIn = 8},
    // The oldest of ours needs two entries (its folder's and its own) where
    // one is left: it stays out, and so do another user's files, each of
    // which one entry would have let in.
    {.name = "OnceOneOfOursIsLeftOutAnotherUsersGetNone",
     .ours = 7,
     .oursBelow = 1,
     .others = 3,
     .deepestFolder = 1,
     .oursIn = 7},
    {.name = "PastTheNamesLookedAtTheFolderIsListedInPart",
     .ours = 8,
     .links = 30,
     .mostNamesLooked = 20,
     .listedInPart = true},
    // As many names again are listed past them, then the listing stops.
    {.name = "PastAsManyNamesAgainTheListingStops",
     .ours = 8,
     .links = 60,
     .mostNamesLooked = 20,
     .listedInPart = true,
     .listingStoppedAfter = 20},
    {.name = "PastTheTimeOfTheListingItStops",
     .ours = 8,
     .links = 30,
     .mostNamesLooked = 20,
     .listingPastTheNames = std::chrono::milliseconds(0),
     .listedInPart = true,
     .listingStoppedAfter = 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ZipEntries, ::testing::ValuesIn(kEntriesRows),
                         [](const ::testing::TestParamInfo<EntriesRow>& info) { return std::string(info.param.name); });

// Temporary archives that earlier writes left beside the archive (the
// program ended while it packed) are removed by the next write: only
// regular files of ours with that name, not a link, not another user's
// file, not one a live writer still holds. A write that fails leaves no
// temporary archive behind.
TEST_F(ZipTest, TemporaryArchivesLeftBeforeAreRemovedAndAFailedWriteLeavesNone)
{
    const fs::path out = dir / "out";
    fs::create_directories(out);
    writeFile(dir / "elsewhere", "target");
    writeFile(dir / "source.log", "log\n");
    struct Planted {
        const char* name;
        bool removed;
    };
    std::vector<Planted> planted = {{".pkg.zip.Ab12Cd", true},
                                    {".pkg.zip.Lk12Cd", false},  // a link
                                    {".pkg.zip.Lo12Cd", false},  // held by a live writer
                                    {".pkg.zip.Ab12C", false},
                                    {"pkg.zip.Ab12Cd", false},
                                    {".other.zip.Ab12Cd", false}};
    for (const auto& p : planted) {
        if (std::string(p.name) == ".pkg.zip.Lk12Cd") {
            fs::create_symlink(dir / "elsewhere", out / p.name);
        } else {
            writeFile(out / p.name, "partial archive");
        }
    }
    if (::geteuid() == 0) {
        writeFile(out / ".pkg.zip.Ot12Cd", "another user's");
        ASSERT_EQ(::chown((out / ".pkg.zip.Ot12Cd").c_str(), 65534, 65534), 0);
        planted.push_back({".pkg.zip.Ot12Cd", false});
    }
    const int held = ::open((out / ".pkg.zip.Lo12Cd").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const fs::path archive = out / "pkg.zip";
    ASSERT_TRUE(ZipArchiveWrapper::createZipFileAtPath(archive.string(), (dir / "source.log").string(), false));
    ::close(held);
    for (const auto& p : planted) {
        EXPECT_EQ(!fs::is_symlink(out / p.name) && !fs::exists(out / p.name), p.removed) << p.name;
    }
    EXPECT_EQ(readFile(dir / "elsewhere").value_or(""), "target");
    EXPECT_EQ(archiveEntryNames(archive), std::vector<std::string>{"source.log"});
    EXPECT_TRUE(archiveIsSound(archive));

    // A write that fails half-way (the file size limit of the process is
    // met) leaves neither the archive nor its temporary file.
    writeFile(dir / "noise.bin", noise(1024 * 1024, 4));
    const fs::path failed = dir / "failed";
    fs::create_directories(failed);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = before;
    low.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const bool made = ZipArchiveWrapper::createZipFileAtPath((failed / "pkg.zip").string(), (dir / "noise.bin").string(),
                                                             false);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(made);
    EXPECT_EQ(treeOf(failed), std::vector<std::string>{});
}

TEST_F(ZipTest, CheckIsDir)
{
    writeFile(dir / "f", "x");
    EXPECT_TRUE(ZipArchiveWrapper::checkIsDir(dir.path().string()));
    EXPECT_FALSE(ZipArchiveWrapper::checkIsDir((dir / "f").string()));
    EXPECT_FALSE(ZipArchiveWrapper::checkIsDir((dir / "none").string()));
}

}  // namespace
