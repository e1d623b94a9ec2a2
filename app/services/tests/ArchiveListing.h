// What an archive holds: its entry names as Info-ZIP's unzip lists them,
// and the size each entry unpacks to as its central directory says; and
// what the package limit counts for an entry, as docs/logpackage.md says.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProcessRunner.h"

#include <minizip/unzip.h>
#include <zlib.h>

inline std::vector<std::string> archiveEntryNames(const std::filesystem::path& archive)
{
    const auto listing =
        curalis::platform::ProcessRunner::run({"unzip", "-Z1", archive.string()}, std::chrono::seconds(20));
    EXPECT_TRUE(listing.succeeded()) << listing.err;
    std::vector<std::string> names;
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) {
        names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The size each entry of an archive unpacks to, by name.
inline std::map<std::string, std::uint64_t> archiveEntrySizes(const std::filesystem::path& archive)
{
    std::map<std::string, std::uint64_t> sizes;
    unzFile uf = unzOpen64(archive.c_str());
    EXPECT_NE(uf, nullptr);
    for (int rc = unzGoToFirstFile(uf); uf != nullptr && rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info{};
        std::vector<char> name(65536);  // a name's field holds up to 65535 bytes
        unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
        sizes[std::string(name.data(), std::min<std::size_t>(info.size_filename, name.size()))] = info.uncompressed_size;
    }
    unzClose(uf);
    return sizes;
}

// Whether both Info-ZIP's unzip -t and Python's zipfile testzip() find the
// archive sound (every entry's data and checksum, the central directory).
// Python is Debian's own (scripts/install-deps): a python3 found first on a
// PATH may be a version manager's shim that takes a second to start.
inline bool archiveIsSound(const std::filesystem::path& archive)
{
    const auto infoZip =
        curalis::platform::ProcessRunner::run({"unzip", "-t", archive.string()}, std::chrono::seconds(60));
    EXPECT_TRUE(infoZip.succeeded()) << infoZip.out << infoZip.err;
    const auto python = curalis::platform::ProcessRunner::run(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1]) as z:\n"
         "    bad = z.testzip()\n"
         "sys.exit(0 if bad is None else 1)\n",
         archive.string()},
        std::chrono::seconds(60));
    EXPECT_TRUE(python.succeeded()) << python.out << python.err;
    return infoZip.succeeded() && python.succeeded();
}

// The names of an archive in the order they are stored.
inline std::vector<std::string> archiveEntryOrder(const std::filesystem::path& archive)
{
    std::vector<std::string> names;
    unzFile uf = unzOpen64(archive.c_str());
    EXPECT_NE(uf, nullptr);
    for (int rc = unzGoToFirstFile(uf); uf != nullptr && rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info{};
        std::vector<char> name(65536);
        unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
        names.emplace_back(name.data(), std::min<std::size_t>(info.size_filename, name.size()));
    }
    if (uf != nullptr) {
        unzClose(uf);
    }
    return names;
}

// What the entry `name` of an archive unpacks to; none when it has no such
// entry or it cannot be read.
inline std::optional<std::string> archiveEntryText(const std::filesystem::path& archive, const std::string& name)
{
    unzFile uf = unzOpen64(archive.c_str());
    if (uf == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (unzLocateFile(uf, name.c_str(), 1) == UNZ_OK && unzOpenCurrentFile(uf) == UNZ_OK) {
        std::string content;
        char buffer[65536];
        int n = 0;
        while ((n = unzReadCurrentFile(uf, buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        }
        if (unzCloseCurrentFile(uf) == UNZ_OK && n == 0) {
            text = std::move(content);
        }
    }
    unzClose(uf);
    return text;
}

// What the package limit counts (docs/logpackage.md, "Limits"): the end
// records of an archive, and for each entry its local and central headers
// (30 and 46 bytes), its name twice and its data at their packed most,
// zlib's bound for a raw deflate stream at the default settings (a folder
// has no data).
inline constexpr std::uint64_t kArchiveEndBytes = 22 + 56 + 20;

inline std::uint64_t packedMost(std::uint64_t bytes)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::uint64_t most = deflateBound(&stream, static_cast<uLong>(bytes));
    deflateEnd(&stream);
    return most;
}

inline std::uint64_t fileEntryBytes(const std::string& name, std::uint64_t bytes)
{
    return 30 + 46 + 2 * name.size() + packedMost(bytes);
}

// `name` ends in "/".
inline std::uint64_t folderEntryBytes(const std::string& name)
{
    return 30 + 46 + 2 * name.size();
}
