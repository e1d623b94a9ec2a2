// Whole-file reads of local files that another program, or the user, can
// replace by something else: a folder, a named pipe, a device, a file of any
// size. Only a regular file (links followed) is read; the open never blocks
// (a named pipe without a writer would stall the caller for good), and a file
// over the caller's size limit is refused before it is held in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace curalis::platform {

// The size limit of the small data files read whole: settings, property
// lists (the server list, Info.plist files), strings tables, the colour
// table, XML and other data files. Ours are a few kilobytes; the parsers
// hold many times a file's size while they read it (a 100 MB server list
// took 1.2 GB), so anything past 1 MiB is refused as a damaged file.
inline constexpr std::size_t kMaxDataFileSize = 1u << 20;

struct LocalFileRead {
    enum class Status {
        Ok,
        Missing,     // nothing at the path (or a folder on the way is missing)
        NotRegular,  // a folder, a named pipe, a socket or a device
        TooLarge,    // more bytes than the limit
        Unreadable,  // no permission, or an error while reading
    };
    Status status = Status::Missing;
    std::string data;  // the whole content when Ok
    int error = 0;     // errno when Unreadable

    bool ok() const { return status == Status::Ok; }
    // A short English phrase for log lines ("is not a regular file").
    const char* reason() const;
};

// Reads the regular file at `path` whole when it holds at most `maxBytes`.
// A file that grows past the limit while it is read is refused as well.
LocalFileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Opens `path` for reading without blocking and only when it is a regular
// file; the descriptor (close-on-exec, blocking mode restored) or -1 with
// errno set (ENOENT/ENOTDIR missing, EINVAL not a regular file).
int openRegularFile(const std::filesystem::path& path);

}  // namespace curalis::platform
