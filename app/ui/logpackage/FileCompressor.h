// Packs the product's log folders, the application's log folder and the
// crash reports of the maker's applications into one zip archive.
//
// The archive is written in-process: no shell and no zip command sees a path,
// so a crash report may be named anything. Entries are named as Info-ZIP
// names a path given on its command line (the absolute path without its
// leading "/"); a path component that begins with "." is stored without its
// dot, so a hidden folder shows up unpacked like any other, without a
// visible copy being made anywhere. Links are never followed: each source is
// reached from its root (the installation root, the home folder, or the
// log folder's parent) without a link on the way. A file that cannot be
// read is left out, and so is what lies past the package's limits
// (ZipPackLimits: a tree too deep, too many names, too many bytes, a name
// longer than unzip tools take); a file too large is cut to its end. Today's
// log (the file the logger is writing, packed from the file the save began
// with) comes first against every limit, then the files of this user and of
// the system newest first, then other users' files (another user can fill
// the shared product folder), in entries as in bytes. What the package
// lacks is named in it, in its notes entry (kNotesEntry), written last; the
// application's log gets one line saying so once it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "ZipArchiveWrapper.h"


class FileCompressor {
public:
    // Only this much of a crash report is read looking for its first line.
    static constexpr std::size_t kMaxHeaderLine = 64 * 1024;
    // What one save leaves out or cuts is named in the package's notes entry
    // up to this many entries (and ZipPackLimits::notesRoom bytes); a line
    // then says how many more are not.
    static constexpr std::size_t kMostNamedLeftOut = 1000;
    // The package's entry naming what it lacks, at its top; only in a
    // package that lacks anything.
    static constexpr const char* kNotesEntry = IntegrationLogger::kPackageNotesName;

    // The sources start with the product folders of `locations`, followed
    // by the logger's log folder (once, and only when the logger has one).
    // `limits` are lowered only by tests.
    FileCompressor(IntegrationLogger& logger, LogPackageLocations locations, const ZipPackLimits& limits = {});

    // The fixed sources of every package.
    const std::vector<std::string>& logFilesPath() const { return logFilesPath_; }

    // The crash reports to take: regular files named "*.ips" directly in
    // either report folder (reached from the home folder without a link)
    // whose header's "bundleID" contains "com.talmoro", in the order the
    // folders list them.
    std::vector<std::string> getCrashLogPath() const;
    // The "bundleID" text of the JSON object on a report's first line; none
    // when the file cannot be read, the line is longer than kMaxHeaderLine,
    // or it holds no such member.
    static std::optional<std::string> getBundleIDFromCrashLog(const std::string& filePath);

    // Replaces whatever lies at `destinationPath` with an archive of the
    // sources that exist. False when the old archive cannot be removed, when
    // nothing is there to pack (no source, or only one with the
    // application's own log file empty), or when no archive was written.
    // `logHeld`: the bytes today's log held when the save began (by default
    // its size when the archive is begun), which the package keeps whole
    // when they fit in a file's bytes. `logFd`: today's log as it was opened
    // when the save began (borrowed): the package packs it from there,
    // whatever stands at its name by then, and says what changed; -1: it is
    // opened when the archive is begun. `logFdPath`: the logger's file that
    // `logFd` was opened at. When the logger writes to another file by the
    // time the archive is begun (a new day began, or it was configured
    // again), that file is today's log, opened then, and `logFd` and
    // `logHeld` are not used: the file the save began with is packed as any
    // other of the folder's files, under its own name.
    bool compressFiles(const std::vector<std::string>& sourcePaths, const std::string& destinationPath,
                       std::optional<std::uint64_t> logHeld = std::nullopt, int logFd = -1,
                       const std::string& logFdPath = {});

    // Tests: called as the package passes each stage of its writing.
    void setPackStageHook(std::function<void(ZipPackStage)> hook) { stageHook_ = std::move(hook); }

    // The name `path` gets inside the archive ("/a/.b/c" gives "a/b/c").
    static std::string visibleEntryName(const std::string& path);
    // True only when the file's size is 0 (a link is not followed).
    static bool isFileEmpty(const std::string& path);

private:
    static std::optional<std::string> bundleIDFromHeader(int fd, const std::string& filePath);
    // The folder a source is reached from: the installation root for a
    // product folder, the home folder for a crash report, else none (the
    // source's own folder).
    std::string rootOf(const std::string& source) const;
    // Whether the source is there, reached from its root without a link.
    bool reachable(const std::string& source) const;

    IntegrationLogger& logger_;
    LogPackageLocations locations_;
    ZipPackLimits limits_;
    std::function<void(ZipPackStage)> stageHook_;
    std::vector<std::string> logFilesPath_;
};
