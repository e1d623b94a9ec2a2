/*
 * Turns a path into the list of names below a root folder, then opens those names one at a time
 * with openat, so each step is resolved from the descriptor of the folder before it.
 * componentsBelow works only on the text of the paths; openBelow touches the file system, and a
 * caller passes the first's result to the second.
 */
#include "PathBelow.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace curalis::files {

std::optional<std::vector<std::string>> componentsBelow(const fs::path& root, const fs::path& path)
{
    std::error_code error;
    const fs::path base = fs::absolute(root, error).lexically_normal();
    const fs::path target = fs::absolute(path, error).lexically_normal();
    if (error) {
        return std::nullopt;
    }
    const fs::path relative = target.lexically_relative(base);
    if (relative.empty()) {
        return std::nullopt;  // on another root altogether
    }
    std::vector<std::string> components;
    for (const auto& part : relative) {
        const std::string name = part.string();
        // Root /a with path /b gives ../b, so any '..' means the path leaves the root.
        if (name == "..") {
            return std::nullopt;
        }
        if (!name.empty() && name != ".") {
            components.push_back(name);
        }
    }
    return components;
}

int openBelow(int rootFd, const std::vector<std::string>& components, int flags)
{
    if (components.empty()) {
        return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    }
    int current = rootFd;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        const int next = ::openat(current, components[i].c_str(),
                                  (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        // Each intermediate descriptor is closed once the next one is opened; errno is saved first
        // because close may change it.
        if (current != rootFd) {
            ::close(current);
        }
        if (next < 0) {
            errno = saved;
            return -1;
        }
        current = next;
    }
    return current;
}

}  // namespace curalis::files
