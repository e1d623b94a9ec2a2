/*
 * Makes and vets per-user private folders, and reports the ones it refuses. checkPrivateDirectory
 * is the one test every path ends in: makePrivateDirectory creates a folder, and any missing
 * parents, with mode 0700 and then runs it, and privateTemporaryDirectory tries $TMPDIR and then
 * <systemTemp>/curalis-<uid> through both. A refusal gives two texts: describeRefusal, read from
 * what lies at the path now, and refusalKind, which names only the path and the check, so
 * sayRefusalOnce prints each kind once per process.
 */
#include "PrivateDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace curalis::platform {

namespace fs = std::filesystem;

const char* describe(DirectoryCheck check)
{
    switch (check) {
    case DirectoryCheck::Ok: return "ok";
    case DirectoryCheck::Missing: return "missing";
    case DirectoryCheck::NotADirectory: return "not a folder";
    case DirectoryCheck::SymbolicLink: return "a symbolic link";
    case DirectoryCheck::OtherOwner: return "owned by another user";
    case DirectoryCheck::OpenMode: return "open to other users";
    case DirectoryCheck::Error: return "not accessible";
    }
    return "unknown";
}

DirectoryCheck checkPrivateDirectory(const fs::path& dir)
{
    struct stat st {};
    // lstat, not stat, so a link is judged as itself and never followed to a folder someone else
    // picked.
    if (::lstat(dir.c_str(), &st) != 0) {
        return errno == ENOENT ? DirectoryCheck::Missing : DirectoryCheck::Error;
    }
    if (S_ISLNK(st.st_mode)) {
        return DirectoryCheck::SymbolicLink;
    }
    if (!S_ISDIR(st.st_mode)) {
        return DirectoryCheck::NotADirectory;
    }
    if (st.st_uid != ::geteuid()) {
        return DirectoryCheck::OtherOwner;
    }
    // 077 covers every group and other bit, so 0700 passes while 0750 or 0701 gives OpenMode; the
    // setuid, setgid and sticky bits are not looked at.
    if ((st.st_mode & 077) != 0) {
        return DirectoryCheck::OpenMode;
    }
    return DirectoryCheck::Ok;
}

// A link's target is text another user chose: it goes into log lines and
// onto the console, so it is kept to one printable line of bounded length.
static std::string printableTarget(const std::string& target)
{
    static constexpr char kHex[] = "0123456789abcdef";
    constexpr std::size_t kLongest = 256;
    std::string out;
    // Only the first 256 bytes are used, and each byte below 0x20 or from 0x7F up becomes four
    // characters, e.g. a newline (0x0A) becomes \x0a; the result stays on one line of at most 1024
    // characters plus "...".
    for (const char c : std::string_view(target).substr(0, kLongest)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    if (target.size() > kLongest) {
        out += "...";
    }
    return out;
}

std::string describeRefusal(const fs::path& dir, DirectoryCheck check)
{
    std::string text = dir.string() + ": " + describe(check);
    struct stat st {};
    // The path is looked at again, so the details show what lies there now, which may differ from
    // what the check saw; when it is gone the strerror text is given instead.
    if (::lstat(dir.c_str(), &st) != 0) {
        return text + " (" + std::strerror(errno) + ")";
    }
    char mode[8];
    // Only the permission, setuid, setgid and sticky bits are kept, so at most four octal digits
    // and the terminating zero fill mode; a folder with st_mode 040777 prints as 0777.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(dir, ec);
        return text + " (to " + (ec ? std::string("?") : printableTarget(target.string())) + ", uid " +
               std::to_string(st.st_uid) + ")";
    }
    return text + " (uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
}

std::string refusalKind(const fs::path& dir, DirectoryCheck check)
{
    return dir.string() + ": " + describe(check);
}

void sayRefusalOnce(const std::string& kind, const std::string& line)
{
    static std::mutex mutex;
    static auto* said = new std::set<std::string>;  // lives until the process ends
    static bool full = false;
    std::lock_guard lock(mutex);
    // The set is tested for fullness before the insert, so kMostRefusalKinds kinds are each said
    // once; the next new kind prints the overflow notice once and sets full, and nothing is
    // printed after that.
    if (full || said->count(kind) != 0) {
        return;
    }
    if (said->size() == kMostRefusalKinds) {
        full = true;
        std::fprintf(stderr, "more than %zu kinds of refused folders: further refusals are not said\n",
                     kMostRefusalKinds);
        return;
    }
    said->insert(kind);
    std::fprintf(stderr, "%s\n", line.c_str());
}

DirectoryCheck makePrivateDirectory(const fs::path& dir, bool withParents)
{
    if (dir.empty()) {
        return DirectoryCheck::Error;
    }
    if (withParents) {
        const fs::path parent = dir.lexically_normal().parent_path();
        struct stat st {};
        // Only a parent that lstat reports missing is made, recursively: for /a/b/c with only /
        // present, /a, then /a/b, then /a/b/c are made 0700 and checked. An existing parent is
        // left as it is.
        if (!parent.empty() && parent != dir && ::lstat(parent.c_str(), &st) != 0 && errno == ENOENT) {
            if (const auto check = makePrivateDirectory(parent, true); check != DirectoryCheck::Ok) {
                return check;
            }
        }
    }
    // EEXIST is not a failure: an existing entry is judged by checkPrivateDirectory like a new
    // one, so one another user made earlier is refused there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno == ENOENT ? DirectoryCheck::Missing : DirectoryCheck::Error;
    }
    return checkPrivateDirectory(dir);
}

std::optional<fs::path> privateTemporaryDirectory(const std::string& tmpdirEnv, const fs::path& systemTemp,
                                                  std::string* refusal, std::string* kind)
{
    std::string refused;
    std::string refusedKind;
    if (!tmpdirEnv.empty() && tmpdirEnv[0] == '/') {
        fs::path tmpdir = fs::path(tmpdirEnv).lexically_normal();
        // "/var/tmp/me/" keeps its trailing slash through lexically_normal and so has an empty
        // filename; parent_path turns it into "/var/tmp/me", so lstat sees the folder itself.
        if (tmpdir.has_parent_path() && tmpdir.filename().empty()) {
            tmpdir = tmpdir.parent_path();  // trailing slash
        }
        const DirectoryCheck check = checkPrivateDirectory(tmpdir);
        if (check == DirectoryCheck::Ok) {
            return tmpdir;
        }
        refused = "TMPDIR " + describeRefusal(tmpdir, check) + "; ";
        refusedKind = "TMPDIR " + refusalKind(tmpdir, check) + "; ";
    }
    const fs::path own = systemTemp / ("curalis-" + std::to_string(::geteuid()));
    const DirectoryCheck check = makePrivateDirectory(own);
    if (check == DirectoryCheck::Ok) {
        return own;
    }
    if (refusal != nullptr) {
        *refusal = refused + describeRefusal(own, check);
    }
    if (kind != nullptr) {
        *kind = refusedKind + refusalKind(own, check);
    }
    return std::nullopt;
}

std::optional<fs::path> privateTemporaryDirectory(std::string* refusal, std::string* kind)
{
    const char* tmpdir = std::getenv("TMPDIR");
    return privateTemporaryDirectory(tmpdir != nullptr ? tmpdir : "", "/tmp", refusal, kind);
}

}  // namespace curalis::platform
