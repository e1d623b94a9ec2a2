// The account of an archive being made: what each entry costs the package
// (its headers, its name twice, its data at their packed most), the texts
// that say why an entry is left out or cut, and the record of what the
// archive lacks, told to the caller as it is found and kept for the notes
// entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "ZipArchiveWrapper.h"

namespace curalis::zip {

using Limits = ZipArchiveWrapper::PackLimits;
using Options = ZipArchiveWrapper::PackOptions;

std::string bytesText(std::uint64_t bytes);

// What an entry costs the package beside its data, as minizip writes it: a
// local header (30 bytes) and a central directory header (46 bytes), each
// with the name; an entry written as zip64 (only when a file may pass
// 4 GiB) has an extra field of 20 bytes in the first and at most 28 in the
// second.
constexpr std::uint64_t kLocalHeader = 30;
constexpr std::uint64_t kCentralHeader = 46;
constexpr std::uint64_t kZip64CentralExtra = 28;
constexpr std::uint64_t kZip64Extras = 20 + kZip64CentralExtra;
// The end of the central directory (22 bytes, no comment), and the zip64
// end record and its locator (56 + 20) that minizip adds past 65535
// entries or 4 GiB.
constexpr std::uint64_t kEndRecords = 22 + 56 + 20;
// A line of the notes names a path whole, however long (the notes' room
// bounds them all).
constexpr std::size_t kNotesTextLimit = 64 * 1024;

std::uint64_t entryCost(std::uint64_t nameLength, bool zip64);
// What an entry's name and central header take of the directory minizip
// holds in memory until the archive is closed (Limits::largestDirectory).
std::uint64_t directoryCost(std::uint64_t nameLength, bool zip64);

// The most bytes a file's data takes once packed: zlib's bound for a raw
// deflate stream made as openEntry makes one (default level, 15 window
// bits, memory level 8, default strategy): the bytes and about 0.03 %.
class PackedBound {
public:
    PackedBound();
    ~PackedBound();
    PackedBound(const PackedBound&) = delete;
    PackedBound& operator=(const PackedBound&) = delete;

    // The packed form of `bytes` bytes at its largest (without a stream,
    // zlib's looser bound for any settings).
    std::uint64_t of(std::uint64_t bytes);
    // The most bytes whose packed form fits in `room` (0 also when none does).
    std::uint64_t most(std::uint64_t room);

private:
    z_stream stream_{};
    bool ready_ = false;
};

// Why a file gets only `allowance` bytes (0: none) under `limits`.
std::string cutCause(std::uint64_t allowance, const Limits& limits);
// What is packed of a file cut to its end (`kept` of `size` bytes, its
// allowance having been `allowance`), and why.
std::string lastPart(std::uint64_t kept, std::uint64_t size, std::uint64_t allowance, const Limits& limits);
// What is packed of a file whose start is kept (`kept` of `size` bytes,
// which it had grown to from `held` when its save began, past `limit`).
std::string firstPart(std::uint64_t kept, std::uint64_t size, std::uint64_t held, std::uint64_t limit);
// Why an entry whose name would be `length` bytes long is left out.
std::string longNameCause(std::uint64_t length);

// What an archive lacks, in whole or in part: told to the caller as it is
// found (SkippedHandler), and kept to be written as the notes entry. Up to
// `mostNamed` are named, in no more bytes than the notes' room (set once
// the package's bytes are planned, limitRoom); past either they are only
// counted. What is ours (this user's or the system's) is named first: a
// line of another user's makes room for it, so names another user plants
// cannot keep the notes from naming this user's files. One told once can
// be told again with what became of it in the end: its line is replaced,
// so the notes name each one once, with its final cause.
class PackAccount {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    PackAccount(const ZipArchiveWrapper::SkippedHandler& skipped, std::size_t mostNamed);

    // Something left out or cut, found now: told and kept; `ours` when it
    // is this user's or the system's. Its item.
    std::uint32_t tell(const std::string& path, const std::string& why, bool inPart, bool ours);
    // What became in the end of one told before, when it changed for good:
    // told again (the file changed since) or only kept (`quietly`: the
    // same cause with the final figures). A line that no longer fits the
    // room is only counted.
    void retell(std::uint32_t item, const std::string& path, const std::string& why, bool inPart, bool quietly);
    // One told before that was packed whole after all (it shrank).
    void withdraw(std::uint32_t item);
    // More about one told before: told, and added to its line.
    void amend(std::uint32_t item, const std::string& path, const std::string& more, bool inPart);
    // More left out, named through one told (the folder they lie in):
    // counted, never named.
    void countMore(std::uint64_t more) { count_ += more; }
    // From now on the named lines take no more than `bytes` bytes: those
    // named so far that do not fit, ours in the order told and then the
    // others in the order told, are only counted.
    void limitRoom(std::uint64_t bytes);

    bool empty() const { return count_ == 0; }

    std::string text(const Limits& limits) const;
    // The most the notes take beside their named lines.
    std::size_t fixedTextMost(const Limits& limits) const;

private:
    // One told: only those named have a line (lines_), so a flood of what
    // is left out costs two bytes each.
    struct Item {
        bool named = false;
        bool ours = true;
    };

    // Names the item with `line` when there is a name and room left for it;
    // one of ours takes the place of other users' lines when that makes
    // room, the last named first.
    void name(std::uint32_t item, std::string line);
    void unname(std::uint32_t item);
    std::string head(const Limits& limits) const;
    // `room`: the named lines' bytes (UINT64_MAX: not bounded).
    std::string tail(std::uint64_t unnamed, std::uint64_t count, std::uint64_t room) const;
    void report(const std::string& path, const std::string& why, bool inPart) const;
    static std::string lineOf(const std::string& path, const std::string& why, bool inPart);
    // The fewest bytes lineOf can give (without its line feed).
    static std::uint64_t leastLineSize(const std::string& path, const std::string& why, bool inPart);

    const ZipArchiveWrapper::SkippedHandler& skipped_;
    std::size_t mostNamed_;
    std::vector<Item> items_;
    std::unordered_map<std::uint32_t, std::string> lines_;  // of the items named
    std::uint64_t count_ = 0;
    std::uint64_t named_ = 0;
    std::uint64_t roomLeft_ = UINT64_MAX;
    std::uint64_t room_ = UINT64_MAX;
    // Other users' named items, in the order named (an item no longer
    // named is passed over), their count and their lines' bytes.
    std::vector<std::uint32_t> othersNamed_;
    std::uint64_t othersCount_ = 0;
    std::uint64_t othersBytes_ = 0;
};

}  // namespace curalis::zip
