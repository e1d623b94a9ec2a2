#include "ZipArchiveWrapper.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "PathBelow.h"
#include "TextUtil.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

constexpr unsigned long kMadeByUnix = 3u << 8 | 30u;  // host 3 (Unix), zip 3.0
constexpr std::size_t kChunk = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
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

// ---- writing --------------------------------------------------------------

using Limits = ZipArchiveWrapper::PackLimits;
using Options = ZipArchiveWrapper::PackOptions;

std::string bytesText(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

// What an entry costs the package beside its data, as minizip writes it: a
// local header (30 bytes) and a central directory header (46 bytes), each
// with the name; an entry written as zip64 (only when a file may pass
// 4 GiB) has an extra field of 20 bytes in the first and at most 28 in the
// second.
constexpr std::uint64_t kLocalHeader = 30;
constexpr std::uint64_t kCentralHeader = 46;
constexpr std::uint64_t kZip64Extras = 20 + 28;
// The end of the central directory (22 bytes, no comment), and the zip64
// end record and its locator (56 + 20) that minizip adds past 65535
// entries or 4 GiB.
constexpr std::uint64_t kEndRecords = 22 + 56 + 20;
// A line of the notes names a path whole, however long (the notes' room
// bounds them all).
constexpr std::size_t kNotesTextLimit = 64 * 1024;

std::uint64_t entryCost(std::uint64_t nameLength, bool zip64)
{
    return kLocalHeader + kCentralHeader + 2 * nameLength + (zip64 ? kZip64Extras : 0);
}

// The most bytes a file's data takes once packed: zlib's bound for a raw
// deflate stream made as openEntry makes one (default level, 15 window
// bits, memory level 8, default strategy): the bytes and about 0.03 %.
class PackedBound {
public:
    PackedBound()
    {
        ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~PackedBound()
    {
        if (ready_) {
            deflateEnd(&stream_);
        }
    }
    PackedBound(const PackedBound&) = delete;
    PackedBound& operator=(const PackedBound&) = delete;

    // The packed form of `bytes` bytes at its largest (without a stream,
    // zlib's looser bound for any settings).
    std::uint64_t of(std::uint64_t bytes)
    {
        return deflateBound(ready_ ? &stream_ : Z_NULL, static_cast<uLong>(bytes));
    }
    // The most bytes whose packed form fits in `room` (0 also when none does).
    std::uint64_t most(std::uint64_t room)
    {
        std::uint64_t low = 0;
        std::uint64_t high = room;  // the packed form is never smaller than the bytes' count
        while (low < high) {
            const std::uint64_t middle = low + (high - low + 1) / 2;
            if (of(middle) <= room) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return low;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// Why a file gets only `allowance` bytes (0: none) under `limits`.
std::string cutCause(std::uint64_t allowance, const Limits& limits)
{
    return allowance > 0 && allowance == limits.largestFile
               ? "a file is packed up to " + bytesText(limits.largestFile)
               : "the package holds at most " + bytesText(limits.largestPackage);
}

// What is packed of a file cut to its end (`kept` of `size` bytes, its
// allowance having been `allowance`), and why.
std::string lastPart(std::uint64_t kept, std::uint64_t size, std::uint64_t allowance, const Limits& limits)
{
    return "only its last " + bytesText(kept) + " of " + bytesText(size) + ", from the first line that begins in them: " +
           cutCause(allowance, limits);
}

// What is packed of a file whose start is kept (`kept` of `size` bytes,
// which it had grown to from `held` when its save began, past `limit`).
std::string firstPart(std::uint64_t kept, std::uint64_t size, std::uint64_t held, std::uint64_t limit)
{
    return "only its first " + bytesText(kept) + " of " + bytesText(size) + ": it grew from " + bytesText(held) +
           " since its save began, past the " + bytesText(limit) + " it could take";
}

// Why an entry whose name would be `length` bytes long is left out.
std::string longNameCause(std::uint64_t length)
{
    return "its name in the package would be " + bytesText(length) + " long: unzip tools take names of at most " +
           bytesText(ZipArchiveWrapper::kLongestEntryName);
}

// The growing file's path as the walk shows paths (absolute, normal).
std::string growingPath(const Options& options)
{
    return options.growingFile.empty() ? std::string() : fs::absolute(options.growingFile).lexically_normal().string();
}

// Whether `name` is one of the temporary names writeArchive gives an
// archive named `archiveName` beside it: "." + name + "." + six characters
// of mkstemp.
bool isTemporaryName(const std::string& name, const std::string& archiveName)
{
    const std::string prefix = "." + archiveName + ".";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes temporary archives that earlier writes of `path` left beside it
// (a program ended while it packed): only regular files of ours with that
// name pattern, never through a link, and none a live writer still holds
// (writeArchive keeps a lock on its temporary file while it writes).
void removeStaleTemporaries(const fs::path& path)
{
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string archiveName = path.filename().string();
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return;
    }
    DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(listing)) {
        if (isTemporaryName(e->d_name, archiveName)) {
            stale.emplace_back(e->d_name);
        }
    }
    ::closedir(listing);
    for (const auto& name : stale) {
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid()) {
            continue;
        }
        FileDescriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (file.get() < 0 || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &opened) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            continue;  // being written, or replaced meanwhile
        }
        ::unlinkat(dir.get(), name.c_str(), 0);
    }
}

// What an archive lacks, in whole or in part: told to the caller as it is
// found (SkippedHandler), and kept to be written as the notes entry. Up to
// `mostNamed` are named, in no more bytes than the notes' room (set once
// the package's bytes are planned, limitRoom); past either they are only
// counted. One told once can be told again with what became of it in the
// end: its line is replaced, so the notes name each one once, with its
// final cause.
class PackAccount {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    PackAccount(const ZipArchiveWrapper::SkippedHandler& skipped, std::size_t mostNamed)
        : skipped_(skipped), mostNamed_(mostNamed)
    {
    }

    // Something left out or cut, found now: told and kept. Its item.
    std::uint32_t tell(const std::string& path, const std::string& why, bool inPart)
    {
        report(path, why, inPart);
        ++count_;
        items_.emplace_back();
        const auto item = static_cast<std::uint32_t>(items_.size() - 1);
        name(item, lineOf(path, why, inPart));
        return item;
    }
    // What became in the end of one told before, when it changed for good:
    // told again (the file changed since) or only kept (`quietly`: the
    // same cause with the final figures). A line that no longer fits the
    // room is only counted.
    void retell(std::uint32_t item, const std::string& path, const std::string& why, bool inPart, bool quietly)
    {
        if (!quietly) {
            report(path, why, inPart);
        }
        if (item != kNone && items_[item].named) {
            unname(item);
            name(item, lineOf(path, why, inPart));
        }
    }
    // One told before that was packed whole after all (it shrank).
    void withdraw(std::uint32_t item)
    {
        if (item != kNone) {
            unname(item);
            --count_;
        }
    }
    // From now on the named lines take no more than `bytes` bytes: those
    // named so far that do not fit, in the order told, are only counted.
    void limitRoom(std::uint64_t bytes)
    {
        roomLeft_ = bytes;
        for (std::uint32_t item = 0; item < items_.size(); ++item) {
            if (!items_[item].named) {
                continue;
            }
            const std::uint64_t size = items_[item].line.size() + 1;
            if (size <= roomLeft_) {
                roomLeft_ -= size;
            } else {
                items_[item].named = false;
                items_[item].line.clear();
                --named_;
            }
        }
        room_ = bytes;
    }

    bool empty() const { return count_ == 0; }

    std::string text(const Limits& limits) const
    {
        std::string text = head(limits);
        for (const auto& item : items_) {
            if (item.named) {
                text += item.line + "\n";
            }
        }
        return text + tail(count_ - named_, count_, room_);
    }
    // The most the notes take beside their named lines.
    std::size_t fixedTextMost(const Limits& limits) const
    {
        return head(limits).size() + tail(UINT64_MAX, UINT64_MAX, UINT64_MAX - 1).size();
    }

private:
    struct Item {
        std::string line;  // empty when not named
        bool named = false;
    };

    // Names the item with `line` when there is a name and room left for it.
    void name(std::uint32_t item, std::string line)
    {
        const std::uint64_t size = line.size() + 1;
        if (named_ < mostNamed_ && size <= roomLeft_) {
            roomLeft_ -= size;
            ++named_;
            items_[item].line = std::move(line);
            items_[item].named = true;
        }
    }
    void unname(std::uint32_t item)
    {
        if (items_[item].named) {
            roomLeft_ += items_[item].line.size() + 1;
            --named_;
            items_[item].line.clear();
            items_[item].named = false;
        }
    }

    std::string head(const Limits& limits) const
    {
        return "This archive lacks what is named below, in whole or in part.\n"
               "Its limits: " +
               bytesText(limits.largestFile) + " of a file, " + bytesText(limits.largestPackage) +
               " in all (names, headers and these notes included), " + std::to_string(limits.deepestFolder) +
               " folders below a source, " + std::to_string(limits.mostEntries) + " entries, names of at most " +
               bytesText(ZipArchiveWrapper::kLongestEntryName) + ".\n";
    }
    // `room`: the named lines' bytes (UINT64_MAX: not bounded).
    std::string tail(std::uint64_t unnamed, std::uint64_t count, std::uint64_t room) const
    {
        std::string text;
        if (unnamed > 0) {
            text += "Not named here: " + std::to_string(unnamed) + " more left out or cut (these notes name at most " +
                    std::to_string(mostNamed_) + " entries" +
                    (room == UINT64_MAX ? std::string() : " in " + bytesText(room)) + ").\n";
        }
        return text + std::to_string(count) + (count == 1 ? " entry" : " entries") + " left out or cut in all.\n";
    }

    void report(const std::string& path, const std::string& why, bool inPart) const
    {
        if (skipped_) {
            skipped_(path, why, inPart);
        } else {
            std::fprintf(stderr, "zip %s %s: %s\n", inPart ? "cut" : "skipped", path.c_str(), why.c_str());
        }
    }

    static std::string lineOf(const std::string& path, const std::string& why, bool inPart)
    {
        return std::string(inPart ? "packed in part: " : "not packed: ") +
               curalis::text::forLogLine(path, kNotesTextLimit) + " (" + curalis::text::forLogLine(why) + ")";
    }

    const ZipArchiveWrapper::SkippedHandler& skipped_;
    std::size_t mostNamed_;
    std::vector<Item> items_;
    std::uint64_t count_ = 0;
    std::uint64_t named_ = 0;
    std::uint64_t roomLeft_ = UINT64_MAX;
    std::uint64_t room_ = UINT64_MAX;
};

// The top of one source: a file, or a folder taken with everything below
// it, reached from its root folder without following any link (PathBelow).
struct Top {
    int rootFd = -1;                      // borrowed from the Roots of the call
    std::vector<std::string> components;  // below the root
    std::string entryName;                // "Logs" for the folder Logs
    std::string path;                     // as messages show it
};

// One entry of an archive being written. Only its own name is kept: the
// whole name is built again from its chain of folders when it is written,
// so a tree costs one name per entry however deep it is.
struct Node {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t top = 0;
    std::uint32_t parent = kNone;  // the folder entry it lies in; none for a top
    std::string name;              // empty for a top
    mode_t mode = 0;
    uid_t owner = 0;
    std::time_t mtime = 0;
    std::uint64_t size = 0;        // of a file, when it was looked at
    std::uint64_t allowance = 0;   // of a file: the bytes the plan gives it
    std::uint64_t nameLength = 0;  // of its entry name, without a folder's "/"
    std::uint64_t keep = 0;        // planned to keep its start: the bytes it keeps whole
    // Whole; in part keeping its end, or its start (the growing file, whose
    // bytes held when its save began fit); left out.
    enum class Plan : std::uint8_t { Whole, InPart, Head, LeftOut } plan = Plan::Whole;
    bool paid = false;  // a folder whose name and headers the plan counted
    std::uint32_t told = PackAccount::kNone;  // its item in the account, once told
    bool isDir() const { return S_ISDIR(mode); }
};

// Collects the entries of one archive, within its limits: folders no
// deeper than the limit, no more names looked at than the limit, no name
// longer than unzip tools take; then plans the package's bytes (plan()).
// The growing file comes first against each of them. What is left out or
// cut is told as it is found, so it is all told before the first entry is
// written.
class Collector {
public:
    Collector(const Limits& limits, PackAccount& account, const fs::path& archive, const Options& options)
        : limits_(limits), account_(account), archive_(archive), growing_(growingPath(options)),
          notesEntry_(options.notesEntry), growingHeld_(options.growingFileHeld),
          zip64_(std::min(limits.largestFile, limits.largestPackage) >= 0xFFFFFFFFull),
          // The notes entry is one of the names.
          namesLeft_(limits.mostEntries - std::min<std::size_t>(limits.mostEntries, options.notesEntry.empty() ? 0 : 1))
    {
    }

    // Counts the growing file first against the names: before any source
    // is walked, a name is kept for the top of the first of `sources` that
    // holds it, for each folder on its way and for the file. Those folders
    // are not held to the depth limit either.
    void reserveGrowing(const std::vector<std::string>& sources)
    {
        if (growing_.empty()) {
            return;
        }
        struct stat st {};
        if (!growingHeld_ && ::lstat(growing_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            growingHeld_ = static_cast<std::uint64_t>(st.st_size);
        }
        for (const auto& source : sources) {
            const std::string prefix = source.ends_with('/') ? source : source + "/";
            if (growing_ != source && !growing_.starts_with(prefix)) {
                continue;
            }
            growingSource_ = source;
            for (const auto& part : fs::path(growing_ == source ? std::string() : growing_.substr(prefix.size()))) {
                growingWay_.push_back(part.string());
            }
            const std::size_t names = std::min(namesLeft_, 1 + growingWay_.size());
            namesLeft_ -= names;
            return;
        }
    }

    // Adds one source found under its root: a folder, or a regular file
    // (opened now to see that it can be read); a link or anything else is
    // left out. A source that cannot be opened is told and left out.
    void addSource(int rootFd, std::vector<std::string> components, const std::string& entryName,
                   const std::string& path)
    {
        if (components.empty()) {
            return;  // a root is never a source of its own
        }
        const bool holdsGrowing = !growingTaken_ && !growingSource_.empty() && path == growingSource_;
        if (namesLeft_ == 0 && !holdsGrowing) {
            leftOut(path, "the package looks at no more than " + std::to_string(limits_.mostEntries) + " names");
            return;
        }
        std::vector<std::string> parent(components.begin(), components.end() - 1);
        FileDescriptor folder(curalis::files::openBelow(rootFd, parent, O_RDONLY | O_DIRECTORY));
        if (folder.get() < 0) {
            if (errno != ENOENT) {
                leftOut(path, std::strerror(errno));  // a link on the way, or no access
            }
            return;
        }
        const std::string leaf = components.back();
        struct stat st {};
        if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || excluded(path)) {
            return;
        }
        if (holdsGrowing) {
            growingTaken_ = true;  // its name was kept
        } else {
            --namesLeft_;
        }
        const auto top = static_cast<std::uint32_t>(tops_.size());
        const std::uint64_t nameLength = entryName.size();
        if (S_ISDIR(st.st_mode)) {
            if (nameLength + 1 > ZipArchiveWrapper::kLongestEntryName) {
                leftOut(path, longNameCause(nameLength + 1));
                return;
            }
            FileDescriptor dir(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.get() < 0) {
                leftOut(path, std::strerror(errno));
                return;
            }
            tops_.push_back({rootFd, std::move(components), entryName, path});
            nodes_.push_back(nodeOf(top, Node::kNone, {}, st, nameLength));
            walk(dir.get(), static_cast<std::uint32_t>(nodes_.size() - 1), 0, holdsGrowing ? 0 : kNoWay);
        } else if (S_ISREG(st.st_mode)) {
            if (nameLength > ZipArchiveWrapper::kLongestEntryName) {
                leftOut(path, longNameCause(nameLength));
                return;
            }
            FileDescriptor file(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file.get() < 0) {
                leftOut(path, std::strerror(errno));
                return;
            }
            tops_.push_back({rootFd, std::move(components), entryName, path});
            addFile(nodeOf(top, Node::kNone, {}, st, nameLength), path);
        }
    }

    // Leaves out every entry whose name an earlier entry already has: a
    // source inside another one, or two that differ only in a leading dot,
    // would store the same names twice; the first one stays. Only sources
    // whose names meet another source's are compared.
    void dropRepeatedNames()
    {
        std::vector<bool> meets(tops_.size(), false);
        for (std::size_t i = 0; i < tops_.size(); ++i) {
            for (std::size_t j = 0; j < tops_.size(); ++j) {
                meets[i] = meets[i] || (i != j && namesMeet(tops_[i].entryName, tops_[j].entryName));
            }
        }
        std::unordered_set<std::string> stored;
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            const Node& node = nodes_[i];
            if (!meets[node.top]) {
                continue;
            }
            if (!stored.insert(entryNameOf(i)).second) {
                dropped_.insert(i);
                if (i == growingNode_) {
                    growingNode_ = Node::kNone;
                }
            }
        }
    }

    // Plans the package's bytes, which are the archive's own (each file's
    // data at its packed most, each entry's name twice and headers): first
    // the end records; then the growing file (with room for what it gains
    // while the archive is made) and the folders on its way, leaving room
    // for the notes entry's first and last lines; then the notes entry,
    // its text up to the notes' room; then the files of this user and of
    // the system, newest first, then the files of other users, newest
    // first, each with the folders on its way not yet counted, each up to
    // the file limit and what is left; last the folders no file needed, a
    // folder before what lies in it. A file that does not fit whole is cut
    // (its end is packed), one that finds no room is left out, and so is a
    // folder; each is told.
    void plan()
    {
        std::uint64_t left = limits_.largestPackage;
        const auto take = [&left](std::uint64_t cost) { left -= std::min(left, cost); };
        take(kEndRecords);
        const std::uint64_t notesHeaders = notesEntry_.empty() ? 0 : entryCost(notesEntry_.size(), false);
        const std::uint64_t notesFixed = notesEntry_.empty() ? 0 : account_.fixedTextMost(limits_);
        if (growingNode_ != Node::kNone) {
            Node& node = nodes_[growingNode_];
            // It has grown since it was looked at, and grows while the
            // archive is made.
            FileDescriptor file(curalis::files::openBelow(rootFdOf(growingNode_), componentsOf(growingNode_),
                                                          O_RDONLY | O_NONBLOCK));
            struct stat st {};
            if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
                node.size = static_cast<std::uint64_t>(st.st_size);
            }
            const std::uint64_t room = node.size + std::min(limits_.growingFileRoom, UINT64_MAX - node.size);
            const std::uint64_t kept = notesEntry_.empty() ? 0 : std::min(left, notesHeaders + bound_.of(notesFixed));
            left -= kept;
            planFile(growingNode_, left, room, growingHeld_.value_or(0));
            left += kept;
        }
        if (!notesEntry_.empty()) {
            // Its text may pack to a little more than itself.
            take(notesHeaders);
            const std::uint64_t text = std::min(limits_.notesRoom, bound_.of(0) <= left ? bound_.most(left) : 0);
            take(bound_.of(text));
            account_.limitRoom(text - std::min(text, notesFixed));
        }
        std::vector<std::uint32_t> order;
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i].isDir() && !dropped(i) && i != growingNode_) {
                order.push_back(i);
            }
        }
        // Another user's files can be planted in a shared folder, dated
        // ahead and sparse: they come after this user's and the system's.
        // A time ahead of now (a clock set wrong, or set on purpose) counts
        // as now.
        const uid_t self = ::geteuid();
        const auto others = [this, self](std::uint32_t i) { return nodes_[i].owner != self && nodes_[i].owner != 0; };
        const std::time_t now = std::time(nullptr);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (others(a) != others(b)) {
                return others(b);
            }
            const std::time_t ta = std::min(nodes_[a].mtime, now);
            const std::time_t tb = std::min(nodes_[b].mtime, now);
            return ta != tb ? ta > tb : nodes_[a].name > nodes_[b].name;
        });
        for (const std::uint32_t i : order) {
            planFile(i, left, nodes_[i].size);
        }
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            Node& node = nodes_[i];
            if (!node.isDir() || node.paid || dropped(i)) {
                continue;
            }
            if (node.parent != Node::kNone && nodes_[node.parent].plan == Node::Plan::LeftOut) {
                node.plan = Node::Plan::LeftOut;  // named with the folder it lies in
                continue;
            }
            const std::uint64_t cost = entryCost(node.nameLength + 1, false);
            if (cost <= left) {
                left -= cost;
                node.paid = true;
                continue;
            }
            node.plan = Node::Plan::LeftOut;
            node.told = account_.tell(
                pathOf(i), "its name and headers (" + bytesText(cost) + "): " + cutCause(0, limits_), false);
        }
        unplanned_ = left;
    }

    bool empty() const { return nodes_.size() == dropped_.size(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
    bool dropped(std::uint32_t node) const { return dropped_.count(node) != 0; }
    Node& node(std::uint32_t index) { return nodes_[index]; }
    const Node& node(std::uint32_t index) const { return nodes_[index]; }
    std::uint32_t growingNode() const { return growingNode_; }
    // The package's bytes no entry was planned to take.
    std::uint64_t unplanned() const { return unplanned_; }
    const Limits& limits() const { return limits_; }
    PackedBound& bound() { return bound_; }
    // Whether file entries are written as zip64 (a file may pass 4 GiB).
    bool zip64() const { return zip64_; }
    int rootFdOf(std::uint32_t index) const { return tops_[nodes_[index].top].rootFd; }

    // "Logs/sub/a.log"; a folder's name ends in "/".
    std::string entryNameOf(std::uint32_t index) const
    {
        std::string name = tops_[nodes_[index].top].entryName + joinedBelow(index);
        if (nodes_[index].isDir()) {
            name += '/';
        }
        return name;
    }
    std::string pathOf(std::uint32_t index) const { return tops_[nodes_[index].top].path + joinedBelow(index); }
    std::vector<std::string> componentsOf(std::uint32_t index) const
    {
        std::vector<std::string> below;
        for (std::uint32_t at = index; nodes_[at].parent != Node::kNone; at = nodes_[at].parent) {
            below.push_back(nodes_[at].name);
        }
        std::vector<std::string> components = tops_[nodes_[index].top].components;
        components.insert(components.end(), below.rbegin(), below.rend());
        return components;
    }

    void leftOut(const std::string& path, const std::string& why) { account_.tell(path, why, false); }

private:
    static constexpr std::size_t kNoWay = SIZE_MAX;

    static Node nodeOf(std::uint32_t top, std::uint32_t parent, std::string name, const struct stat& st,
                       std::uint64_t nameLength)
    {
        Node node;
        node.top = top;
        node.parent = parent;
        node.name = std::move(name);
        node.mode = st.st_mode;
        node.owner = st.st_uid;
        node.mtime = st.st_mtime;
        node.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        node.nameLength = nameLength;
        return node;
    }

    void addFile(Node node, const std::string& path)
    {
        nodes_.push_back(std::move(node));
        if (!growing_.empty() && growingNode_ == Node::kNone && path == growing_) {
            growingNode_ = static_cast<std::uint32_t>(nodes_.size() - 1);
        }
    }

    // Gives the file `index` up to `wanted` bytes of what is `left`, once
    // its name and headers, and those of the folders on its way not counted
    // yet, have found room. One that does not fit whole keeps its end,
    // unless its first `held` bytes (none: 0) fit: then its start.
    void planFile(std::uint32_t index, std::uint64_t& left, std::uint64_t wanted, std::uint64_t held = 0)
    {
        Node& node = nodes_[index];
        std::uint64_t headers = entryCost(node.nameLength, zip64_);
        for (std::uint32_t at = node.parent; at != Node::kNone && !nodes_[at].paid; at = nodes_[at].parent) {
            headers += entryCost(nodes_[at].nameLength + 1, false);
        }
        const std::uint64_t most = std::min(wanted, limits_.largestFile);
        const bool room = headers <= left && bound_.of(0) <= left - headers;
        node.allowance = !room ? 0 : bound_.of(most) <= left - headers ? most : bound_.most(left - headers);
        if (!room || (node.allowance == 0 && node.size > 0)) {
            node.allowance = 0;
            node.plan = Node::Plan::LeftOut;
            node.told = account_.tell(pathOf(index), bytesText(node.size) + ": " + cutCause(0, limits_), false);
            return;
        }
        left -= headers + bound_.of(node.allowance);
        for (std::uint32_t at = node.parent; at != Node::kNone && !nodes_[at].paid; at = nodes_[at].parent) {
            nodes_[at].paid = true;
        }
        if (node.allowance < node.size && held > 0 && held <= node.allowance) {
            node.plan = Node::Plan::Head;
            node.keep = held;
            node.told = account_.tell(pathOf(index), firstPart(node.allowance, node.size, held, node.allowance), true);
        } else if (node.allowance < node.size) {
            node.plan = Node::Plan::InPart;
            node.told =
                account_.tell(pathOf(index), lastPart(node.allowance, node.size, node.allowance, limits_), true);
        }
    }

    // Whether one entry name is the other, or lies below it.
    static bool namesMeet(const std::string& a, const std::string& b)
    {
        const std::string& shorter = a.size() <= b.size() ? a : b;
        const std::string& longer = a.size() <= b.size() ? b : a;
        return longer.compare(0, shorter.size(), shorter) == 0 &&
               (longer.size() == shorter.size() || longer[shorter.size()] == '/');
    }

    // "/sub/a.log" for an entry below its top; empty for a top.
    std::string joinedBelow(std::uint32_t index) const
    {
        std::vector<const std::string*> below;
        for (std::uint32_t at = index; nodes_[at].parent != Node::kNone; at = nodes_[at].parent) {
            below.push_back(&nodes_[at].name);
        }
        std::string text;
        for (auto it = below.rbegin(); it != below.rend(); ++it) {
            text += '/';
            text += **it;
        }
        return text;
    }

    // The archive itself, and temporary archives being written beside it.
    bool excluded(const std::string& path) const
    {
        const fs::path p(path);
        return p == archive_ ||
               (p.parent_path() == archive_.parent_path() &&
                isTemporaryName(p.filename().string(), archive_.filename().string()));
    }

    // Collects everything below the folder `folder` (open as `dirFd`, `level`
    // folders below its top) without following links; links, sockets,
    // devices and pipes are left out. A folder deeper than the limit is left
    // out with everything in it, and so is one whose name would be longer
    // than unzip tools take; a file or folder that cannot be opened is left
    // out; each is told. `wayAt` is the index in growingWay_ of the name
    // below this folder on the growing file's way (kNoWay: not on it): that
    // name was counted before, and is taken even when the names run out.
    void walk(int dirFd, std::uint32_t folder, std::size_t level, std::size_t wayAt)
    {
        const std::string* onWay = wayAt < growingWay_.size() ? &growingWay_[wayAt] : nullptr;
        DIR* listing = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (listing == nullptr) {
            leftOut(pathOf(folder), std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        bool listedInPart = false;
        while (const dirent* e = ::readdir(listing)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || (onWay != nullptr && name == *onWay)) {
                continue;
            }
            if (namesLeft_ == 0) {
                listedInPart = true;
                break;
            }
            --namesLeft_;
            names.push_back(name);
        }
        ::closedir(listing);
        if (listedInPart) {
            account_.tell(pathOf(folder),
                          "only " + std::to_string(names.size()) + " of its names: the package looks at no more than " +
                              std::to_string(limits_.mostEntries) + " names",
                          true);
        }
        if (onWay != nullptr) {
            names.push_back(*onWay);  // when it is not there, fstatat says so below
        }
        std::sort(names.begin(), names.end());
        for (auto& name : names) {
            const bool wayDown = onWay != nullptr && name == *onWay;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            const std::string path = pathOf(folder) + "/" + name;
            if (excluded(path)) {
                continue;
            }
            const std::uint64_t nameLength = nodes_[folder].nameLength + 1 + name.size();
            if (S_ISDIR(st.st_mode)) {
                if (nameLength + 1 > ZipArchiveWrapper::kLongestEntryName) {
                    leftOut(path, longNameCause(nameLength + 1));
                    continue;
                }
                if (level + 1 > limits_.deepestFolder && !wayDown) {
                    leftOut(path, "more than " + std::to_string(limits_.deepestFolder) + " folders below " +
                                      tops_[nodes_[folder].top].path);
                    continue;
                }
                FileDescriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.get() < 0) {
                    leftOut(path, std::strerror(errno));
                    continue;
                }
                nodes_.push_back(nodeOf(nodes_[folder].top, folder, std::move(name), st, nameLength));
                walk(sub.get(), static_cast<std::uint32_t>(nodes_.size() - 1), level + 1, wayDown ? wayAt + 1 : kNoWay);
            } else if (S_ISREG(st.st_mode)) {
                if (nameLength > ZipArchiveWrapper::kLongestEntryName) {
                    leftOut(path, longNameCause(nameLength));
                    continue;
                }
                // Only files this process may read; the others are named, not packed.
                FileDescriptor file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (file.get() < 0) {
                    leftOut(path, std::strerror(errno));
                    continue;
                }
                addFile(nodeOf(nodes_[folder].top, folder, std::move(name), st, nameLength), path);
            }
        }
    }

    const Limits limits_;
    PackAccount& account_;
    const fs::path archive_;
    const std::string growing_;
    const std::string notesEntry_;
    std::optional<std::uint64_t> growingHeld_;  // the bytes it held when its save began
    const bool zip64_;
    PackedBound bound_;
    std::uint32_t growingNode_ = Node::kNone;
    std::string growingSource_;             // the source whose top holds the growing file
    std::vector<std::string> growingWay_;   // the names from that top down to the growing file
    bool growingTaken_ = false;
    std::size_t namesLeft_;
    std::uint64_t unplanned_ = 0;
    std::vector<Top> tops_;
    std::vector<Node> nodes_;
    std::set<std::uint32_t> dropped_;
};

// The root folders of one call, each opened once (its own links followed).
class Roots {
public:
    int open(const std::string& path)
    {
        auto found = fds_.find(path);
        if (found == fds_.end()) {
            found = fds_.emplace(path, FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))).first;
        }
        return found->second.get();
    }

private:
    std::map<std::string, FileDescriptor> fds_;
};

zip_fileinfo fileInfo(mode_t mode, std::time_t mtime)
{
    zip_fileinfo zi{};
    std::tm tm{};
    localtime_r(&mtime, &tm);
    if (tm.tm_year < 80) {  // DOS dates start in 1980
        tm = std::tm{};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    }
    zi.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    zi.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    zi.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    zi.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    zi.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    zi.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    zi.external_fa = (static_cast<uLong>(mode) & 0xFFFFu) << 16;
    if (S_ISDIR(mode)) {
        zi.external_fa |= 0x10;  // MS-DOS directory attribute
    }
    return zi;
}

bool openEntry(zipFile zf, const std::string& name, mode_t mode, std::time_t mtime, bool zip64)
{
    const zip_fileinfo zi = fileInfo(mode, mtime);
    const bool isDir = S_ISDIR(mode);
    return zipOpenNewFileInZip4_64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, isDir ? 0 : Z_DEFLATED,
                                   isDir ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                   nullptr, 0, kMadeByUnix, 0, zip64 ? 1 : 0) == ZIP_OK;
}

// Where the packed part of a file of `size` bytes begins when only its last
// `keep` bytes fit: at the start of the first line that begins in them
// (the cut itself when a line ends just before it), so the entry starts
// with a whole line; at the cut when no line begins in them (one line
// longer than what fits). Nothing is written yet, so a failed read leaves
// the cut where it is.
std::uint64_t cutStart(int fd, std::uint64_t size, std::uint64_t keep)
{
    const std::uint64_t cut = size - keep;
    if (cut == 0) {
        return 0;
    }
    std::vector<char> buffer(kChunk);
    // A line break at cut - 1 up to size - 2 starts a line in what is kept.
    for (std::uint64_t at = cut - 1; at + 1 < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - 1 - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (const void* found = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) {
            return at + static_cast<std::uint64_t>(static_cast<const char*>(found) - buffer.data()) + 1;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return cut;
}

// Where the packed part of a file past `limit` bytes ends when its start is
// kept (it grew since it was planned whole, or since its save began): at
// the end of the last line that ends after the `held` bytes it had then
// (which fit) and within the limit; at the limit when no line ends there.
// Nothing is written yet, so a failed read leaves the end at the limit.
std::uint64_t headEnd(int fd, std::uint64_t held, std::uint64_t limit)
{
    std::vector<char> buffer(kChunk);
    for (std::uint64_t end = limit; end > held;) {
        const std::uint64_t start = end - std::min<std::uint64_t>(buffer.size(), end - held);
        const ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(end - start), static_cast<off_t>(start));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(end - start)) {
            break;
        }
        for (std::uint64_t i = end - start; i > 0; --i) {
            if (buffer[i - 1] == '\n') {
                return start + i;
            }
        }
        end = start;
    }
    return limit;
}

enum class Added { Stored, Skipped, Failed };

// Writes one entry. A file is opened again from its root without following
// links and packed as the plan says: whole; its last `allowance` bytes from
// a line's start; or (the growing file) its first ones, the bytes it held
// when its save began and whole lines after them. A file planned whole may
// take packed bytes no other entry will (`spare`) when it has grown
// meanwhile; one that has grown past that keeps what it held when it was
// planned, and of what it gained as many whole lines as fit, and is told,
// with how much it grew. One that cannot be opened now is told and left
// out, one that cannot be read to its end is stored as far as it was read
// and told; the account keeps the final figures of each one cut. Failed
// only when the archive itself could not be written.
Added addEntry(zipFile zf, Collector& collected, std::uint32_t index, std::uint64_t& spare, PackAccount& account)
{
    Node& node = collected.node(index);
    if (node.isDir()) {
        return openEntry(zf, collected.entryNameOf(index), node.mode, node.mtime, false) && zipCloseFileInZip(zf) == ZIP_OK
                   ? Added::Stored
                   : Added::Failed;
    }
    const Limits& limits = collected.limits();
    PackedBound& bound = collected.bound();
    const std::string path = collected.pathOf(index);
    const bool plannedWhole = node.plan == Node::Plan::Whole;
    auto tell = [&](const std::string& why, bool inPart) {
        if (plannedWhole) {
            node.told = account.tell(path, why, inPart);
        } else {
            account.retell(node.told, path, why, inPart, false);
        }
    };
    // What the plan gave the entry, that no other entry was planned to take.
    const std::uint64_t planned = bound.of(node.allowance);
    FileDescriptor fd(curalis::files::openBelow(collected.rootFdOf(index), collected.componentsOf(index),
                                                O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        tell(fd.get() < 0 ? std::strerror(errno) : "replaced by something other than a file since it was looked at",
             false);
        spare += planned + entryCost(node.nameLength, collected.zip64());
        return Added::Skipped;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // What the file may take: its allowance, and when planned whole what
    // no other entry takes as well, up to the file limit.
    const std::uint64_t limit =
        plannedWhole ? std::min(limits.largestFile, bound.most(planned + spare)) : node.allowance;
    if (limit == 0 && size > 0) {
        tell(bytesText(size) + ": it grew from " + bytesText(node.size) +
                 " since it was looked at, and the package had no room left",
             false);
        spare += planned + entryCost(node.nameLength, collected.zip64());
        return Added::Skipped;
    }
    std::uint64_t from = 0;
    std::uint64_t to = size;
    if (size > limit && node.plan == Node::Plan::InPart) {
        from = cutStart(fd.get(), size, limit);
    } else if (size > limit) {
        to = headEnd(fd.get(), std::min(plannedWhole ? node.size : node.keep, limit), limit);
    }
    if (!openEntry(zf, collected.entryNameOf(index), st.st_mode, st.st_mtime, collected.zip64())) {
        return Added::Failed;
    }
    std::vector<char> buffer(kChunk);
    std::uint64_t done = 0;
    std::string readError;
    bool written = true;
    // Up to the size seen now: what is added meanwhile waits for the next package.
    for (std::uint64_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
        const ssize_t n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            readError = std::strerror(errno);
            break;
        }
        if (n == 0) {
            break;  // it shrank
        }
        if (zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            written = false;
            break;
        }
        at += static_cast<std::uint64_t>(n);
        done += static_cast<std::uint64_t>(n);
    }
    // It took no more than `planned` and what was spare (done <= limit).
    spare = spare + planned - bound.of(done);
    if (!written) {
        return Added::Failed;
    }
    if (!readError.empty()) {
        tell("read only in part (" + bytesText(done) + " of " + bytesText(size) + "): " + readError, true);
    } else if (to < size && plannedWhole) {
        tell("only its first " + bytesText(done) + " of " + bytesText(size) + ": it grew from " +
                 bytesText(node.size) + " since it was looked at, past the " + bytesText(limit) + " it could take",
             true);
    } else if (to < size) {
        // The cause told when it was planned, with the final figures.
        account.retell(node.told, path, firstPart(done, size, node.keep, limit), true, true);
    } else if (from > 0) {
        // The cause told when it was planned, with the final figures.
        account.retell(node.told, path, lastPart(done, size, node.allowance, limits), true, true);
    } else if (!plannedWhole) {
        account.withdraw(node.told);  // it shrank, and went in whole
    }
    return zipCloseFileInZip(zf) == ZIP_OK ? Added::Stored : Added::Failed;
}

// The temporary file an archive is written to, beside its final name. It
// is locked while it lives (so a later write's clean-up leaves it alone),
// renamed into place by commit(), and removed when it goes without a
// commit: a failure never leaves a partial archive under either name.
class TemporaryArchive {
public:
    explicit TemporaryArchive(const std::string& path) : target_(path)
    {
        const fs::path p(path);
        path_ = (p.parent_path().empty() ? fs::path(".") : p.parent_path()).string() + "/." + p.filename().string() +
                ".XXXXXX";
        const std::string pattern = path_;
        // Another instance's clean-up may take the new file between its
        // making and its lock: then it is gone, and a new one is made.
        for (int attempt = 0; attempt < 3; ++attempt) {
            path_ = pattern;
            lock_.reset(::mkostemp(path_.data(), O_CLOEXEC));
            struct stat opened {};
            struct stat named {};
            if (lock_.get() >= 0 && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0 &&
                ::fstat(lock_.get(), &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
                return;
            }
        }
        lock_.reset();
        path_.clear();
    }
    ~TemporaryArchive()
    {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;

    // Empty when no temporary file could be made.
    const std::string& path() const { return path_; }
    bool commit()
    {
        if (path_.empty() || ::rename(path_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

private:
    std::string target_;
    std::string path_;
    FileDescriptor lock_;
};

// Writes the notes entry: what the archive lacks, after everything else.
bool addNotes(zipFile zf, const std::string& name, const std::string& text)
{
    if (!openEntry(zf, name, S_IFREG | 0644, std::time(nullptr), false)) {
        return false;
    }
    const bool written = zipWriteInFileInZip(zf, text.data(), static_cast<unsigned>(text.size())) == ZIP_OK;
    return zipCloseFileInZip(zf) == ZIP_OK && written;
}

// A little-endian number of `bytes` bytes.
std::uint64_t littleEndian(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// Reads `size` bytes at `at`; false unless all of them were there.
bool readAt(int fd, std::uint64_t at, void* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(into) + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The packed size and local header offset of a central directory header
// whose 32-bit fields say 0xFFFFFFFF: the zip64 extra field (id 1) holds,
// in this order, each of the size, the packed size and the offset so
// marked, 8 bytes each. False when it does not.
bool zip64Fields(const std::string& extra, const unsigned char* header, std::uint64_t& packed, std::uint64_t& local)
{
    const bool sizeMarked = littleEndian(header + 24, 4) == 0xFFFFFFFFu;
    const bool packedMarked = packed == 0xFFFFFFFFu;
    const bool localMarked = local == 0xFFFFFFFFu;
    if (!sizeMarked && !packedMarked && !localMarked) {
        return true;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t length = littleEndian(bytes + at + 2, 2);
        if (at + 4 + length > extra.size()) {
            return false;
        }
        if (littleEndian(bytes + at, 2) == 1) {
            std::size_t field = at + 4;
            const auto next = [&](std::uint64_t& into) {
                if (field + 8 > at + 4 + length) {
                    return false;
                }
                into = littleEndian(bytes + field, 8);
                field += 8;
                return true;
            };
            std::uint64_t unpacked = 0;
            return (!sizeMarked || next(unpacked)) && (!packedMarked || next(packed)) && (!localMarked || next(local));
        }
        at += 4 + length;
    }
    return false;
}

// Whether the archive at `path` reads back as a whole archive of `entries`
// entries: its end record (or the zip64 end record it points to) counts
// them, the central directory lies just before it and holds as many
// headers, and each header points at a local header of the same name
// whose data ends before the directory. minizip writes an archive of more
// than 65535 entries without zip64 records, which Info-ZIP's unzip cannot
// read; this is what keeps any archive the tools cannot open from being
// reported as made. The data's checksums are the writer's own (zlib's) and
// are not read again.
bool readsAsWhole(const std::string& path, std::uint64_t entries)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < 22) {
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // End of central directory (no comment):
    //   0 signature 50 4b 05 06 | 4 disk | 6 directory's disk | 8 entries on this disk
    //   10 entries | 12 directory size | 16 directory offset | 20 comment length
    unsigned char end[22];
    if (!readAt(fd.get(), size - 22, end, sizeof end) || littleEndian(end, 4) != 0x06054b50u ||
        littleEndian(end + 4, 2) != 0 || littleEndian(end + 6, 2) != 0 || littleEndian(end + 20, 2) != 0 ||
        littleEndian(end + 8, 2) != littleEndian(end + 10, 2)) {
        return false;
    }
    std::uint64_t count = littleEndian(end + 10, 2);
    std::uint64_t directorySize = littleEndian(end + 12, 4);
    std::uint64_t directoryAt = littleEndian(end + 16, 4);
    std::uint64_t directoryEnd = size - 22;
    // zip64 end locator, just before it: 0 signature 50 4b 06 07 | 4 disk | 8 record offset | 16 disks.
    // zip64 end record: 0 signature 50 4b 06 06 | 32 entries | 40 directory size | 48 directory offset.
    unsigned char locator[20];
    if (size >= 22 + sizeof locator && readAt(fd.get(), size - 22 - sizeof locator, locator, sizeof locator) &&
        littleEndian(locator, 4) == 0x07064b50u) {
        const std::uint64_t recordAt = littleEndian(locator + 8, 8);
        unsigned char record[56];
        if (size < 22 + sizeof locator + sizeof record || recordAt > size - 22 - sizeof locator - sizeof record ||
            !readAt(fd.get(), recordAt, record, sizeof record) || littleEndian(record, 4) != 0x06064b50u) {
            return false;
        }
        count = littleEndian(record + 32, 8);
        directorySize = littleEndian(record + 40, 8);
        directoryAt = littleEndian(record + 48, 8);
        directoryEnd = recordAt;
    }
    if (count != entries || directoryAt > directoryEnd || directoryEnd - directoryAt != directorySize) {
        return false;
    }
    // Central directory header:
    //   0 signature 50 4b 01 02 | 20 packed size | 24 size | 28 name length | 30 extra length
    //   32 comment length | 42 local header offset | 46 name, extra, comment
    // Local header:
    //   0 signature 50 4b 03 04 | 26 name length | 28 extra length | 30 name, extra, data
    std::uint64_t at = directoryAt;
    std::string name;
    std::string localName;
    std::string extra;
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char header[46];
        if (directoryEnd - at < sizeof header || !readAt(fd.get(), at, header, sizeof header) ||
            littleEndian(header, 4) != 0x02014b50u) {
            return false;
        }
        const std::uint64_t nameLength = littleEndian(header + 28, 2);
        const std::uint64_t extraLength = littleEndian(header + 30, 2);
        const std::uint64_t next = at + sizeof header + nameLength + extraLength + littleEndian(header + 32, 2);
        std::uint64_t packed = littleEndian(header + 20, 4);
        std::uint64_t local = littleEndian(header + 42, 4);
        name.resize(nameLength);
        extra.resize(extraLength);
        if (next > directoryEnd || !readAt(fd.get(), at + sizeof header, name.data(), nameLength) ||
            !readAt(fd.get(), at + sizeof header + nameLength, extra.data(), extraLength) ||
            !zip64Fields(extra, header, packed, local)) {
            return false;
        }
        unsigned char localHeader[30];
        localName.resize(nameLength);
        if (local > directoryAt || directoryAt - local < sizeof localHeader ||
            !readAt(fd.get(), local, localHeader, sizeof localHeader) || littleEndian(localHeader, 4) != 0x04034b50u ||
            littleEndian(localHeader + 26, 2) != nameLength ||
            !readAt(fd.get(), local + sizeof localHeader, localName.data(), nameLength) || localName != name ||
            local + sizeof localHeader + nameLength + littleEndian(localHeader + 28, 2) + packed > directoryAt) {
            return false;
        }
        at = next;
    }
    return at == directoryEnd;
}

// Writes the collected entries to a temporary file beside `path` and
// renames it into place once it reads back as a whole archive: the growing
// file first, then the others in the order collected, then the notes entry
// when the archive lacks anything.
bool writeArchive(const std::string& path, Collector& collected, const Options& options, PackAccount& account)
{
    TemporaryArchive temporary(path);
    if (temporary.path().empty()) {
        return false;
    }
    zipFile zf = zipOpen64(temporary.path().c_str(), APPEND_STATUS_CREATE);
    bool ok = zf != nullptr;
    std::uint64_t spare = collected.unplanned();
    std::uint64_t entries = 0;
    const auto write = [&](std::uint32_t i) {
        if (ok && !collected.dropped(i) && collected.node(i).plan != Node::Plan::LeftOut) {
            const Added added = addEntry(zf, collected, i, spare, account);
            ok = added != Added::Failed;
            entries += added == Added::Stored ? 1 : 0;
        }
    };
    const std::uint32_t growing = collected.growingNode();
    if (growing != Node::kNone) {
        write(growing);
    }
    for (std::uint32_t i = 0; i < collected.size(); ++i) {
        if (i != growing) {
            write(i);
        }
    }
    if (ok && !options.notesEntry.empty() && !account.empty()) {
        ok = addNotes(zf, options.notesEntry, account.text(options.limits));
        ++entries;
    }
    if (zf != nullptr && zipClose(zf, nullptr) != ZIP_OK) {
        ok = false;
    }
    if (ok && !readsAsWhole(temporary.path(), entries)) {
        std::fprintf(stderr, "zip %s: what was written does not read back as an archive of %llu entries\n",
                     path.c_str(), static_cast<unsigned long long>(entries));
        ok = false;
    }
    return ok && temporary.commit();
}

// Readies the place of a new archive: the old archive goes when it is to be
// overwritten, and so do temporary archives that earlier writes left.
void prepareTarget(const std::string& path, bool overWrite)
{
    if (overWrite) {
        ::unlink(path.c_str());
    }
    removeStaleTemporaries(path);
}

void reportFailure(const std::string& path, const std::string& source)
{
    std::fprintf(stderr, "error zip path :%s      sourcePath :%s\n", path.c_str(), source.c_str());
}

// ---- reading --------------------------------------------------------------

struct Entry {
    std::vector<std::string> components;
    bool isDir = false;
    bool isLink = false;
    std::string linkTarget;  // of a link: the stored target text
    mode_t mode = 0;         // permission bits, 0: use the defaults
    unz64_file_pos position{};
    tm_unz date{};
};

constexpr std::size_t kLongestLinkTarget = 4095;

std::string joined(const std::vector<std::string>& components, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + components[i];
    }
    return path;
}

// The target text of the link entry the reader stands on; false when it is
// empty, too long, unreadable or holds a NUL.
bool readLinkTarget(unzFile uf, const unz_file_info64& info, std::string& target)
{
    if (info.uncompressed_size == 0 || info.uncompressed_size > kLongestLinkTarget || unzOpenCurrentFile(uf) != UNZ_OK) {
        return false;
    }
    target.assign(static_cast<std::size_t>(info.uncompressed_size), '\0');
    const int n = unzReadCurrentFile(uf, target.data(), static_cast<unsigned>(target.size()));
    // A wrong CRC shows up when the entry is closed.
    const bool closed = unzCloseCurrentFile(uf) == UNZ_OK;
    return closed && n == static_cast<int>(target.size()) && target.find('\0') == std::string::npos;
}

// Follows the link at `linkPath` as the system would once everything is
// unpacked: step by step from the link's own folder, through the archive's
// other links (path -> target). False when a step leaves the destination, a
// target is absolute, or the links go round without end.
bool linkStaysInside(const std::map<std::string, std::string>& links, const std::vector<std::string>& linkPath,
                     const std::string& target)
{
    std::vector<std::string> at(linkPath.begin(), linkPath.end() - 1);
    std::deque<std::string> rest;
    auto prepend = [&rest](const std::string& text) {
        if (text.empty() || text[0] == '/') {
            return false;
        }
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('/', start), text.size());
            parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        rest.insert(rest.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!prepend(target)) {
        return false;
    }
    int hops = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (at.empty()) {
                return false;
            }
            at.pop_back();
            continue;
        }
        at.push_back(part);
        const auto link = links.find(joined(at, at.size()));
        if (link != links.end()) {
            at.pop_back();
            if (++hops > 40 || !prepend(link->second)) {
                return false;
            }
        }
    }
    return true;
}

// Links may point anywhere inside the destination, never outside it, and no
// other entry may lie below a link (it would be written through the link).
bool linksAreSound(const std::vector<Entry>& entries)
{
    std::map<std::string, std::string> links;
    for (const auto& e : entries) {
        if (e.isLink) {
            links[joined(e.components, e.components.size())] = e.linkTarget;
        }
    }
    if (links.empty()) {
        return true;
    }
    for (const auto& e : entries) {
        const std::size_t below = e.isDir ? e.components.size() : e.components.size() - 1;
        for (std::size_t n = 1; n <= below; ++n) {
            if (links.count(joined(e.components, n)) != 0) {
                return false;
            }
        }
        if (e.isLink && !linkStaysInside(links, e.components, e.linkTarget)) {
            return false;
        }
    }
    return true;
}

// Splits an entry name into safe components; false for names that could
// leave the destination (absolute, "..", empty).
bool splitEntryName(const std::string& name, std::vector<std::string>& components, bool& trailingSlash)
{
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    trailingSlash = name.back() == '/';
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            components.push_back(part);
        }
        start = end + 1;
    }
    return true;
}

// The unpacking budget of a whole archive, added up entry by entry from
// the central directory's sizes (the reader never unpacks more than an
// entry's declared size). The ratio is taken over the archive as a whole:
// an item may hold one file of zeros (an empty database) beside a program
// that hardly shrinks, while a bomb grows about a thousand times in all.
class UnpackingBudget {
public:
    // `archiveSize`: the archive file's own size; declared packed sizes
    // beyond it are not believed.
    explicit UnpackingBudget(std::uint64_t archiveSize) : archiveSize_(archiveSize) {}

    // False once the entries so far unpack to more than the total.
    bool add(const unz_file_info64& info)
    {
        const std::uint64_t size = info.uncompressed_size;
        if (size > ZipArchiveWrapper::kLargestUnpackedTotal - unpacked_) {
            return false;
        }
        unpacked_ += size;
        packed_ += std::min<std::uint64_t>(info.compressed_size, archiveSize_);
        return true;
    }
    // Whether the archive as a whole grows no more than the ratio allows.
    bool ratioHolds() const
    {
        const std::uint64_t packed = std::min(packed_, archiveSize_);
        return unpacked_ <= ZipArchiveWrapper::kSmallestArchiveHeldToRatio ||
               static_cast<unsigned __int128>(packed) * ZipArchiveWrapper::kLargestArchiveRatio >= unpacked_;
    }

private:
    std::uint64_t archiveSize_;
    std::uint64_t unpacked_ = 0;
    std::uint64_t packed_ = 0;
};

// Reads the central directory and checks every entry before anything is
// written. Returns false for a broken or hostile archive, or one past the
// unpacking budget.
bool readEntries(unzFile uf, std::uint64_t archiveSize, std::vector<Entry>& entries)
{
    int rc = unzGoToFirstFile(uf);
    if (rc == UNZ_END_OF_LIST_OF_FILE) {
        return true;  // empty archive
    }
    std::vector<char> nameBuffer(65536);
    UnpackingBudget budget(archiveSize);
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(uf, &info, nameBuffer.data(), static_cast<uLong>(nameBuffer.size()), nullptr, 0,
                                    nullptr, 0) != UNZ_OK) {
            return false;
        }
        const std::string name(nameBuffer.data(), std::min<std::size_t>(info.size_filename, nameBuffer.size() - 1));
        Entry entry;
        bool trailingSlash = false;
        if (!splitEntryName(name, entry.components, trailingSlash) || (info.flag & 1u) != 0) {
            return false;  // escaping name, or encrypted (no password is ever used)
        }
        if (!budget.add(info)) {
            return false;  // a zip bomb, or more than an update can hold
        }
        entry.isDir = trailingSlash || (info.external_fa & 0x10u) != 0;
        if ((info.version >> 8) == 3) {
            const auto mode = static_cast<mode_t>(info.external_fa >> 16);
            const mode_t type = mode & S_IFMT;
            if ((mode & (S_ISUID | S_ISGID)) != 0) {
                return false;
            }
            if (type == S_IFDIR) {
                entry.isDir = true;
            } else if (type == S_IFLNK && !entry.isDir) {
                entry.isLink = true;
                if (!readLinkTarget(uf, info, entry.linkTarget)) {
                    return false;
                }
            } else if (type != 0 && type != S_IFREG) {
                return false;  // devices, pipes, sockets
            }
            entry.mode = mode & 0777;
        }
        if (entry.components.empty() && !entry.isDir) {
            return false;
        }
        entry.date = info.tmu_date;
        if (unzGetFilePos64(uf, &entry.position) != UNZ_OK) {
            return false;
        }
        entries.push_back(std::move(entry));
        rc = unzGoToNextFile(uf);
    }
    // A zip bomb that stays below the total still grows too much as a whole.
    return rc == UNZ_END_OF_LIST_OF_FILE && budget.ratioHolds() && linksAreSound(entries);
}

// Opens (creating when missing) the folder named by components[0..count)
// below `root`, one level at a time, never following a link.
FileDescriptor openFolderChain(int root, const std::vector<std::string>& components, std::size_t count)
{
    FileDescriptor current(::dup(root));
    for (std::size_t i = 0; i < count && current.get() >= 0; ++i) {
        const char* part = components[i].c_str();
        int next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
                return FileDescriptor();
            }
            next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        current.reset(next);
    }
    return current;
}

struct timespec toTimespec(const tm_unz& date)
{
    std::tm tm{};
    tm.tm_sec = static_cast<int>(date.tm_sec);
    tm.tm_min = static_cast<int>(date.tm_min);
    tm.tm_hour = static_cast<int>(date.tm_hour);
    tm.tm_mday = static_cast<int>(date.tm_mday);
    tm.tm_mon = static_cast<int>(date.tm_mon);
    tm.tm_year = static_cast<int>(date.tm_year) - 1900;
    tm.tm_isdst = -1;
    struct timespec ts {};
    ts.tv_sec = std::mktime(&tm);
    return ts;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool extractFile(unzFile uf, int parent, const std::string& leaf, const Entry& entry, mode_t umask)
{
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) || ::unlinkat(parent, leaf.c_str(), 0) != 0) {
            return false;
        }
    }
    const mode_t mode = (entry.mode != 0 ? entry.mode : 0644) & ~umask;
    FileDescriptor out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return false;
    }
    if (unzOpenCurrentFile(uf) != UNZ_OK) {
        return false;
    }
    std::vector<char> buffer(kChunk);
    bool ok = true;
    for (;;) {
        const int n = unzReadCurrentFile(uf, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (!ok) {
            break;
        }
    }
    // A wrong CRC shows up when the entry is closed.
    if (unzCloseCurrentFile(uf) != UNZ_OK) {
        ok = false;
    }
    if (!ok) {
        out.reset();
        ::unlinkat(parent, leaf.c_str(), 0);
        return false;
    }
    ::fchmod(out.get(), mode);
    const struct timespec when = toTimespec(entry.date);
    const struct timespec times[2] = {when, when};
    ::futimens(out.get(), times);
    return true;
}

// Makes the link `leaf` in `parent`, replacing a file or link of that name.
bool extractLink(int parent, const std::string& leaf, const Entry& entry)
{
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) || ::unlinkat(parent, leaf.c_str(), 0) != 0) {
            return false;
        }
    }
    if (::symlinkat(entry.linkTarget.c_str(), parent, leaf.c_str()) != 0) {
        return false;
    }
    const struct timespec when = toTimespec(entry.date);
    const struct timespec times[2] = {when, when};
    ::utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

}  // namespace

bool ZipArchiveWrapper::createZipFileAtPath(const std::string& path, const std::string& sourcePath, bool overWrite)
{
    fs::path source = fs::absolute(sourcePath).lexically_normal();
    if (source.has_parent_path() && source.filename().empty()) {
        source = source.parent_path();  // "Logs/" names the folder Logs
    }
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        reportFailure(path, sourcePath);  // links are never followed
        return false;
    }
    prepareTarget(path, overWrite);
    const PackOptions options;
    PackAccount account(options.skipped, options.mostNamed);
    Roots roots;
    Collector collected(options.limits, account, fs::absolute(path).lexically_normal(), options);
    collected.addSource(roots.open(source.parent_path().string()), {source.filename().string()},
                        source.filename().string(), source.string());
    collected.plan();
    if (collected.empty() || !writeArchive(path, collected, options, account)) {
        reportFailure(path, sourcePath);
        return false;
    }
    return true;
}

bool ZipArchiveWrapper::createZipFileAtPath(const std::string& path, const std::vector<std::string>& files,
                                            bool overWrite, const PackOptions& options)
{
    for (const auto& file : files) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            reportFailure(path, file);
            return false;
        }
    }
    prepareTarget(path, overWrite);
    PackAccount account(options.skipped, options.mostNamed);
    Roots roots;
    Collector collected(options.limits, account, fs::absolute(path).lexically_normal(), options);
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(fs::absolute(file).lexically_normal().string());
    }
    collected.reserveGrowing(paths);
    std::set<std::string> used;
    for (const auto& file : files) {
        const fs::path p = fs::absolute(file).lexically_normal();
        std::string name = p.filename().string();
        for (int n = 2; used.count(name) != 0; ++n) {
            name = p.stem().string() + "-" + std::to_string(n) + p.extension().string();
        }
        const std::uint32_t before = collected.size();
        collected.addSource(roots.open(p.parent_path().string()), {p.filename().string()}, name, p.string());
        if (collected.size() > before) {
            used.insert(name);  // a file that cannot be read is left out
        }
    }
    collected.plan();
    if (!writeArchive(path, collected, options, account)) {
        reportFailure(path, files.empty() ? std::string() : files.front());
        return false;
    }
    return true;
}

bool ZipArchiveWrapper::createZipFileAtPath(const std::string& path, const std::vector<NamedSource>& sources,
                                            bool overWrite, const SkippedHandler& skipped, const PackLimits& limits)
{
    PackOptions options;
    options.skipped = skipped;
    options.limits = limits;
    return createZipFileAtPath(path, sources, overWrite, options);
}

bool ZipArchiveWrapper::createZipFileAtPath(const std::string& path, const std::vector<NamedSource>& sources,
                                            bool overWrite, const PackOptions& options)
{
    prepareTarget(path, overWrite);
    PackAccount account(options.skipped, options.mostNamed);
    Roots roots;
    Collector collected(options.limits, account, fs::absolute(path).lexically_normal(), options);
    // A source "/a/b/" is the folder /a/b.
    const auto sourcePath = [](const NamedSource& named) {
        fs::path source = fs::absolute(named.path).lexically_normal();
        return source.has_parent_path() && source.filename().empty() ? source.parent_path() : source;
    };
    std::vector<std::string> paths;
    for (const auto& named : sources) {
        if (!named.entryName.empty()) {
            paths.push_back(sourcePath(named).string());
        }
    }
    collected.reserveGrowing(paths);
    for (const auto& named : sources) {
        if (named.entryName.empty()) {
            continue;
        }
        const fs::path source = sourcePath(named);
        const fs::path root = named.root.empty() ? source.parent_path() : fs::path(named.root);
        const auto components = curalis::files::componentsBelow(root, source);
        if (!components) {
            collected.leftOut(source.string(), "not inside " + root.string());
            continue;
        }
        const int rootFd = roots.open(fs::absolute(root).lexically_normal().string());
        if (rootFd < 0) {
            continue;  // nothing there
        }
        collected.addSource(rootFd, *components, named.entryName, source.string());
    }
    collected.dropRepeatedNames();
    collected.plan();
    if (collected.empty() || !writeArchive(path, collected, options, account)) {
        reportFailure(path, sources.empty() ? std::string() : sources.front().path);
        return false;
    }
    return true;
}

bool ZipArchiveWrapper::unzipFileAtPath(const std::string& path, const std::string& destination)
{
    struct stat archive {};
    if (::stat(path.c_str(), &archive) != 0 || !S_ISREG(archive.st_mode)) {
        return false;
    }
    unzFile uf = unzOpen64(path.c_str());
    if (uf == nullptr) {
        return false;
    }
    std::vector<Entry> entries;
    if (!readEntries(uf, static_cast<std::uint64_t>(archive.st_size), entries)) {
        unzClose(uf);
        return false;
    }
    std::error_code ec;
    fs::create_directories(destination, ec);
    FileDescriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        unzClose(uf);
        return false;
    }
    const mode_t umask = currentUmask();
    bool ok = true;
    std::vector<const Entry*> folders;
    for (const auto& entry : entries) {
        if (unzGoToFilePos64(uf, &entry.position) != UNZ_OK) {
            ok = false;
            break;
        }
        if (entry.isDir) {
            FileDescriptor dir = openFolderChain(root.get(), entry.components, entry.components.size());
            if (dir.get() < 0) {
                ok = false;
                break;
            }
            folders.push_back(&entry);
            continue;
        }
        FileDescriptor parent = openFolderChain(root.get(), entry.components, entry.components.size() - 1);
        const bool made = parent.get() >= 0 && (entry.isLink ? extractLink(parent.get(), entry.components.back(), entry)
                                                              : extractFile(uf, parent.get(), entry.components.back(),
                                                                            entry, umask));
        if (!made) {
            ok = false;
            break;
        }
    }
    // Folder modes and times last, so a read-only folder does not block its own files.
    for (const Entry* entry : folders) {
        if (!ok || entry->components.empty()) {
            continue;
        }
        FileDescriptor dir = openFolderChain(root.get(), entry->components, entry->components.size());
        if (dir.get() >= 0) {
            if (entry->mode != 0) {
                ::fchmod(dir.get(), entry->mode & ~umask);
            }
            const struct timespec when = toTimespec(entry->date);
            const struct timespec times[2] = {when, when};
            ::futimens(dir.get(), times);
        }
    }
    unzClose(uf);
    return ok;
}

bool ZipArchiveWrapper::checkIsDir(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}
