// Small helpers for fuzz harnesses (docs/fuzzing.md): the input as a file, as
// what a peer sent on a stream, and a private folder for files a parser reads
// or writes. Header only; every fuzz target can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace curalis::fuzz {

// A folder of our own under the temporary folder, removed with the object.
// Keep one in a function-local static so it lives for the whole run.
class TempFolder {
public:
    explicit TempFolder(const char* name)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        path_ = tmpl;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The input as a file in memory, reachable by path while the object lives.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC))
    {
        for (std::size_t done = 0; fd_ >= 0 && done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0)
                std::abort();
            done += static_cast<std::size_t>(n);
        }
        if (fd_ < 0)
            std::abort();
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// A connected stream socket on which the input arrives, followed by the end
// of the stream. The far end stays open (only its sending side is shut), so
// what the code under test sends back does not fail; it is closed with the
// object. Inputs up to 64 KiB fit the socket buffers.
class FedStream {
public:
    static constexpr std::size_t kMaxInput = 64 * 1024;

    FedStream(const std::uint8_t* data, std::size_t size)
    {
        if (size > kMaxInput || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
            std::abort();
        const int room = 256 * 1024;
        ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        if (size > 0 && ::send(fds_[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
            std::abort();
        ::shutdown(fds_[1], SHUT_WR);
    }
    ~FedStream()
    {
        if (fds_[0] >= 0)
            ::close(fds_[0]);
        ::close(fds_[1]);
    }
    FedStream(const FedStream&) = delete;
    FedStream& operator=(const FedStream&) = delete;

    // Our end, still owned by this object.
    int fd() const { return fds_[0]; }
    // Our end, handed to code that closes it itself.
    int release()
    {
        const int fd = fds_[0];
        fds_[0] = -1;
        return fd;
    }

private:
    int fds_[2] = {-1, -1};
};

}  // namespace curalis::fuzz
