#include "zip/PackWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

#include "PathBelow.h"
#include "zip/ReadBack.h"
#include "zip/ZipInternal.h"

namespace fs = std::filesystem;

namespace curalis::zip {

namespace {

constexpr unsigned long kMadeByUnix = 3u << 8 | 30u;  // host 3 (Unix), zip 3.0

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

// Opens an entry: a folder stored, a file deflated, by minizip or, when
// `raw`, by the caller (Packer), whose bytes zlib took for text when
// `text` (minizip's own deflate marks such an entry so, in the internal
// attributes of its central header).
bool openEntry(zipFile zf, const std::string& name, mode_t mode, std::time_t mtime, bool zip64, bool raw = false,
               bool text = false)
{
    zip_fileinfo zi = fileInfo(mode, mtime);
    zi.internal_fa = text ? 1 : 0;
    const bool isDir = S_ISDIR(mode);
    return zipOpenNewFileInZip4_64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, isDir ? 0 : Z_DEFLATED,
                                   isDir ? 0 : Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64 ? 1 : 0) == ZIP_OK;
}

// Deflates the files of one archive, one entry after another, with one
// raw deflate stream and one read buffer of kChunk bytes (and one for what
// comes out), and hands minizip each entry's packed bytes as raw data,
// with their checksum and size: the same bytes and the same entry as
// minizip's own deflate at the same settings. minizip set up its deflate
// state (some 262 KiB) for every entry, and each entry had a read buffer
// of its own; glibc gave both back after the entry, and the next one
// faulted the pages in and cleared them again. The entry is opened when
// its first packed bytes are ready, or when it ends: zlib has taken its
// bytes for text or not by then, which its header must say.
class Packer {
public:
    Packer() : in_(kChunk), out_(kChunk)
    {
        ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Packer()
    {
        if (ready_) {
            deflateEnd(&stream_);
        }
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // False when the deflate stream could not be set up.
    bool ready() const { return ready_; }
    // Where a file's bytes are read to.
    std::vector<char>& buffer() { return in_; }

    // Begins the entry of a file, to be opened in `zf` under `name`.
    void begin(zipFile zf, const std::string& name, mode_t mode, std::time_t mtime, bool zip64)
    {
        deflateReset(&stream_);
        zf_ = zf;
        name_ = name;
        mode_ = mode;
        mtime_ = mtime;
        zip64_ = zip64;
        opened_ = false;
        crc_ = crc32(0, nullptr, 0);
        size_ = 0;
    }
    // Packs the first `n` bytes of buffer(). False when the archive could
    // not be written.
    bool add(std::size_t n)
    {
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(in_.data()), static_cast<uInt>(n));
        size_ += n;
        stream_.next_in = reinterpret_cast<Bytef*>(in_.data());
        stream_.avail_in = static_cast<uInt>(n);
        return deflateOut(Z_NO_FLUSH);
    }
    // Packs what is left and closes the entry. False when the archive
    // could not be written.
    bool finish()
    {
        stream_.avail_in = 0;
        return deflateOut(Z_FINISH) && (opened_ || open()) && zipCloseFileInZipRaw64(zf_, size_, crc_) == ZIP_OK;
    }

private:
    bool open()
    {
        opened_ = openEntry(zf_, name_, mode_, mtime_, zip64_, true, stream_.data_type == Z_TEXT);
        return opened_;
    }
    // Deflates what the stream holds, writing what comes out to the entry.
    bool deflateOut(int flush)
    {
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
            stream_.avail_out = static_cast<uInt>(out_.size());
            const int result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR) {
                return false;
            }
            const auto produced = static_cast<unsigned>(out_.size() - stream_.avail_out);
            if (produced > 0 &&
                (!(opened_ || open()) || zipWriteInFileInZip(zf_, out_.data(), produced) != ZIP_OK)) {
                return false;
            }
            if (flush == Z_FINISH) {
                if (result == Z_STREAM_END) {
                    return true;
                }
                if (produced == 0) {
                    return false;  // no way on
                }
            } else if (stream_.avail_out > 0) {
                return true;  // all taken in
            }
        }
    }

    z_stream stream_{};
    bool ready_ = false;
    std::vector<char> in_;
    std::vector<char> out_;
    zipFile zf_ = nullptr;
    std::string name_;
    mode_t mode_ = 0;
    std::time_t mtime_ = 0;
    bool zip64_ = false;
    bool opened_ = false;
    uLong crc_ = 0;
    std::uint64_t size_ = 0;
};

// Where the packed part of a file of `size` bytes begins when only its last
// `keep` bytes fit: at the start of the first line that begins in them
// (the cut itself when a line ends just before it), so the entry starts
// with a whole line; at the cut when no line begins in them (one line
// longer than what fits). Nothing is written yet, so a failed read leaves
// the cut where it is.
std::uint64_t cutStart(int fd, std::uint64_t size, std::uint64_t keep, std::vector<char>& buffer)
{
    const std::uint64_t cut = size - keep;
    if (cut == 0) {
        return 0;
    }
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
std::uint64_t headEnd(int fd, std::uint64_t held, std::uint64_t limit, std::vector<char>& buffer)
{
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
// links (the growing file is read from the descriptor its save began with)
// and packed as the plan says: whole; its last `allowance` bytes from a
// line's start; or (the growing file) its first ones, the bytes it held
// when its save began and whole lines after them. A file planned whole may
// take packed bytes no other entry will (`spare`) when it has grown
// meanwhile; one that has grown past that keeps what it held when it was
// planned, and of what it gained as many whole lines as fit, and is told,
// with how much it grew. One that cannot be opened now is told and left
// out, one that cannot be read to its end is stored as far as it was read
// and told; the account keeps the final figures of each one cut. Failed
// only when the archive itself could not be written.
Added addEntry(zipFile zf, Packer& packer, Collector& collected, std::uint32_t index, std::uint64_t& spare,
               PackAccount& account)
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
            node.told = account.tell(path, why, inPart, collected.ours(index));
        } else {
            account.retell(node.told, path, why, inPart, false);
        }
    };
    // What the plan gave the entry, that no other entry was planned to take.
    const std::uint64_t planned = bound.of(node.allowance);
    const bool growing = index == collected.growingNode();
    // The folder it lies in, and the file in it, each looked at on the
    // descriptor that is read.
    std::vector<std::string> way = collected.componentsOf(index);
    const std::string leaf = way.back();
    way.pop_back();
    FileDescriptor folder(growing ? -1 : curalis::files::openBelow(collected.rootFdOf(index), way,
                                                                   O_RDONLY | O_DIRECTORY));
    FileDescriptor fd(growing ? ::fcntl(collected.growingFd(), F_DUPFD_CLOEXEC, 0)
                      : folder.get() < 0
                          ? -1
                          : ::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    struct stat here {};
    std::string cause;
    if (fd.get() < 0) {
        cause = std::strerror(errno);
    } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        cause = "replaced by something other than a file since it was looked at";
    } else if (!growing && collected.ours(index) && !collected.oursBy(st.st_uid)) {
        // Planned among this user's files, before other users': another
        // user's file at its name does not take its place.
        cause = "replaced by another user's file since it was looked at";
    } else if (!growing && ::fstat(folder.get(), &here) == 0) {
        cause = sharedLinkCause(here, st, collected.self());
    }
    if (!cause.empty()) {
        tell(cause, false);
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
    std::vector<char>& buffer = packer.buffer();
    if (size > limit && node.plan == Node::Plan::InPart) {
        from = cutStart(fd.get(), size, limit, buffer);
    } else if (size > limit) {
        to = headEnd(fd.get(), std::min(plannedWhole ? node.size : node.keep, limit), limit, buffer);
    }
    packer.begin(zf, collected.entryNameOf(index), st.st_mode, st.st_mtime, collected.zip64());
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
        if (!packer.add(static_cast<std::size_t>(n))) {
            written = false;
            break;
        }
        at += static_cast<std::uint64_t>(n);
        done += static_cast<std::uint64_t>(n);
    }
    // It took no more than `planned` and what was spare (done <= limit).
    spare = spare + planned - bound.of(done);
    if (growing) {
        // A read that ended early met the file's end: it shrank meanwhile.
        collected.noteGrowingRead(written && readError.empty() && from + done < to ? from + done : size);
    }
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
    return packer.finish() ? Added::Stored : Added::Failed;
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

}  // namespace

bool writeArchive(const std::string& path, Collector& collected, const Options& options, PackAccount& account)
{
    TemporaryArchive temporary(path);
    if (temporary.path().empty()) {
        return false;
    }
    zipFile zf = zipOpen64(temporary.path().c_str(), APPEND_STATUS_CREATE);
    Packer packer;
    bool ok = zf != nullptr && packer.ready();
    std::uint64_t spare = collected.unplanned();
    std::uint64_t entries = 0;
    const auto write = [&](std::uint32_t i) {
        if (ok && !collected.dropped(i) && collected.node(i).plan != Node::Plan::LeftOut) {
            const Added added = addEntry(zf, packer, collected, i, spare, account);
            ok = added != Added::Failed;
            entries += added == Added::Stored ? 1 : 0;
        }
    };
    const std::uint32_t growing = collected.growingNode();
    if (growing != Node::kNone) {
        write(growing);
    }
    if (options.reached) {
        options.reached(ZipPackStage::GrowingFileWritten);
    }
    for (std::uint32_t i = 0; i < collected.size(); ++i) {
        if (i != growing) {
            write(i);
        }
    }
    collected.tellGrowingChanges();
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

void prepareTarget(const std::string& path, bool overWrite)
{
    if (overWrite) {
        ::unlink(path.c_str());
    }
    removeStaleTemporaries(path);
}

}  // namespace curalis::zip
