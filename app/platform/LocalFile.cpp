#include "LocalFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace curalis::platform {

const char* LocalFileRead::reason() const
{
    switch (status) {
    case Status::Ok: return "was read";
    case Status::Missing: return "does not exist";
    case Status::NotRegular: return "is not a regular file";
    case Status::TooLarge: return "is larger than allowed";
    case Status::Unreadable: return "could not be read";
    }
    return "could not be read";
}

int openRegularFile(const std::filesystem::path& path)
{
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for
    // a writer. For a regular file the flag changes nothing, but it is
    // cleared all the same so callers get an ordinary descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

LocalFileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    LocalFileRead result;
    const int fd = openRegularFile(path);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ENOENT || error == ENOTDIR) {
            result.status = LocalFileRead::Status::Missing;
        } else if (error == EINVAL || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
            // A socket (ENXIO) or a device without a driver cannot even be opened.
            result.status = LocalFileRead::Status::NotRegular;
        } else {
            result.status = LocalFileRead::Status::Unreadable;
            result.error = error;
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        result.status = LocalFileRead::Status::TooLarge;
        return result;
    }
    // The size is only a hint (files under /proc report 0, a file can grow):
    // read until the end, one byte past the limit at most.
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const std::size_t left = maxBytes - data.size();
        const ssize_t got = ::read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result.error = errno;
            result.status = LocalFileRead::Status::Unreadable;
            ::close(fd);
            return result;
        }
        if (got == 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > maxBytes) {
            ::close(fd);
            result.status = LocalFileRead::Status::TooLarge;
            return result;
        }
    }
    ::close(fd);
    result.status = LocalFileRead::Status::Ok;
    result.data = std::move(data);
    return result;
}

}  // namespace curalis::platform
