/*
 * Resolves bundle resources, reads them as checked UTF-8 text, opens a path's containing folder in
 * the desktop file browser, splits text into lines and formats a transfer rate. checkFileExists
 * and readFile both look up name.type through the main bundle. readFile records each failure in
 * error_ and clears it on success, so error() always describes the most recent read.
 */
#include "ZKFileManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/Bundle.h"
#include "platform/LocalFile.h"
#include "platform/ProcessRunner.h"
#include "TextUtil.h"

namespace fs = std::filesystem;

void ZKFileManager::openFolder(const std::string& path)
{
    // Stored before the folder check, so fileURL() holds the path even when nothing is opened.
    fileURL_ = path;
    const fs::path folder = fs::path(path).parent_path();
    // A bare name such as "report.txt" has an empty parent path, so no process is started.
    if (folder.empty()) {
        return;
    }
    curalis::platform::ProcessRunner::spawnDetached({"xdg-open", folder.string()});
}

bool ZKFileManager::checkFileExists(const std::string& name, const std::string& type) const
{
    const auto path = curalis::platform::Bundle::main().pathForResource(name, type);
    std::error_code ec;
    // The error_code overload makes a failed existence check return false instead of throwing.
    return path && fs::exists(*path, ec);
}

std::optional<std::string> ZKFileManager::readFile(const std::string& name, const std::string& type)
{
    const auto path = curalis::platform::Bundle::main().pathForResource(name, type);
    auto fail = [&](const std::string& description) -> std::optional<std::string> {
        error_ = description;
        std::fprintf(stderr, "Error reading file: %s\n", description.c_str());
        return std::nullopt;
    };
    if (!path) {
        return fail("The resource " + name + "." + type + " is not in the bundle.");
    }
    auto file = curalis::platform::readRegularFile(*path, curalis::platform::kMaxDataFileSize);
    // Only an open failure carries an errno text; every other failed read uses the reader's own
    // reason.
    if (file.status == curalis::platform::LocalFileRead::Status::Unreadable) {
        return fail("The file " + path->string() + " could not be opened: " + std::strerror(file.error));
    }
    if (!file.ok()) {
        return fail("The file " + path->string() + " " + file.reason() + ".");
    }
    std::string text = std::move(file.data);
    if (!curalis::text::isValidUtf8(text)) {
        return fail("The file " + path->string() + " is not valid UTF-8 text.");
    }
    // Cleared so that error() never reports an earlier failure after a successful read.
    error_.clear();
    return text;
}

std::vector<std::string> ZKFileManager::fileContentToArray(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string current;
    for (const char c : text) {
        // Each separator closes a piece, so "\r\n" leaves an empty piece, a trailing newline
        // leaves a trailing empty piece, and empty text gives one empty piece.
        if (c == '\r' || c == '\n') {
            pieces.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    pieces.push_back(std::move(current));
    return pieces;
}

std::string ZKFileManager::checkFileSize(const std::string& path, float timeMs)
{
    std::string expanded = path;
    if (!expanded.empty() && expanded[0] == '~') {
        // Only "~" alone or a path starting with "~/" is expanded; "~user/x" is kept unchanged.
        if (const char* home = std::getenv("HOME"); home != nullptr && (expanded.size() == 1 || expanded[1] == '/')) {
            expanded = home + expanded.substr(1);
        }
    }
    struct stat st {};
    // 64-bit size: files beyond 2 GiB must not wrap.
    const std::int64_t size = ::stat(expanded.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    // With timeMs zero or negative, the size itself is used as the rate. For example, 3,000,000
    // bytes over 2000 ms gives 1,500,000 B/s, which is not below the threshold and prints "
    // 1.5MB/s". A missing file counts as 0 bytes.
    const float rate = timeMs > 0 ? static_cast<float>(size) / (timeMs * 0.001f) : static_cast<float>(size);
    char text[64];
    if (rate < 1500000.0f) {
        std::snprintf(text, sizeof text, "%6.1fKB/s", static_cast<double>(rate * 0.001f));
    } else {
        std::snprintf(text, sizeof text, "%6.1fMB/s", static_cast<double>(rate * 0.000001f));
    }
    return text;
}
