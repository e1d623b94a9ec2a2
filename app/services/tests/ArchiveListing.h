// The sorted entry names of an archive, as Info-ZIP's unzip lists them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProcessRunner.h"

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
