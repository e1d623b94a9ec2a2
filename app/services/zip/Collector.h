// The walk and the plan of an archive being made: the entries of its
// sources, collected within the package's limits without following a
// link, and the plan of the package's bytes, in the order they go (the
// growing file, the notes entry, the files of this user and of the system
// newest first, other users' files, the folders no file needed, this
// user's and the system's first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "zip/PackAccount.h"
#include "zip/ZipInternal.h"

namespace curalis::zip {

// The growing file's path as the walk shows paths (absolute, normal).
std::string growingPath(const Options& options);

// Whether `name` is one of the temporary names writeArchive gives an
// archive named `archiveName` beside it: "." + name + "." + six characters
// of mkstemp.
bool isTemporaryName(const std::string& name, const std::string& archiveName);

// Why a regular file that can be read is left out all the same: it has
// more than one name and lies in a folder another user can write (one
// owned by another user than this one or root, or open to its group or to
// all), where one of its names may be a link planted to a file of this
// user's kept anywhere else. Empty when it may be packed. `folder` and
// `file`: their status; `self`: this process's effective user.
std::string sharedLinkCause(const struct stat& folder, const struct stat& file, uid_t self);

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
// deeper than the limit, no more bytes kept for the names below a source
// and no more names looked at there than the limits (past the bytes only
// this user's and the system's are taken, and past the names no more are
// listed than as many again, for no longer than the limit from the first
// of them, but in a folder of theirs that no other user can write), no
// name longer than unzip tools take; then plans the package's
// entries and bytes together (plan()). The growing file comes first
// against each of them. What is left out or cut is told as it is found, so
// it is all told before the first entry is written.
class Collector {
public:
    Collector(const Limits& limits, PackAccount& account, const std::filesystem::path& archive,
              const Options& options);

    // Finds, before any source is walked, the first of `sources` whose top
    // holds the growing file and the names on its way from that top: they
    // are looked at however many names the walk has looked at, and those
    // folders are not held to the depth limit.
    void locateGrowing(const std::vector<std::string>& sources);
    // Opens the growing file, when the call gave no descriptor of it, as
    // the archive is begun: from the root of the source that holds it
    // (`components` below `rootFd`), no link followed, not blocking. What
    // is not a regular file of this user is told, left out, and nothing
    // found at its name later is packed in its place.
    void openGrowing(int rootFd, std::vector<std::string> components);

    // Adds one source found under its root: a folder, or a regular file
    // (opened now to see that it can be read); a link or anything else is
    // left out. A source that cannot be opened is told and left out.
    void addSource(int rootFd, std::vector<std::string> components, const std::string& entryName,
                   const std::string& path);

    // Leaves out every entry whose name an earlier entry already has: a
    // source inside another one, or two that differ only in a leading dot,
    // would store the same names twice; the first one stays. Only sources
    // whose names meet another source's are compared.
    void dropRepeatedNames();

    // Plans the package's entries and bytes, which are the archive's own
    // (each file's data at its packed most, each entry's name twice and
    // headers), and the directory's bytes (each entry's name and central
    // header), all in the same order: first the end records; then the
    // growing file (with room for what it gains while the archive is made)
    // and the folders on its way, leaving room for the notes entry's name
    // and its first and last lines; then the notes entry, its text up to
    // the notes' room; then the files of this user and of the system,
    // newest first, then the files of other users, newest first, each with
    // the folders on its way not yet counted, each up to the file limit and
    // what is left; last the folders no file needed, this user's and the
    // system's first, then other users', each with the folders on its way
    // not yet counted. Only what is stored takes an entry (a link, a pipe or a
    // socket takes none). A file that does not fit whole is cut (its end
    // is packed), one that finds no room, no entry or no room in the
    // directory is left out, and so is a folder; each is told. Once a file
    // of this user's or of the system's is left out or cut by what the
    // package holds, other users' files and folders get nothing.
    void plan();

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
    // Whether the entry is this user's or the system's (root's).
    bool ours(std::uint32_t index) const;
    // Whether a file of `owner` is this user's or the system's.
    bool oursBy(uid_t owner) const;
    // This process's effective user.
    uid_t self() const { return self_; }
    // The source whose top holds the growing file (empty: none).
    const std::string& growingSource() const { return growingSource_; }
    // The growing file as its save began (-1: none); it is read from this.
    int growingFd() const { return growingFd_.get(); }
    // The growing file's bytes as it was written (its size then, or where
    // its reading ended when it shrank meanwhile).
    void noteGrowingRead(std::uint64_t bytes) { growingRead_ = bytes; }
    // Once everything else is written: tells what changed about the
    // growing file since its save began (it shrank, or its name now holds
    // nothing, or something else), with what the package holds of it.
    void tellGrowingChanges();

    // "Logs/sub/a.log"; a folder's name ends in "/".
    std::string entryNameOf(std::uint32_t index) const;
    std::string pathOf(std::uint32_t index) const;
    std::vector<std::string> componentsOf(std::uint32_t index) const;

    void leftOut(const std::string& path, const std::string& why, bool ours = true)
    {
        account_.tell(path, why, false, ours);
    }

private:
    static constexpr std::size_t kNoWay = SIZE_MAX;
    // Why another user's file or folder is left out once one of ours was.
    static constexpr const char* kOursFirst =
        "the files of this user and of the system go first, and not all of them fit in the package";

    static Node nodeOf(std::uint32_t top, std::uint32_t parent, std::string name, const struct stat& st,
                       std::uint64_t nameLength);
    // The growing file's entry, from its descriptor, as `name` below the
    // folder `parent` of the source `top` (`folder`: the status of the
    // folder it lies in). Left out and told when sharedLinkCause says so.
    void takeGrowing(std::uint32_t top, std::uint32_t parent, std::string name, std::uint64_t nameLength,
                     const struct stat& folder);
    // Gives the file `index` up to `wanted` bytes of what is `left`, once
    // its entry and those of the folders on its way not counted yet have
    // found `names` and their headers room. One that does not fit whole
    // keeps its end, unless its first `held` bytes (none: 0) fit: then its
    // start.
    void planFile(std::uint32_t index, std::uint64_t& left, std::size_t& names, std::uint64_t wanted,
                  std::uint64_t held = 0);
    // What storing the entry `index` takes: the package's bytes of its
    // headers (its name in each), the directory's bytes and the entries,
    // its own and those of the folders on its way that the plan has not
    // counted yet.
    struct Way {
        std::uint64_t headers = 0;
        std::uint64_t directory = 0;
        std::size_t entries = 0;
    };
    Way wayOf(std::uint32_t index) const;
    // Counts the entry `index`, when a folder, and the folders on its way.
    void payWay(std::uint32_t index);
    std::string entriesCause() const;
    std::string directoryCause() const;
    // "/sub/a.log" for an entry below its top; empty for a top.
    std::string joinedBelow(std::uint32_t index) const;
    // The archive itself, and temporary archives being written beside it.
    bool excluded(const std::string& path) const;
    // Collects everything below the folder `folder` (open as `dirFd`, `level`
    // folders below its top) without following links; links, sockets,
    // devices and pipes are left out. A folder deeper than the limit is left
    // out with everything in it, and so is one whose name would be longer
    // than unzip tools take; a file or folder that cannot be opened is left
    // out; each is told. `wayAt` is the index in growingWay_ of the name
    // below this folder on the growing file's way (kNoWay: not on it): that
    // name is looked at even when the names to look at have run out. Past
    // the bytes kept for names, this user's and the system's files and
    // folders are still taken (the rest is passed over, and the folder told
    // as listed in part), up to the names looked at and then until the
    // listing past them stops (listMore). Once it has stopped, no folder of
    // another user's below the source is opened but those on the growing
    // file's way (a folder that holds such folders is told as listed in
    // part); one of this user's or of the system's below the source's top
    // that no other user can write is still listed to its end, taking only
    // their files and folders.
    void walk(int dirFd, std::uint32_t folder, std::size_t level, std::size_t wayAt);
    // Whether the walk, past the names it looks at below the source, may
    // list one name more: as many names again, in no more than
    // limits.listingPastTheNames from the first of them, in whichever
    // folders below the source they lie. Once it may not, the listing
    // below the source has stopped.
    bool listMore();
    // What the walk keeps for a name of `nameSize` bytes that it looks at:
    // its entry's record and its place in its folder's list
    // (ZipArchiveWrapper::kNameRecord), and its bytes when they lie beside
    // its string.
    static std::uint64_t keptFor(std::size_t nameSize);
    static constexpr std::size_t kNameWithinString = 15;

    const Limits limits_;
    PackAccount& account_;
    const std::filesystem::path archive_;
    const std::string growing_;
    const std::string notesEntry_;
    std::optional<std::uint64_t> growingHeld_;  // the bytes it held when its save began
    const bool zip64_;
    const uid_t self_;
    PackedBound bound_;
    std::uint32_t growingNode_ = Node::kNone;
    std::string growingSource_;             // the source whose top holds the growing file
    std::vector<std::string> growingWay_;   // the names from that top down to the growing file
    bool growingTaken_ = false;
    FileDescriptor growingFd_;                   // the growing file as its save began
    bool growingRefused_ = false;                // not taken: not a regular file of this user then, or linked
    bool growingDropped_ = false;                // an earlier source stores its name
    std::optional<std::uint64_t> growingRead_;  // its bytes as written
    // Below the source being walked: the names the walk may still look at
    // and the bytes it may still keep for them; past them, the names it
    // may still list, when it listed the first of them, and whether the
    // listing has stopped (then no further folder below the source is
    // opened).
    std::size_t lookLeft_ = 0;
    std::uint64_t lookBytesLeft_ = 0;
    std::size_t listLeft_ = 0;
    std::optional<std::chrono::steady_clock::time_point> listingBegan_;
    bool listingStopped_ = false;
    bool oursMissed_ = false;   // a file of ours was left out or cut by what the package holds
    std::uint64_t unplanned_ = 0;
    std::uint64_t directoryLeft_ = 0;  // while planning: the directory's bytes no entry took yet
    std::vector<Top> tops_;
    // A deque: a walk of a million names grows it without copying what it
    // holds (a vector's copy doubled the memory it took at its peak).
    std::deque<Node> nodes_;
    std::set<std::uint32_t> dropped_;
};

// The root folders of one call, each opened once (its own links followed).
class Roots {
public:
    int open(const std::string& path);

private:
    std::map<std::string, FileDescriptor> fds_;
};

}  // namespace curalis::zip
