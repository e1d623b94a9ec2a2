// Files and folders below a folder, reached without following any link on
// the way. The folder itself (the root) is taken as given, links and all;
// everything below it must be a real folder, so a link placed anywhere
// under the root cannot lead outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace curalis::files {

// The components of `path` below `root` (both taken absolute and normal);
// none when `path` does not lie inside `root`, empty when both are the same.
std::optional<std::vector<std::string>> componentsBelow(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// Opens components[0..n) below the folder `rootFd`: each folder on the way
// with O_DIRECTORY and O_NOFOLLOW, the last one with `flags` and
// O_NOFOLLOW. No components: a new descriptor of the root itself. -1 with
// errno set on failure (ELOOP or ENOTDIR where a link stands on the way).
int openBelow(int rootFd, const std::vector<std::string>& components, int flags);

}  // namespace curalis::files
