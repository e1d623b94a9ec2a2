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

// Why a file gets only `allowance` bytes (0: none) under `limits`.
std::string cutCause(std::uint64_t allowance, const Limits& limits)
{
    return allowance > 0 && allowance == limits.largestFile
               ? "a file is packed up to " + bytesText(limits.largestFile)
               : "the package holds at most " + bytesText(limits.largestPackage) + " of files";
}

// What is packed of a file cut to its end (`kept` of `size` bytes, its
// allowance having been `allowance`), and why.
std::string lastPart(std::uint64_t kept, std::uint64_t size, std::uint64_t allowance, const Limits& limits)
{
    return "only its last " + bytesText(kept) + " of " + bytesText(size) + ", from the first line that begins in them: " +
           cutCause(allowance, limits);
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
// `mostNamed` are named; past them they are only counted. A file named
// once can be told again with what became of it in the end: its line is
// replaced, so the notes name each one once, with its final cause.
class PackAccount {
public:
    static constexpr std::uint32_t kNotNamed = UINT32_MAX;

    PackAccount(const ZipArchiveWrapper::SkippedHandler& skipped, std::size_t mostNamed)
        : skipped_(skipped), mostNamed_(mostNamed)
    {
    }

    // Something left out or cut, found now: told and kept. Its line.
    std::uint32_t tell(const std::string& path, const std::string& why, bool inPart)
    {
        report(path, why, inPart);
        ++count_;
        if (lines_.size() >= mostNamed_) {
            return kNotNamed;
        }
        lines_.push_back(lineOf(path, why, inPart));
        return static_cast<std::uint32_t>(lines_.size() - 1);
    }
    // What became in the end of one told before, when it changed for good:
    // told again (the file changed since) or only kept (`quietly`: the
    // same cause with the final figures).
    void retell(std::uint32_t line, const std::string& path, const std::string& why, bool inPart, bool quietly)
    {
        if (!quietly) {
            report(path, why, inPart);
        }
        if (line != kNotNamed) {
            lines_[line] = lineOf(path, why, inPart);
        }
    }
    // One told before that was packed whole after all (it shrank).
    void withdraw(std::uint32_t line)
    {
        --count_;
        if (line != kNotNamed) {
            lines_[line].clear();
        }
    }

    bool empty() const { return count_ == 0; }

    std::string text(const Limits& limits) const
    {
        std::string text = "This archive lacks what is named below, in whole or in part.\n";
        text += "Its limits: " + bytesText(limits.largestFile) + " of a file, " + bytesText(limits.largestPackage) +
                " of files in all, " + std::to_string(limits.deepestFolder) + " folders below a source, " +
                std::to_string(limits.mostEntries) + " names.\n";
        for (const auto& line : lines_) {
            if (!line.empty()) {
                text += line + "\n";
            }
        }
        if (count_ > lines_.size()) {
            text += "More than " + std::to_string(mostNamed_) + " entries were left out or cut: the rest are not named.\n";
        }
        text += std::to_string(count_) + (count_ == 1 ? " entry" : " entries") + " left out or cut in all.\n";
        return text;
    }

private:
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
        return std::string(inPart ? "packed in part: " : "not packed: ") + curalis::text::forLogLine(path) + " (" +
               curalis::text::forLogLine(why) + ")";
    }

    const ZipArchiveWrapper::SkippedHandler& skipped_;
    std::size_t mostNamed_;
    std::vector<std::string> lines_;
    std::size_t count_ = 0;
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
    std::time_t mtime = 0;
    std::uint64_t size = 0;       // of a file, when it was looked at
    std::uint64_t allowance = 0;  // of a file: the bytes the plan gives it
    enum class Plan : std::uint8_t { Whole, InPart, LeftOut } plan = Plan::Whole;
    std::uint32_t told = PackAccount::kNotNamed;  // its line in the account, once told
    bool isDir() const { return S_ISDIR(mode); }
};

// Collects the entries of one archive, within its limits: folders no
// deeper than the limit and no more names looked at than the limit; then
// plans the files' bytes against the file and package sizes (plan()).
// What is left out or cut is told as it is found, so it is all told before
// the first entry is written.
class Collector {
public:
    Collector(const Limits& limits, PackAccount& account, const fs::path& archive, const std::string& growing)
        : limits_(limits), account_(account), archive_(archive), growing_(growing), namesLeft_(limits.mostEntries)
    {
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
        if (namesLeft_ == 0) {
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
        --namesLeft_;
        const auto top = static_cast<std::uint32_t>(tops_.size());
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor dir(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.get() < 0) {
                leftOut(path, std::strerror(errno));
                return;
            }
            tops_.push_back({rootFd, std::move(components), entryName, path});
            nodes_.push_back(nodeOf(top, Node::kNone, {}, st));
            walk(dir.get(), static_cast<std::uint32_t>(nodes_.size() - 1), 0);
        } else if (S_ISREG(st.st_mode)) {
            FileDescriptor file(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file.get() < 0) {
                leftOut(path, std::strerror(errno));
                return;
            }
            tops_.push_back({rootFd, std::move(components), entryName, path});
            addFile(nodeOf(top, Node::kNone, {}, st), path);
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

    // Plans the files' bytes: the growing file first (with room for what
    // it gains while the archive is made), then the others newest first,
    // each up to the file limit and what is left of the package's. A file
    // that does not fit whole is cut (its end is packed), one that finds
    // nothing left is left out; each is told.
    void plan()
    {
        std::vector<std::uint32_t> order;
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i].isDir() && !dropped(i) && i != growingNode_) {
                order.push_back(i);
            }
        }
        // A time ahead of now (a clock set wrong, or set on purpose) counts as now.
        const std::time_t now = std::time(nullptr);
        std::stable_sort(order.begin(), order.end(), [this, now](std::uint32_t a, std::uint32_t b) {
            const std::time_t ta = std::min(nodes_[a].mtime, now);
            const std::time_t tb = std::min(nodes_[b].mtime, now);
            return ta != tb ? ta > tb : nodes_[a].name > nodes_[b].name;
        });
        std::uint64_t left = limits_.largestPackage;
        if (growingNode_ != Node::kNone) {
            Node& node = nodes_[growingNode_];
            // It has grown since it was looked at (the lines telling what
            // the walk left out), and grows while the archive is made.
            FileDescriptor file(curalis::files::openBelow(rootFdOf(growingNode_), componentsOf(growingNode_),
                                                          O_RDONLY | O_NONBLOCK));
            struct stat st {};
            if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
                node.size = static_cast<std::uint64_t>(st.st_size);
            }
            const std::uint64_t room = node.size + std::min(limits_.growingFileRoom, UINT64_MAX - node.size);
            planFile(growingNode_, left, room);
        }
        for (const std::uint32_t i : order) {
            planFile(i, left, nodes_[i].size);
        }
        unplanned_ = left;
    }

    bool empty() const { return nodes_.size() == dropped_.size(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
    bool dropped(std::uint32_t node) const { return dropped_.count(node) != 0; }
    Node& node(std::uint32_t index) { return nodes_[index]; }
    const Node& node(std::uint32_t index) const { return nodes_[index]; }
    std::uint32_t growingNode() const { return growingNode_; }
    // The package's bytes no file was planned to take.
    std::uint64_t unplanned() const { return unplanned_; }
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
    static Node nodeOf(std::uint32_t top, std::uint32_t parent, std::string name, const struct stat& st)
    {
        Node node;
        node.top = top;
        node.parent = parent;
        node.name = std::move(name);
        node.mode = st.st_mode;
        node.mtime = st.st_mtime;
        node.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        return node;
    }

    void addFile(Node node, const std::string& path)
    {
        nodes_.push_back(std::move(node));
        if (!growing_.empty() && growingNode_ == Node::kNone && path == growing_) {
            growingNode_ = static_cast<std::uint32_t>(nodes_.size() - 1);
        }
    }

    // Gives the file `index` up to `wanted` bytes of what is `left`.
    void planFile(std::uint32_t index, std::uint64_t& left, std::uint64_t wanted)
    {
        Node& node = nodes_[index];
        node.allowance = std::min({wanted, limits_.largestFile, left});
        if (node.allowance >= node.size) {
            left -= node.allowance;
            return;
        }
        if (node.allowance == 0) {
            node.plan = Node::Plan::LeftOut;
            node.told = account_.tell(pathOf(index), bytesText(node.size) + ": " + cutCause(0, limits_), false);
            return;
        }
        left -= node.allowance;
        node.plan = Node::Plan::InPart;
        node.told = account_.tell(pathOf(index), lastPart(node.allowance, node.size, node.allowance, limits_), true);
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
    // out with everything in it, and a file or folder that cannot be opened
    // is left out, each told.
    void walk(int dirFd, std::uint32_t folder, std::size_t level)
    {
        DIR* listing = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (listing == nullptr) {
            leftOut(pathOf(folder), std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        bool listedInPart = false;
        while (const dirent* e = ::readdir(listing)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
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
        std::sort(names.begin(), names.end());
        for (auto& name : names) {
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            const std::string path = pathOf(folder) + "/" + name;
            if (excluded(path)) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (level + 1 > limits_.deepestFolder) {
                    leftOut(path, "more than " + std::to_string(limits_.deepestFolder) + " folders below " +
                                      tops_[nodes_[folder].top].path);
                    continue;
                }
                FileDescriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.get() < 0) {
                    leftOut(path, std::strerror(errno));
                    continue;
                }
                nodes_.push_back(nodeOf(nodes_[folder].top, folder, std::move(name), st));
                walk(sub.get(), static_cast<std::uint32_t>(nodes_.size() - 1), level + 1);
            } else if (S_ISREG(st.st_mode)) {
                // Only files this process may read; the others are named, not packed.
                FileDescriptor file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (file.get() < 0) {
                    leftOut(path, std::strerror(errno));
                    continue;
                }
                addFile(nodeOf(nodes_[folder].top, folder, std::move(name), st), path);
            }
        }
    }

    const Limits limits_;
    PackAccount& account_;
    const fs::path archive_;
    const std::string growing_;
    std::uint32_t growingNode_ = Node::kNone;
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

enum class Added { Stored, Skipped, Failed };

// Writes one entry. A file is opened again from its root without following
// links and packed as the plan says: whole, or its last `allowance` bytes
// from a line's start. A file planned whole may take bytes no other file
// will (`spare`) when it has grown meanwhile; one that has grown past that
// is cut as well and told, with how much it grew. One that cannot be
// opened now is told and left out, one that cannot be read to its end is
// stored as far as it was read and told; the account keeps the final
// figures of each one cut. Failed only when the archive itself could not
// be written.
Added addEntry(zipFile zf, Collector& collected, std::uint32_t index, const Limits& limits, std::uint64_t& spare,
               PackAccount& account)
{
    Node& node = collected.node(index);
    if (node.isDir()) {
        return openEntry(zf, collected.entryNameOf(index), node.mode, node.mtime, false) && zipCloseFileInZip(zf) == ZIP_OK
                   ? Added::Stored
                   : Added::Failed;
    }
    const std::string path = collected.pathOf(index);
    const bool plannedWhole = node.plan == Node::Plan::Whole;
    auto tell = [&](const std::string& why, bool inPart) {
        if (plannedWhole) {
            node.told = account.tell(path, why, inPart);
        } else {
            account.retell(node.told, path, why, inPart, false);
        }
    };
    FileDescriptor fd(curalis::files::openBelow(collected.rootFdOf(index), collected.componentsOf(index),
                                                O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        tell(fd.get() < 0 ? std::strerror(errno) : "replaced by something other than a file since it was looked at",
             false);
        spare += node.allowance;  // no other file was planned to take it
        return Added::Skipped;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // What the file may take: its allowance, and when planned whole what
    // no other file takes as well, up to the file limit.
    const std::uint64_t limit =
        plannedWhole ? std::min(limits.largestFile, node.allowance + spare) : node.allowance;
    if (limit == 0 && size > 0) {
        tell(bytesText(size) + ": it grew from " + bytesText(node.size) +
                 " since it was looked at, and the package had no room left",
             false);
        return Added::Skipped;
    }
    const std::uint64_t from = size > limit ? cutStart(fd.get(), size, limit) : 0;
    if (!openEntry(zf, collected.entryNameOf(index), st.st_mode, st.st_mtime, limit >= 0xFFFFFFFFull)) {
        return Added::Failed;
    }
    std::vector<char> buffer(kChunk);
    std::uint64_t done = 0;
    std::string readError;
    bool written = true;
    // Up to the size seen now: what is added meanwhile waits for the next package.
    for (std::uint64_t at = from; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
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
    if (done > node.allowance) {
        spare -= done - node.allowance;
    } else {
        spare += node.allowance - done;
    }
    if (!written) {
        return Added::Failed;
    }
    if (!readError.empty()) {
        tell("read only in part (" + bytesText(done) + " of " + bytesText(size) + "): " + readError, true);
    } else if (from > 0 && plannedWhole) {
        tell("only its last " + bytesText(done) + " of " + bytesText(size) + ": it grew from " +
                 bytesText(node.size) + " since it was looked at, past the " + bytesText(limit) + " it could take",
             true);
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

// Writes the collected entries to a temporary file beside `path` and
// renames it into place: the growing file first, then the others in the
// order collected, then the notes entry when the archive lacks anything.
bool writeArchive(const std::string& path, Collector& collected, const Options& options, PackAccount& account)
{
    TemporaryArchive temporary(path);
    if (temporary.path().empty()) {
        return false;
    }
    zipFile zf = zipOpen64(temporary.path().c_str(), APPEND_STATUS_CREATE);
    bool ok = zf != nullptr;
    std::uint64_t spare = collected.unplanned();
    const auto write = [&](std::uint32_t i) {
        if (ok && !collected.dropped(i) && collected.node(i).plan != Node::Plan::LeftOut) {
            ok = addEntry(zf, collected, i, options.limits, spare, account) != Added::Failed;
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
    }
    if (zf != nullptr && zipClose(zf, nullptr) != ZIP_OK) {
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

// The growing file's path as the walk shows paths (absolute, normal).
std::string growingPath(const Options& options)
{
    return options.growingFile.empty() ? std::string() : fs::absolute(options.growingFile).lexically_normal().string();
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
    Collector collected(options.limits, account, fs::absolute(path).lexically_normal(), {});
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
    Collector collected(options.limits, account, fs::absolute(path).lexically_normal(), growingPath(options));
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
    Collector collected(options.limits, account, fs::absolute(path).lexically_normal(), growingPath(options));
    for (const auto& named : sources) {
        if (named.entryName.empty()) {
            continue;
        }
        fs::path source = fs::absolute(named.path).lexically_normal();
        if (source.has_parent_path() && source.filename().empty()) {
            source = source.parent_path();
        }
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
