#include "zip/Collector.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "PathBelow.h"

namespace fs = std::filesystem;

namespace curalis::zip {

std::string growingPath(const Options& options)
{
    return options.growingFile.empty() ? std::string() : fs::absolute(options.growingFile).lexically_normal().string();
}

bool isTemporaryName(const std::string& name, const std::string& archiveName)
{
    const std::string prefix = "." + archiveName + ".";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// What stands at a name, as the notes say it.
std::string kindOf(const struct stat& st)
{
    if (S_ISLNK(st.st_mode)) {
        return "a link";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a pipe";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    if (S_ISREG(st.st_mode)) {
        return "another file of " + bytesText(static_cast<std::uint64_t>(st.st_size));
    }
    return "something other than a file";
}

}  // namespace

std::string sharedLinkCause(const struct stat& folder, const struct stat& file, uid_t self)
{
    const bool othersWrite =
        (folder.st_uid != self && folder.st_uid != 0) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!othersWrite || !S_ISREG(file.st_mode) || file.st_nlink <= 1) {
        return {};
    }
    return "one of " + std::to_string(file.st_nlink) +
           " names of a file, in a folder other users can write: it may be a link to a file kept elsewhere";
}

Collector::Collector(const Limits& limits, PackAccount& account, const fs::path& archive, const Options& options)
    : limits_(limits), account_(account), archive_(archive), growing_(growingPath(options)),
      notesEntry_(options.notesEntry), growingHeld_(options.growingFileHeld),
      zip64_(std::min(limits.largestFile, limits.largestPackage) >= 0xFFFFFFFFull), self_(::geteuid())
{
    struct stat st {};
    if (!growing_.empty() && options.growingFileFd >= 0) {
        growingFd_.reset(::fcntl(options.growingFileFd, F_DUPFD_CLOEXEC, 0));
        if (!growingHeld_ && ::fstat(growingFd_.get(), &st) == 0) {
            growingHeld_ = static_cast<std::uint64_t>(st.st_size);
        }
    }
}

void Collector::locateGrowing(const std::vector<std::string>& sources)
{
    if (growing_.empty()) {
        return;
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
        return;
    }
}

void Collector::openGrowing(int rootFd, std::vector<std::string> components)
{
    if (growing_.empty() || growingSource_.empty() || growingFd_.get() >= 0) {
        return;
    }
    components.insert(components.end(), growingWay_.begin(), growingWay_.end());
    FileDescriptor file(curalis::files::openBelow(rootFd, components, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    std::string refused;
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return;  // nothing there, nothing to pack
        }
        refused = errno == ELOOP ? "a link, or reached through one" : std::strerror(errno);
    } else if (::fstat(file.get(), &st) != 0) {
        refused = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = kindOf(st);
    } else if (st.st_uid != self_) {
        refused = "another user's file";
    }
    if (!refused.empty()) {
        growingRefused_ = true;
        leftOut(growing_, refused + ", not a regular file of this user, when its save began");
        return;
    }
    growingFd_.reset(file.release());
    if (!growingHeld_) {
        growingHeld_ = static_cast<std::uint64_t>(st.st_size);
    }
}

void Collector::addSource(int rootFd, std::vector<std::string> components, const std::string& entryName,
                          const std::string& path)
{
    if (components.empty()) {
        return;  // a root is never a source of its own
    }
    const bool holdsGrowing = !growingTaken_ && !growingSource_.empty() && path == growingSource_;
    std::vector<std::string> parent(components.begin(), components.end() - 1);
    FileDescriptor folder(curalis::files::openBelow(rootFd, parent, O_RDONLY | O_DIRECTORY));
    if (folder.get() < 0) {
        if (errno != ENOENT) {
            leftOut(path, std::strerror(errno));  // a link on the way, or no access
        }
        return;
    }
    const std::string leaf = components.back();
    const auto top = static_cast<std::uint32_t>(tops_.size());
    const std::uint64_t nameLength = entryName.size();
    struct stat here {};
    ::fstat(folder.get(), &here);
    if (holdsGrowing && growingWay_.empty() && (growingFd_.get() >= 0 || growingRefused_)) {
        // The source is the growing file itself: the file its save began
        // with, whatever stands at its name now.
        growingTaken_ = true;
        if (growingFd_.get() >= 0 && nameLength <= ZipArchiveWrapper::kLongestEntryName) {
            tops_.push_back({rootFd, std::move(components), entryName, path});
            takeGrowing(top, Node::kNone, {}, nameLength, here);
        }
        return;
    }
    struct stat st {};
    if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || excluded(path)) {
        return;
    }
    growingTaken_ = growingTaken_ || holdsGrowing;
    const bool topOurs = oursBy(st.st_uid);
    if (S_ISDIR(st.st_mode)) {
        if (nameLength + 1 > ZipArchiveWrapper::kLongestEntryName) {
            leftOut(path, longNameCause(nameLength + 1), topOurs);
            return;
        }
        FileDescriptor dir(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) {
            leftOut(path, std::strerror(errno), topOurs);
            return;
        }
        tops_.push_back({rootFd, std::move(components), entryName, path});
        nodes_.push_back(nodeOf(top, Node::kNone, {}, st, nameLength));
        lookLeft_ = limits_.mostNamesLooked;
        lookBytesLeft_ = limits_.mostNameBytesLooked;
        listLeft_ = limits_.mostNamesLooked;
        listingBegan_.reset();
        listingStopped_ = false;
        walk(dir.get(), static_cast<std::uint32_t>(nodes_.size() - 1), 0, holdsGrowing ? 0 : kNoWay);
    } else if (S_ISREG(st.st_mode)) {
        if (nameLength > ZipArchiveWrapper::kLongestEntryName) {
            leftOut(path, longNameCause(nameLength), topOurs);
            return;
        }
        FileDescriptor file(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) {
            leftOut(path, std::strerror(errno), topOurs);
            return;
        }
        if (const std::string cause = sharedLinkCause(here, st, self_); !cause.empty()) {
            leftOut(path, cause, false);  // see walk()
            return;
        }
        tops_.push_back({rootFd, std::move(components), entryName, path});
        nodes_.push_back(nodeOf(top, Node::kNone, {}, st, nameLength));
    }
}

void Collector::dropRepeatedNames()
{
    // The tops' names sorted once: a name meets another when it is the
    // same, or when a part of it ending before a "/" is the other.
    // Comparing each source with every other cost the square of their
    // number, and a save takes each crash report as a source of its own.
    std::vector<std::pair<std::string_view, std::uint32_t>> sorted;
    sorted.reserve(tops_.size());
    for (std::uint32_t i = 0; i < tops_.size(); ++i) {
        sorted.emplace_back(tops_[i].entryName, i);
    }
    std::sort(sorted.begin(), sorted.end());
    const auto named = [&sorted](std::string_view name) {
        return std::equal_range(sorted.begin(), sorted.end(), std::make_pair(name, std::uint32_t{0}),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
    };
    std::vector<bool> meets(tops_.size(), false);
    for (std::uint32_t i = 0; i < tops_.size(); ++i) {
        const std::string_view name = tops_[i].entryName;
        const auto same = named(name);
        meets[i] = meets[i] || same.second - same.first > 1;
        for (std::size_t at = name.find('/'); at != std::string_view::npos; at = name.find('/', at + 1)) {
            const auto above = named(name.substr(0, at));
            for (auto it = above.first; it != above.second; ++it) {
                meets[i] = true;
                meets[it->second] = true;
            }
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
                growingDropped_ = true;
            }
        }
    }
}

void Collector::plan()
{
    std::uint64_t left = limits_.largestPackage;
    std::size_t names = limits_.mostEntries;
    const auto take = [&left](std::uint64_t cost) { left -= std::min(left, cost); };
    take(kEndRecords);
    const std::uint64_t notesHeaders = notesEntry_.empty() ? 0 : entryCost(notesEntry_.size(), false);
    const std::uint64_t notesFixed = notesEntry_.empty() ? 0 : account_.fixedTextMost(limits_);
    const std::size_t notesNames = std::min<std::size_t>(names, notesEntry_.empty() ? 0 : 1);
    const std::uint64_t notesDirectory =
        notesEntry_.empty() ? 0 : std::min(limits_.largestDirectory, directoryCost(notesEntry_.size(), false));
    directoryLeft_ = limits_.largestDirectory;
    if (growingNode_ != Node::kNone) {
        Node& node = nodes_[growingNode_];
        // It has grown since it was looked at, and grows while the
        // archive is made.
        struct stat st {};
        if (::fstat(growingFd_.get(), &st) == 0) {
            node.size = static_cast<std::uint64_t>(st.st_size);
        }
        const std::uint64_t room = node.size + std::min(limits_.growingFileRoom, UINT64_MAX - node.size);
        const std::uint64_t kept = notesEntry_.empty() ? 0 : std::min(left, notesHeaders + bound_.of(notesFixed));
        left -= kept;
        names -= notesNames;
        directoryLeft_ -= notesDirectory;
        planFile(growingNode_, left, names, room, growingHeld_.value_or(0));
        left += kept;
        names += notesNames;
        directoryLeft_ += notesDirectory;
    }
    if (!notesEntry_.empty()) {
        // Its text may pack to a little more than itself.
        names -= notesNames;
        directoryLeft_ -= notesDirectory;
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
    // ahead and sparse, by the hundred thousand: they come after this
    // user's and the system's. A time ahead of now (a clock set wrong, or
    // set on purpose) counts as now.
    const std::time_t now = std::time(nullptr);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (ours(a) != ours(b)) {
            return ours(a);
        }
        const std::time_t ta = std::min(nodes_[a].mtime, now);
        const std::time_t tb = std::min(nodes_[b].mtime, now);
        return ta != tb ? ta > tb : nodes_[a].name > nodes_[b].name;
    });
    for (const std::uint32_t i : order) {
        planFile(i, left, names, nodes_[i].size);
    }
    // The folders no file needed: this user's and the system's first, as
    // their files, then other users' (a planted folder tree must not take
    // the entries of this user's folders), each in the order of the walk
    // and with the folders on its way not counted yet.
    for (const bool oursNow : {true, false}) {
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            Node& node = nodes_[i];
            if (!node.isDir() || node.paid || dropped(i) || ours(i) != oursNow) {
                continue;
            }
            if (node.parent != Node::kNone && nodes_[node.parent].plan == Node::Plan::LeftOut) {
                node.plan = Node::Plan::LeftOut;  // named with the folder it lies in
                continue;
            }
            const Way way = wayOf(i);
            std::string why;
            if (oursMissed_ && !oursNow) {
                why = kOursFirst;
            } else if (way.entries > names) {
                why = entriesCause();
            } else if (way.directory > directoryLeft_) {
                why = directoryCause();
            } else if (way.headers > left) {
                why = "its name and headers (" + bytesText(way.headers) + "): " + cutCause(0, limits_);
            } else {
                left -= way.headers;
                names -= way.entries;
                directoryLeft_ -= way.directory;
                payWay(i);
                continue;
            }
            node.plan = Node::Plan::LeftOut;
            node.told = account_.tell(pathOf(i), why, false, oursNow);
        }
    }
    unplanned_ = left;
}

std::string Collector::entryNameOf(std::uint32_t index) const
{
    std::string name = tops_[nodes_[index].top].entryName + joinedBelow(index);
    if (nodes_[index].isDir()) {
        name += '/';
    }
    return name;
}

std::string Collector::pathOf(std::uint32_t index) const
{
    return tops_[nodes_[index].top].path + joinedBelow(index);
}

std::vector<std::string> Collector::componentsOf(std::uint32_t index) const
{
    std::vector<std::string> below;
    for (std::uint32_t at = index; nodes_[at].parent != Node::kNone; at = nodes_[at].parent) {
        below.push_back(nodes_[at].name);
    }
    std::vector<std::string> components = tops_[nodes_[index].top].components;
    components.insert(components.end(), below.rbegin(), below.rend());
    return components;
}

Node Collector::nodeOf(std::uint32_t top, std::uint32_t parent, std::string name, const struct stat& st,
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

void Collector::takeGrowing(std::uint32_t top, std::uint32_t parent, std::string name, std::uint64_t nameLength,
                            const struct stat& folder)
{
    struct stat st {};
    if (::fstat(growingFd_.get(), &st) != 0) {
        return;
    }
    if (const std::string cause = sharedLinkCause(folder, st, self_); !cause.empty()) {
        growingRefused_ = true;
        leftOut(growing_, cause);
        return;
    }
    nodes_.push_back(nodeOf(top, parent, std::move(name), st, nameLength));
    growingNode_ = static_cast<std::uint32_t>(nodes_.size() - 1);
}

void Collector::tellGrowingChanges()
{
    if (growingFd_.get() < 0) {
        return;
    }
    if (growingNode_ == Node::kNone) {
        if (!growingSource_.empty() && !growingDropped_ && !growingRefused_) {
            leftOut(growing_, "the folders on its way were removed or replaced since its save began");
        }
        return;
    }
    if (!growingRead_) {
        return;  // not written
    }
    std::vector<std::string> changes;
    const std::uint64_t held = growingHeld_.value_or(0);
    if (*growingRead_ < held) {
        changes.push_back("it shrank from " + bytesText(held) + " to " + bytesText(*growingRead_) +
                          " since its save began");
    }
    // What stands at its name now.
    std::vector<std::string> way = componentsOf(growingNode_);
    const std::string leaf = way.back();
    way.pop_back();
    FileDescriptor folder(curalis::files::openBelow(rootFdOf(growingNode_), way, O_RDONLY | O_DIRECTORY));
    struct stat began {};
    struct stat now {};
    ::fstat(growingFd_.get(), &began);
    if (folder.get() < 0) {
        changes.push_back("its folder was removed or replaced since its save began");
    } else if (::fstatat(folder.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        changes.push_back("it was removed since its save began");
    } else if (now.st_dev != began.st_dev || now.st_ino != began.st_ino) {
        changes.push_back("it was replaced by " + kindOf(now) + " since its save began");
    }
    if (changes.empty()) {
        return;
    }
    std::string why;
    for (const auto& change : changes) {
        why += (why.empty() ? "" : "; ") + change;
    }
    why += ": the package holds the file its save began with, as it was when packed";
    Node& node = nodes_[growingNode_];
    if (node.told == PackAccount::kNone) {
        node.told = account_.tell(pathOf(growingNode_), why, true, true);
    } else {
        account_.amend(node.told, pathOf(growingNode_), why, true);
    }
}

void Collector::planFile(std::uint32_t index, std::uint64_t& left, std::size_t& names, std::uint64_t wanted,
                         std::uint64_t held)
{
    Node& node = nodes_[index];
    const bool mine = ours(index);
    const auto [headers, directory, entries] = wayOf(index);
    const std::uint64_t most = std::min(wanted, limits_.largestFile);
    const bool room = headers <= left && bound_.of(0) <= left - headers;
    node.allowance = !room ? 0 : bound_.of(most) <= left - headers ? most : bound_.most(left - headers);
    std::string why;
    if (oursMissed_ && !mine) {
        why = kOursFirst;
    } else if (entries > names) {
        why = entriesCause();
    } else if (directory > directoryLeft_) {
        why = directoryCause();
    } else if (!room || (node.allowance == 0 && node.size > 0)) {
        why = cutCause(0, limits_);
    }
    if (!why.empty()) {
        node.allowance = 0;
        node.plan = Node::Plan::LeftOut;
        node.told = account_.tell(pathOf(index), bytesText(node.size) + ": " + why, false, mine);
        oursMissed_ = oursMissed_ || mine;
        return;
    }
    left -= headers + bound_.of(node.allowance);
    names -= entries;
    directoryLeft_ -= directory;
    payWay(index);
    // Cut by what the package holds, not by what one file may take.
    oursMissed_ = oursMissed_ || (mine && node.allowance < std::min(node.size, limits_.largestFile));
    if (node.allowance < node.size && held > 0 && held <= node.allowance) {
        node.plan = Node::Plan::Head;
        node.keep = held;
        node.told =
            account_.tell(pathOf(index), firstPart(node.allowance, node.size, held, node.allowance), true, mine);
    } else if (node.allowance < node.size) {
        node.plan = Node::Plan::InPart;
        node.told =
            account_.tell(pathOf(index), lastPart(node.allowance, node.size, node.allowance, limits_), true, mine);
    }
}

Collector::Way Collector::wayOf(std::uint32_t index) const
{
    const Node& node = nodes_[index];
    const std::uint64_t name = node.nameLength + (node.isDir() ? 1 : 0);  // a folder's ends in "/"
    const bool zip64 = zip64_ && !node.isDir();
    Way way{entryCost(name, zip64), directoryCost(name, zip64), 1};
    for (std::uint32_t at = node.parent; at != Node::kNone && !nodes_[at].paid; at = nodes_[at].parent) {
        way.headers += entryCost(nodes_[at].nameLength + 1, false);
        way.directory += directoryCost(nodes_[at].nameLength + 1, false);
        ++way.entries;
    }
    return way;
}

void Collector::payWay(std::uint32_t index)
{
    const std::uint32_t from = nodes_[index].isDir() ? index : nodes_[index].parent;
    for (std::uint32_t at = from; at != Node::kNone && !nodes_[at].paid; at = nodes_[at].parent) {
        nodes_[at].paid = true;
    }
}

bool Collector::ours(std::uint32_t index) const
{
    return oursBy(nodes_[index].owner);
}

bool Collector::oursBy(uid_t owner) const
{
    return owner == self_ || owner == 0;
}

std::string Collector::entriesCause() const
{
    return "the package holds at most " + std::to_string(limits_.mostEntries) + " entries";
}

std::string Collector::directoryCause() const
{
    return "the package's directory, which is held in memory while it is written, takes at most " +
           bytesText(limits_.largestDirectory) + " of entry names and headers";
}

std::string Collector::joinedBelow(std::uint32_t index) const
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

bool Collector::excluded(const std::string& path) const
{
    const fs::path p(path);
    return p == archive_ ||
           (p.parent_path() == archive_.parent_path() &&
            isTemporaryName(p.filename().string(), archive_.filename().string()));
}

void Collector::walk(int dirFd, std::uint32_t folder, std::size_t level, std::size_t wayAt)
{
    const std::string* onWay = wayAt < growingWay_.size() ? &growingWay_[wayAt] : nullptr;
    const bool folderOurs = ours(folder);
    struct stat here {};
    ::fstat(dirFd, &here);
    DIR* listing = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) {
        leftOut(pathOf(folder), std::strerror(errno), folderOurs);
        return;
    }
    // Below the source's top, a folder of this user's or of the system's
    // that no other user can write holds only names they made: it is
    // listed to its end even once the listing below the source has
    // stopped, taking only their files and folders.
    const bool toItsEnd = nodes_[folder].parent != Node::kNone && oursBy(here.st_uid) &&
                          (here.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    std::deque<std::string> names;  // grown without copies, as nodes_
    std::size_t looked = 0;
    std::size_t listedPast = 0;
    bool listedInPart = false;
    bool stopped = false;
    while (const dirent* e = ::readdir(listing)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || (onWay != nullptr && name == *onWay)) {
            continue;
        }
        if (lookLeft_ > 0) {
            // Looked at whatever the bytes kept: a name costs a status here,
            // and holds memory only when it is kept.
            --lookLeft_;
            if (const std::uint64_t kept = keptFor(name.size()); kept <= lookBytesLeft_) {
                lookBytesLeft_ -= kept;
                ++looked;
                names.push_back(std::move(name));
                continue;
            }
            lookBytesLeft_ = 0;  // none looked at later is kept
        } else if (!listMore() && !toItsEnd) {
            listedInPart = stopped = true;
            break;
        }
        ++listedPast;
        // Past the names kept, this user's and the system's files and
        // folders are still taken; what else the folder lists is passed
        // over and holds no memory. Another user's names listed first must
        // not keep this user's logs out of the package.
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && oursBy(st.st_uid) &&
            (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && sharedLinkCause(here, st, self_).empty()))) {
            names.push_back(std::move(name));
        } else {
            listedInPart = true;
        }
    }
    ::closedir(listing);
    const std::string most = std::to_string(limits_.mostNamesLooked);
    const auto bounds = [&](bool stopped) {
        return "the package keeps no more than " + bytesText(limits_.mostNameBytesLooked) +
               " of names below a source and past them takes only this user's and the system's files and folders" +
               (stopped ? "; it lists " + most + " names there, and then no more than " + most +
                              " more, for at most " + std::to_string(limits_.listingPastTheNames.count()) + " ms"
                        : std::string());
    };
    std::uint32_t told = PackAccount::kNone;
    if (listedInPart) {
        told = account_.tell(pathOf(folder),
                             "only " + std::to_string(looked) +
                                 " of its names and this user's and the system's files and folders among " +
                                 (stopped ? "the next " + std::to_string(listedPast) + " (the rest was not listed)"
                                          : std::string("the rest")) +
                                 ": " + bounds(stopped),
                             true, folderOurs);
    }
    if (onWay != nullptr) {
        names.push_back(*onWay);  // when it is not there, fstatat says so below
    }
    std::sort(names.begin(), names.end());
    std::size_t listed = 0;  // folders in it, listed or left out as they were reached
    std::size_t notOpened = 0;
    for (auto& name : names) {
        const bool wayDown = onWay != nullptr && name == *onWay;
        const std::uint64_t nameLength = nodes_[folder].nameLength + 1 + name.size();
        if (wayDown && wayAt + 1 == growingWay_.size() && (growingFd_.get() >= 0 || growingRefused_)) {
            // The growing file's name: the file its save began with goes in,
            // whatever stands at its name now.
            if (growingFd_.get() >= 0 && nameLength <= ZipArchiveWrapper::kLongestEntryName) {
                takeGrowing(nodes_[folder].top, folder, std::move(name), nameLength, here);
            }
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode) && listingStopped_ && !wayDown && !oursBy(st.st_uid)) {
            // The listing below this source has stopped: a folder opened now
            // would only be named as listed no further. Another user's is
            // named through this one instead, and costs neither a descriptor
            // nor a line. This user's and the system's are still opened:
            // listed to their end when no other user can write them, else
            // named as listed in part with their owner's place in the notes.
            // Another user cannot make a folder ours, and each is one of the
            // names listed before the stop or made by its owner.
            ++notOpened;
            continue;
        }
        const std::string path = pathOf(folder) + "/" + name;
        if (excluded(path)) {
            continue;
        }
        const bool entryOurs = oursBy(st.st_uid);
        if (S_ISDIR(st.st_mode)) {
            ++listed;
            if (nameLength + 1 > ZipArchiveWrapper::kLongestEntryName) {
                leftOut(path, longNameCause(nameLength + 1), entryOurs);
                continue;
            }
            if (level + 1 > limits_.deepestFolder && !wayDown) {
                leftOut(path,
                        "more than " + std::to_string(limits_.deepestFolder) + " folders below " +
                            tops_[nodes_[folder].top].path,
                        entryOurs);
                continue;
            }
            FileDescriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                leftOut(path, std::strerror(errno), entryOurs);
                continue;
            }
            nodes_.push_back(nodeOf(nodes_[folder].top, folder, std::move(name), st, nameLength));
            walk(sub.get(), static_cast<std::uint32_t>(nodes_.size() - 1), level + 1, wayDown ? wayAt + 1 : kNoWay);
        } else if (S_ISREG(st.st_mode)) {
            if (nameLength > ZipArchiveWrapper::kLongestEntryName) {
                leftOut(path, longNameCause(nameLength), entryOurs);
                continue;
            }
            // Only files this process may read; the others are named, not packed.
            FileDescriptor file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file.get() < 0) {
                leftOut(path, std::strerror(errno), entryOurs);
                continue;
            }
            // Looked at again on the descriptor that is read (PackWriter).
            // Named with other users' files, whoever owns it: its name may
            // be another user's doing, and a flood of such names to a file
            // of this user's kept the notes from naming this user's logs.
            if (const std::string cause = sharedLinkCause(here, st, self_); !cause.empty()) {
                leftOut(path, cause, false);
                continue;
            }
            nodes_.push_back(nodeOf(nodes_[folder].top, folder, std::move(name), st, nameLength));
        }
    }
    if (notOpened > 0) {
        const std::string why = "only " + std::to_string(listed) + " of its " + std::to_string(listed + notOpened) +
                                " folders were listed (the rest was not listed): " + bounds(true);
        if (told != PackAccount::kNone) {
            account_.amend(told, pathOf(folder), why, true);
        } else {
            account_.tell(pathOf(folder), why, true, folderOurs);
        }
        account_.countMore(notOpened);  // each is left out with what it holds
    }
}

std::uint64_t Collector::keptFor(std::size_t nameSize)
{
    static_assert(sizeof(Node) + sizeof(std::string) <= ZipArchiveWrapper::kNameRecord);
    // A longer name lies beside its string, as glibc's malloc keeps it: its
    // bytes and their terminating zero, with a header of 8 bytes, in steps
    // of 16, at least 32.
    const std::uint64_t beside =
        nameSize <= kNameWithinString ? 0 : std::max<std::uint64_t>(32, (nameSize + 1 + 8 + 15) / 16 * 16);
    return ZipArchiveWrapper::kNameRecord + beside;
}

bool Collector::listMore()
{
    const auto now = std::chrono::steady_clock::now();
    if (!listingBegan_) {
        listingBegan_ = now;
    }
    if (listingStopped_ || listLeft_ == 0 || now - *listingBegan_ >= limits_.listingPastTheNames) {
        listingStopped_ = true;
        return false;
    }
    --listLeft_;
    return true;
}

int Roots::open(const std::string& path)
{
    auto found = fds_.find(path);
    if (found == fds_.end()) {
        found = fds_.emplace(path, FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))).first;
    }
    return found->second.get();
}

}  // namespace curalis::zip
