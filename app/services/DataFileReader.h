// Reads a text file line by line in small chunks, for small configuration
// files such as the update list. Lines are returned with their line feed
// (the last line of a file may lack it) and must be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class DataFileReader {
public:
    // Lines longer than this end the reading; lineTooLong() then tells why.
    static constexpr std::uint64_t kDefaultMaxLineLength = 1024 * 1024;

    // Opens the file for reading; none when it cannot be opened or is no
    // regular file (a folder, a named pipe, a device).
    static std::unique_ptr<DataFileReader> initWithFilePath(const std::string& path);
    ~DataFileReader();
    DataFileReader(const DataFileReader&) = delete;
    DataFileReader& operator=(const DataFileReader&) = delete;

    // The next line including its "\n"; none at the end of the file, when the
    // bytes are no valid UTF-8, or when the line is longer than the limit.
    std::optional<std::string> readLine();
    // readLine() with white space and line breaks removed at both ends.
    std::optional<std::string> readTrimmedLine();

    // True when the last readLine() stopped at a line over the limit.
    bool lineTooLong() const { return lineTooLong_; }
    void setMaxLineLength(std::uint64_t bytes) { maxLineLength_ = bytes; }
    const std::string& filePath() const { return filePath_; }

private:
    DataFileReader(std::string path, int fd, std::uint64_t totalLength);

    std::string filePath_;
    int fd_ = -1;
    std::uint64_t currentOffset_ = 0;
    std::uint64_t totalLength_ = 0;
    std::string lineDelimiter_ = "\n";
    std::uint64_t chunkSize_ = 10;
    std::uint64_t maxLineLength_ = kDefaultMaxLineLength;
    bool lineTooLong_ = false;
};

// Position and length of the first occurrence of `delimiter` in `buffer`;
// none for an empty buffer or when it does not occur.
std::optional<std::pair<std::size_t, std::size_t>> rangeOfData_dd(std::string_view buffer,
                                                                  std::string_view delimiter);
