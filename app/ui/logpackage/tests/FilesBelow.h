// Every regular file below a folder, links not followed, for the log
// package's tests and its load driver.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Every regular file below the folder `dirFd` (shown as `path`) by its
// path, with its status, or only those `keep` keeps; the paths may be
// longer than the system takes in one call.
inline void filesBelow(int dirFd, const std::string& path, std::map<std::string, struct stat>& files,
                       const std::function<bool(const std::string&, const struct stat&)>& keep = {})
{
    DIR* listing = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(listing);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode) && (!keep || keep(path + "/" + name, st))) {
            files[path + "/" + name] = st;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                filesBelow(sub, path + "/" + name, files, keep);
                ::close(sub);
            }
        }
    }
}
