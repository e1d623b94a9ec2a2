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

std::string bytesText(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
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
    bool plannedInPart = false;  // cut when collected, and reported then
    bool isDir() const { return S_ISDIR(mode); }
};

// Collects the entries of one archive, within its limits: folders no
// deeper than the limit, no more names looked at than the limit, and the
// files' bytes planned against the file and package sizes. What is left
// out or cut is reported as it is found, so it is all told before the
// first entry is written.
class Collector {
public:
    Collector(const Limits& limits, const ZipArchiveWrapper::SkippedHandler& skipped, const fs::path& archive)
        : limits_(limits), skipped_(skipped), archive_(archive), namesLeft_(limits.mostEntries),
          bytesLeft_(limits.largestPackage)
    {
    }

    // Adds one source found under its root: a folder, or a regular file
    // (opened now to see that it can be read); a link or anything else is
    // left out. A source that cannot be opened is reported and left out.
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
            if (const auto cut = planFile(path, static_cast<std::uint64_t>(st.st_size))) {
                tops_.push_back({rootFd, std::move(components), entryName, path});
                nodes_.push_back(nodeOf(top, Node::kNone, {}, st));
                nodes_.back().plannedInPart = *cut;
            }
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
            }
        }
    }

    bool empty() const { return nodes_.size() == dropped_.size(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
    bool dropped(std::uint32_t node) const { return dropped_.count(node) != 0; }
    const Node& node(std::uint32_t index) const { return nodes_[index]; }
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

private:
    static Node nodeOf(std::uint32_t top, std::uint32_t parent, std::string name, const struct stat& st)
    {
        Node node;
        node.top = top;
        node.parent = parent;
        node.name = std::move(name);
        node.mode = st.st_mode;
        node.mtime = st.st_mtime;
        return node;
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

public:
    void leftOut(const std::string& path, const std::string& why) const { note(path, why, false); }

private:
    void note(const std::string& path, const std::string& why, bool inPart) const
    {
        if (skipped_) {
            skipped_(path, why, inPart);
        } else {
            std::fprintf(stderr, "zip %s %s: %s\n", inPart ? "cut" : "skipped", path.c_str(), why.c_str());
        }
    }

    // Plans a file's bytes against the file and package sizes: none when
    // none of it fits any more, else whether it is to be cut.
    std::optional<bool> planFile(const std::string& path, std::uint64_t size)
    {
        if (size > 0 && bytesLeft_ == 0) {
            leftOut(path, "the package holds at most " + bytesText(limits_.largestPackage) + " of files");
            return std::nullopt;
        }
        std::uint64_t taken = std::min(size, limits_.largestFile);
        if (taken > bytesLeft_) {
            taken = bytesLeft_;
            note(path, "only its first " + bytesText(taken) + " of " + bytesText(size) + ": the package holds at most " +
                           bytesText(limits_.largestPackage) + " of files",
                 true);
        } else if (taken < size) {
            note(path, "only its first " + bytesText(taken) + " of " + bytesText(size) + ": a file is packed up to " +
                           bytesText(limits_.largestFile),
                 true);
        }
        bytesLeft_ -= taken;
        return taken < size;
    }

    // Collects everything below the folder `folder` (open as `dirFd`, `level`
    // folders below its top) without following links; links, sockets,
    // devices and pipes are left out. A folder deeper than the limit is left
    // out with everything in it, and a file or folder that cannot be opened
    // is left out, each reported.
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
            note(pathOf(folder),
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
                if (const auto cut = planFile(path, static_cast<std::uint64_t>(st.st_size))) {
                    nodes_.push_back(nodeOf(nodes_[folder].top, folder, std::move(name), st));
                    nodes_.back().plannedInPart = *cut;
                }
            }
        }
    }

    const Limits limits_;
    const ZipArchiveWrapper::SkippedHandler skipped_;
    const fs::path archive_;
    std::size_t namesLeft_;
    std::uint64_t bytesLeft_;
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

enum class Added { Stored, Skipped, Failed };

// Writes one entry. A file is opened again from its root without following
// links and read up to the file size limit and what is left of the
// package's. One that cannot be opened now is reported and left out; one
// that cannot be read to its end, or has grown past those limits since it
// was collected, is stored as far as it was read and reported. Failed only
// when the archive itself could not be written.
Added addEntry(zipFile zf, const Collector& collected, std::uint32_t index, const Limits& limits,
               std::uint64_t& bytesLeft, const ZipArchiveWrapper::SkippedHandler& skipped)
{
    const Node& node = collected.node(index);
    const bool isDir = node.isDir();
    auto note = [&](const std::string& why, bool inPart) {
        if (skipped) {
            skipped(collected.pathOf(index), why, inPart);
        } else {
            std::fprintf(stderr, "zip %s %s: %s\n", inPart ? "cut" : "skipped", collected.pathOf(index).c_str(),
                         why.c_str());
        }
    };
    FileDescriptor fd;
    mode_t mode = node.mode;
    std::time_t mtime = node.mtime;
    const std::uint64_t limit = std::min(limits.largestFile, bytesLeft);
    if (!isDir) {
        fd.reset(curalis::files::openBelow(collected.rootFdOf(index), collected.componentsOf(index),
                                           O_RDONLY | O_NONBLOCK));
        if (fd.get() < 0) {
            note(std::strerror(errno), false);
            return Added::Skipped;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Added::Skipped;  // replaced by something else meanwhile
        }
        if (limit == 0 && st.st_size > 0) {
            note("the package holds at most " + bytesText(limits.largestPackage) + " of files", false);
            return Added::Skipped;
        }
        mode = st.st_mode;
        mtime = st.st_mtime;
    }
    const zip_fileinfo zi = fileInfo(mode, mtime);
    const int zip64 = !isDir && limit >= 0xFFFFFFFFull ? 1 : 0;
    if (zipOpenNewFileInZip4_64(zf, collected.entryNameOf(index).c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                isDir ? 0 : Z_DEFLATED, isDir ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64) != ZIP_OK) {
        return Added::Failed;
    }
    bool written = true;
    if (!isDir) {
        std::vector<char> buffer(kChunk);
        std::uint64_t done = 0;
        bool ended = false;
        while (done < limit) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - done));
            const ssize_t n = ::read(fd.get(), buffer.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                note(std::string("read only in part: ") + std::strerror(errno), true);
                ended = true;
                break;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
                written = false;
                break;
            }
            done += static_cast<std::uint64_t>(n);
        }
        char probe = 0;
        if (written && !ended && !node.plannedInPart && ::read(fd.get(), &probe, 1) > 0) {
            note("only its first " + bytesText(done) + ": it grew past what the package holds", true);
        }
        bytesLeft -= std::min(bytesLeft, done);
    }
    return zipCloseFileInZip(zf) == ZIP_OK && written ? Added::Stored : Added::Failed;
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

// Writes the collected entries to a temporary file beside `path` and
// renames it into place.
bool writeArchive(const std::string& path, const Collector& collected, const Limits& limits,
                  const ZipArchiveWrapper::SkippedHandler& skipped)
{
    TemporaryArchive temporary(path);
    if (temporary.path().empty()) {
        return false;
    }
    zipFile zf = zipOpen64(temporary.path().c_str(), APPEND_STATUS_CREATE);
    bool ok = zf != nullptr;
    std::uint64_t bytesLeft = limits.largestPackage;
    for (std::uint32_t i = 0; ok && i < collected.size(); ++i) {
        if (!collected.dropped(i)) {
            ok = addEntry(zf, collected, i, limits, bytesLeft, skipped) != Added::Failed;
        }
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
    const PackLimits limits;
    Roots roots;
    Collector collected(limits, {}, fs::absolute(path).lexically_normal());
    collected.addSource(roots.open(source.parent_path().string()), {source.filename().string()},
                        source.filename().string(), source.string());
    if (collected.empty() || !writeArchive(path, collected, limits, {})) {
        reportFailure(path, sourcePath);
        return false;
    }
    return true;
}

bool ZipArchiveWrapper::createZipFileAtPath(const std::string& path, const std::vector<std::string>& files,
                                            bool overWrite)
{
    for (const auto& file : files) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            reportFailure(path, file);
            return false;
        }
    }
    prepareTarget(path, overWrite);
    const PackLimits limits;
    Roots roots;
    Collector collected(limits, {}, fs::absolute(path).lexically_normal());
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
    if (!writeArchive(path, collected, limits, {})) {
        reportFailure(path, files.empty() ? std::string() : files.front());
        return false;
    }
    return true;
}

bool ZipArchiveWrapper::createZipFileAtPath(const std::string& path, const std::vector<NamedSource>& sources,
                                            bool overWrite, const SkippedHandler& skipped, const PackLimits& limits)
{
    prepareTarget(path, overWrite);
    Roots roots;
    Collector collected(limits, skipped, fs::absolute(path).lexically_normal());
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
    if (collected.empty() || !writeArchive(path, collected, limits, skipped)) {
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
