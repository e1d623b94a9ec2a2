// Bundle resources, opening a folder in the desktop's file browser, and small
// file helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

class ZKFileManager {
public:
    // Remembers the path and opens the folder that contains it (xdg-open,
    // started without a shell and not waited for).
    void openFolder(const std::string& path);
    // Whether the bundle holds resource name.type and a file exists there.
    bool checkFileExists(const std::string& name, const std::string& type) const;
    // The resource's content as text; none (and error() set, a console line
    // printed) when it cannot be read, is no regular file, is larger than
    // kMaxDataFileSize (platform/LocalFile.h) or is not UTF-8.
    std::optional<std::string> readFile(const std::string& name, const std::string& type);
    // The text cut at every "\r" and "\n" ("a\r\nb" gives "a", "", "b").
    static std::vector<std::string> fileContentToArray(const std::string& text);
    // Transfer rate of the file at `path` over `timeMs` milliseconds, as
    // "%6.1fKB/s" below 1,500,000 bytes per second, else "%6.1fMB/s".
    static std::string checkFileSize(const std::string& path, float timeMs);

    const std::string& fileURL() const { return fileURL_; }
    const std::string& error() const { return error_; }

private:
    std::string fileURL_;
    std::string error_;
};
