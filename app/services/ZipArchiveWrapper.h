// Zip archives (deflate, no password) over minizip.
//
// Making: a folder is stored under its own name ("Logs/", "Logs/a.log", ...),
// symbolic links are never followed or stored, modes and modification times
// are kept. A file or folder this process cannot read is left out (and
// reported) instead of failing the whole archive, and so is what lies past
// the limits of PackLimits (a tree too deep, too many names, too many
// bytes, a name longer than unzip tools take); a file past them is cut,
// keeping its end from the start of a line (the files packed are logs:
// their newest lines are at the end). The package's entries and bytes go
// to the growing file first (read from the file its save began with), then
// to the files of this user and of the system newest first, then to other
// users' files; what is never stored (a link, a pipe, a socket) takes
// none. In a folder another user can write, a file with more than one name
// is left out (one name may be a link planted to a file kept elsewhere).
// The archive is written to a
// hidden temporary file beside it, read back, and renamed into place only
// when it reads as a whole archive; temporary files that an earlier write
// left (the program ended while it packed) are removed before the next one.
// Unpacking: archives may come from a server, so an archive with an
// absolute path, a ".." component, a setuid/setgid bit or a symbolic link
// that leads out of the destination (an absolute target, or one that leaves
// it when followed from the link's own folder, through the archive's other
// links) is refused as a whole before anything is written. Links that stay
// inside are made as links. Every file is created through already-checked
// folders with O_NOFOLLOW, never outside the destination, and no entry is
// written below a link. An archive that would unpack to more than the
// budget below (in all, or against its packed size) is refused in the same
// way, before anything is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What one archive may take in. A shared folder can hold whatever
// another user puts there: a tree thousands of folders deep, millions of
// names, names as long as the system allows, a sparse file of terabytes
// that reads as zeros. Logs are a few folders deep and a few hundred files
// of some megabytes each.
struct ZipPackLimits {
    // Folders more than this many levels below a source folder are left
    // out with everything in them (not those on the way to the growing file).
    std::size_t deepestFolder = 32;
    // Entries of one archive in all: the files and folders stored and the
    // notes entry. They go in the order of the package's bytes (below):
    // the growing file and the folders on its way, the notes entry, the
    // files of this user and of the system newest first, other users'
    // files, the folders no file needed (this user's and the system's
    // first); the rest is left out. A link, a
    // pipe or a socket is never stored and takes none. 65535 entries need
    // no zip64 records (Info-ZIP's unzip reads no archive of more entries
    // without them).
    std::size_t mostEntries = 65535;
    // Names the walk looks at below one source: files, folders, links and
    // whatever else a folder lists. Past the bytes kept for names (below),
    // of the rest only this user's and the system's files and folders are
    // taken, up to this many names and past them (listingPastTheNames);
    // the rest is passed over. Far above the entries (16 times), so a
    // folder of millions of names another user plants costs a walk of
    // bounded memory and gives up none of this user's files to them.
    std::size_t mostNamesLooked = 1u << 20;
    // The bytes the walk keeps for the names it looks at below one
    // source: for each, its entry's record and its place in its folder's
    // list (ZipArchiveWrapper::kNameRecord), and its bytes when they lie
    // beside its string (a name of more than 15 bytes). 131,072 short
    // names, 104,857 of 16 bytes, 41,943 of 255: a million names as long
    // as the system allows took three times the memory of short ones, and
    // a million planted folders with 16-byte names 190 MB, when only the
    // names' bytes were counted. Past it, names are still looked at, up
    // to mostNamesLooked, but only this user's and the system's taken.
    std::uint64_t mostNameBytesLooked = 16ull << 20;
    // Past those, below the same source, folders are listed for no more
    // than as many names again as mostNamesLooked, and that listing takes
    // no longer than this; then it stops, and what it did not reach is
    // named through its folder. Each name listed costs a status: another
    // user could plant names by the million and decide how long a save
    // takes. A folder of this user's or of the system's below the source's
    // top that no other user can write is still listed to its end (only
    // its owner could have made its names).
    std::chrono::milliseconds listingPastTheNames{3000};
    // The archive's central directory, which minizip holds in memory
    // until the archive is closed: for each entry its header (46 bytes,
    // and 28 more for a file written as zip64) and its name. It goes in
    // the order of the package's bytes (below); an entry that finds no
    // room is left out. Half the package: each name counts twice in the
    // package's bytes (once in each header), so with the notes entry's
    // room taken the directory never passes half of them, and it is the
    // package's bytes that leave an entry out. 64 MiB left out the user's
    // own files: 65,503 of them with names of about 3,900 bytes packed
    // 16,976 entries, where the package's bytes take 33,712 (some 133 MB
    // of directory, as 1,048,000 planted files below a deep path take).
    std::uint64_t largestDirectory = 128ull << 20;
    // A file is packed up to this many bytes; the rest is cut.
    std::uint64_t largestFile = 64ull * 1024 * 1024;
    // The archive's own bytes: the end records (98 bytes), and for each
    // entry its headers (30 + 46 bytes), its name twice and its data at
    // their packed most (zlib's bound for what it packs: the bytes and
    // about 0.03 %). They go to the growing file first, then to the notes
    // entry (PackOptions), then to the files of this user and of the
    // system newest first, then to other users' files newest first: the
    // file that passes it is cut, the others are left out.
    std::uint64_t largestPackage = 256ull * 1024 * 1024;
    // Bytes of the package kept for what the growing file (PackOptions)
    // gains while the archive is made, beyond its size when planned.
    std::uint64_t growingFileRoom = 1024 * 1024;
    // The most text of the notes entry (PackOptions), its first and last
    // lines included; counted in the package right after the growing file
    // (which leaves room for those two lines).
    std::uint64_t notesRoom = 1024 * 1024;
};

// The stages an archive being made passes (PackOptions::reached).
enum class ZipPackStage {
    Walked,              // every source was looked at
    Planned,             // the entries and bytes were planned
    GrowingFileWritten,  // the growing file was written, the others not yet
};

class ZipArchiveWrapper {
public:
    // The most one archive may unpack to, in all: an update item is an
    // application of some hundred MB.
    static constexpr std::uint64_t kLargestUnpackedTotal = 512ull * 1024 * 1024;
    // The most an archive may grow on unpacking, as a whole: programs and
    // text grow 2 to 10 times, a zip bomb about a thousand times. An
    // archive that unpacks to at most kSmallestArchiveHeldToRatio bytes is
    // not held to it (a few blanks may grow more). One entry may grow more
    // (an item may carry a file of zeros beside its program): the total
    // above bounds what it can write.
    static constexpr std::uint64_t kLargestArchiveRatio = 100;
    static constexpr std::uint64_t kSmallestArchiveHeldToRatio = 1024 * 1024;
    // The longest entry name an archive is given: Info-ZIP's unzip takes
    // names of up to 4095 bytes and cuts longer ones with a warning
    // ("filename too long"); Python's zipfile takes up to 65535 (the size
    // of the field). A file or folder whose name would be longer is left
    // out and named.
    static constexpr std::size_t kLongestEntryName = 4095;
    // What the walk keeps for each name it looks at beside the name's own
    // bytes (ZipPackLimits::mostNameBytesLooked): the record of its entry
    // and its place in its folder's list.
    static constexpr std::size_t kNameRecord = 128;

    // `sourcePath` names a folder (stored under its own name) or one file.
    // With `overWrite` an existing archive is deleted first. False (and a
    // console line) when anything fails; no partial archive is left.
    static bool createZipFileAtPath(const std::string& path, const std::string& sourcePath,
                                    bool overWrite);
    struct PackOptions;
    // Stores the listed files under their base names (a repeated base name is
    // stored as "name-2.ext", "name-3.ext", ...). A file that is missing or
    // no regular file fails the call; one that cannot be read is left out.
    static bool createZipFileAtPath(const std::string& path, const std::vector<std::string>& files,
                                    bool overWrite, const PackOptions& options);
    static bool createZipFileAtPath(const std::string& path, const std::vector<std::string>& files,
                                    bool overWrite)
    {
        return createZipFileAtPath(path, files, overWrite, PackOptions());
    }
    // One source of an archive: a file, or a folder taken with everything
    // below it, stored under `entryName` (no leading "/"). It is reached
    // from `root` without following any link below the root (the root
    // itself is taken as it is); an empty root is the source's own folder.
    struct NamedSource {
        std::string path;
        std::string entryName;
        std::string root;
    };
    using PackLimits = ZipPackLimits;
    // Called for each file or folder left out (`inPart` false) because it
    // cannot be read, because a link stands on the way to it or because it
    // lies past the limits, and for each one cut or listed only in part
    // (`inPart` true), with the reason. Everything found while collecting and
    // planning the bytes is reported before the first entry is written; a
    // file that changed since (gone, or grown past what it could take) is
    // reported while it is written.
    using SkippedHandler = std::function<void(const std::string& path, const std::string& why, bool inPart)>;
    // How an archive is made (the defaults: the limits, no file growing,
    // what is left out said on standard error, no notes entry).
    struct PackOptions {
        PackLimits limits;
        SkippedHandler skipped;
        // The file being written while the archive is made (an
        // application's own log): it is counted first against every limit
        // (its name and the folders on its way, their depth, its bytes,
        // with limits.growingFileRoom kept for what it gains meanwhile) and
        // written first; an unused part of the package is used too. What it
        // held when it was planned is packed whole when it fits in a file's
        // bytes: a file planned whole that grew past what it may take keeps
        // its start. It is packed from the file that was there when its save
        // began (growingFileFd), whatever stands at its name later: a file
        // removed, replaced or shrunk since is named, with what changed.
        std::string growingFile;
        // The growing file as it was opened when its save began (borrowed,
        // read only; no link followed, a regular file of this user). -1: the
        // archive opens it when it is begun, from the source that holds it,
        // and names it, not packed, when it is not a regular file of this
        // user.
        int growingFileFd = -1;
        // The bytes the growing file held when its save began (by default,
        // its size when the archive is begun). When the file has grown past
        // what it may take but these fit, its start is kept: these bytes
        // whole, and what followed as far as it fits; else its end.
        std::optional<std::uint64_t> growingFileHeld;
        // When set and the archive lacks anything: an entry of this name
        // (at the archive's top), written last and counted in the package,
        // names each file or folder left out or cut once, with its cause
        // and its sizes as they were when it was written, up to `mostNamed`
        // entries in limits.notesRoom bytes; then it says how many more are
        // not named, and the count follows. So the archive itself says what
        // it lacks, whichever part of a cut log went in.
        std::string notesEntry;
        std::size_t mostNamed = 1000;
        // Tests: called as the archive passes each stage, so that a test
        // can change the files at that moment.
        std::function<void(ZipPackStage)> reached;
    };
    // Stores each source that exists under its entry name; missing sources
    // are skipped, a name is stored once (the first source that gives it
    // wins: a source inside another, or "/a/.b" beside "/a/b"), and the
    // archive's own path (and its temporary files) is never taken in. False
    // when nothing could be stored, writing failed, or what was written does
    // not read back as a whole archive.
    static bool createZipFileAtPath(const std::string& path, const std::vector<NamedSource>& sources,
                                    bool overWrite, const SkippedHandler& skipped = {},
                                    const PackLimits& limits = PackLimits());
    static bool createZipFileAtPath(const std::string& path, const std::vector<NamedSource>& sources,
                                    bool overWrite, const PackOptions& options);
    // Unpacks every entry into `destination` (created when missing), keeping
    // stored modes (without setuid/setgid/sticky, less the umask) and times,
    // replacing existing files. True on success; false, with nothing
    // written, for an archive past the budget above.
    static bool unzipFileAtPath(const std::string& path, const std::string& destination);
    static bool checkIsDir(const std::string& path);
};
