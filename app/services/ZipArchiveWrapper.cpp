#include "ZipArchiveWrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "PathBelow.h"
#include "zip/Collector.h"
#include "zip/PackAccount.h"
#include "zip/PackWriter.h"
#include "zip/ZipInternal.h"

#include <minizip/unzip.h>

namespace fs = std::filesystem;

using curalis::zip::Collector;
using curalis::zip::FileDescriptor;
using curalis::zip::kChunk;
using curalis::zip::PackAccount;
using curalis::zip::prepareTarget;
using curalis::zip::Roots;
using curalis::zip::writeArchive;

namespace {

void reportFailure(const std::string& path, const std::string& source)
{
    std::fprintf(stderr, "error zip path :%s      sourcePath :%s\n", path.c_str(), source.c_str());
}

// Tells the caller's test hook that the archive reached `stage`.
void reach(const ZipArchiveWrapper::PackOptions& options, ZipPackStage stage)
{
    if (options.reached) {
        options.reached(stage);
    }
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
    collected.locateGrowing(paths);
    for (const auto& file : paths) {
        if (file == collected.growingSource()) {
            const fs::path p(file);
            collected.openGrowing(roots.open(p.parent_path().string()), {p.filename().string()});
        }
    }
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
    reach(options, ZipPackStage::Walked);
    collected.plan();
    reach(options, ZipPackStage::Planned);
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
    collected.locateGrowing(paths);
    // Each source's root, and the components below it; none when it lies
    // outside its root.
    const auto place = [&](const NamedSource& named) -> std::optional<std::pair<int, std::vector<std::string>>> {
        const fs::path source = sourcePath(named);
        const fs::path root = named.root.empty() ? source.parent_path() : fs::path(named.root);
        auto components = curalis::files::componentsBelow(root, source);
        if (!components) {
            return std::nullopt;
        }
        return std::make_pair(roots.open(fs::absolute(root).lexically_normal().string()), std::move(*components));
    };
    // The growing file is opened before any source is walked.
    for (const auto& named : sources) {
        if (!named.entryName.empty() && sourcePath(named).string() == collected.growingSource()) {
            if (const auto placed = place(named); placed && placed->first >= 0) {
                collected.openGrowing(placed->first, placed->second);
            }
            break;
        }
    }
    for (const auto& named : sources) {
        if (named.entryName.empty()) {
            continue;
        }
        const fs::path source = sourcePath(named);
        const auto placed = place(named);
        if (!placed) {
            const fs::path root = named.root.empty() ? source.parent_path() : fs::path(named.root);
            collected.leftOut(source.string(), "not inside " + root.string());
            continue;
        }
        if (placed->first < 0) {
            continue;  // nothing there
        }
        collected.addSource(placed->first, placed->second, named.entryName, source.string());
    }
    collected.dropRepeatedNames();
    reach(options, ZipPackStage::Walked);
    collected.plan();
    reach(options, ZipPackStage::Planned);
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
