// What the zip wrapper's files share (ZipArchiveWrapper.cpp and the files
// of this folder): a descriptor that closes itself, and the size of one
// read or write of file data.
//
// Making an archive is four parts, each in its own file: the account of
// what the archive lacks and of what its entries cost (PackAccount), the
// walk of the sources and the plan of the package's names and bytes
// (Collector), the archive writer (PackWriter) and the read-back of what
// was written (ReadBack). Unpacking is ZipArchiveWrapper.cpp's own.
#pragma once

#include <cstddef>
#include <unistd.h>

namespace curalis::zip {

constexpr std::size_t kChunk = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    // Gives the descriptor up: it is the caller's to close.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace curalis::zip
