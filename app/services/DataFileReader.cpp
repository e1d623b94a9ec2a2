#include "DataFileReader.h"

#include "TextUtil.h"
#include "platform/LocalFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::pair<std::size_t, std::size_t>> rangeOfData_dd(std::string_view buffer,
                                                                  std::string_view delimiter) {
    if (buffer.empty() || delimiter.empty()) return std::nullopt;
    const std::size_t at = buffer.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    return std::make_pair(at, delimiter.size());
}

std::unique_ptr<DataFileReader> DataFileReader::initWithFilePath(const std::string& path) {
    // Only a regular file, opened without blocking on a named pipe.
    const int fd = curalis::platform::openRegularFile(path);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<DataFileReader>(
        new DataFileReader(path, fd, static_cast<std::uint64_t>(st.st_size)));
}

DataFileReader::DataFileReader(std::string path, int fd, std::uint64_t totalLength)
    : filePath_(std::move(path)), fd_(fd), totalLength_(totalLength) {}

DataFileReader::~DataFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads chunk by chunk from the current offset until the delimiter or the
// end of the file; the offset moves past the bytes kept.
std::optional<std::string> DataFileReader::readLine() {
    lineTooLong_ = false;
    if (currentOffset_ >= totalLength_) return std::nullopt;
    std::string line;
    std::string chunk(chunkSize_, '\0');
    // A delimiter split across two chunks is still found: search the tail of
    // the kept bytes together with the new chunk.
    while (currentOffset_ < totalLength_) {
        const ssize_t got = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(currentOffset_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            currentOffset_ = totalLength_;  // file shrank or failed: treat as its end
            break;
        }
        const std::size_t overlap = std::min(line.size(), lineDelimiter_.size() - 1);
        const std::size_t searchFrom = line.size() - overlap;
        line.append(chunk.data(), static_cast<std::size_t>(got));
        if (auto range = rangeOfData_dd(std::string_view(line).substr(searchFrom), lineDelimiter_)) {
            const std::size_t end = searchFrom + range->first + range->second;
            currentOffset_ += end - (line.size() - static_cast<std::size_t>(got));
            line.resize(end);
            break;
        }
        currentOffset_ += static_cast<std::uint64_t>(got);
        if (line.size() > maxLineLength_) {
            lineTooLong_ = true;
            currentOffset_ = totalLength_;
            return std::nullopt;
        }
    }
    if (!curalis::text::isValidUtf8(line)) return std::nullopt;
    return line;
}

std::optional<std::string> DataFileReader::readTrimmedLine() {
    auto line = readLine();
    if (!line) return std::nullopt;
    return curalis::text::trimWhitespaceAndNewlines(*line);
}
