// What an archive holds: its entry names as Info-ZIP's unzip lists them,
// and the size each entry unpacks to as its central directory says.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProcessRunner.h"

#include <minizip/unzip.h>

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
        char name[4096];
        unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        sizes[name] = info.uncompressed_size;
    }
    unzClose(uf);
    return sizes;
}
