/*
 * Works out what each entry costs the package and how many raw bytes fit a packed budget, builds
 * the texts that say why a file was cut or left out, and keeps the account of what the archive
 * lacks. PackAccount passes each finding to report at once, and keeps a line for it only while
 * both the count of named lines and the byte room allow. A line of ours can push out other users'
 * lines, last named first. Outside limitRoom, only name and unname change named_, roomLeft_ and
 * the others' totals, so every changed line goes through unname and then name.
 */
#include "zip/PackAccount.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include <minizip/zip.h>

#include "TextUtil.h"

namespace curalis::zip {

std::string bytesText(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

std::uint64_t entryCost(std::uint64_t nameLength, bool zip64)
{
    // The name is counted twice, once in each header: a 10-byte name costs 30 + 46 + 20 = 96
    // bytes, or 144 with the zip64 extras.
    return kLocalHeader + kCentralHeader + 2 * nameLength + (zip64 ? kZip64Extras : 0);
}

std::uint64_t directoryCost(std::uint64_t nameLength, bool zip64)
{
    // A 10-byte name takes 46 + 10 = 56 bytes of the directory, or 84 as zip64.
    return kCentralHeader + nameLength + (zip64 ? kZip64CentralExtra : 0);
}

PackedBound::PackedBound()
{
    // Negative window bits make a raw stream with the settings openEntry uses, so deflateBound is
    // tight for them; if setup fails, ready_ stays false and of() falls back to the looser bound.
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                          Z_DEFAULT_STRATEGY) == Z_OK;
}

PackedBound::~PackedBound()
{
    if (ready_) {
        deflateEnd(&stream_);
    }
}

std::uint64_t PackedBound::of(std::uint64_t bytes)
{
    return deflateBound(ready_ ? &stream_ : Z_NULL, static_cast<uLong>(bytes));
}

std::uint64_t PackedBound::most(std::uint64_t room)
{
    std::uint64_t low = 0;
    // Because bound(x) >= x, the answer can never be above room, so the search starts with room as
    // its upper end.
    std::uint64_t high = room;  // the packed form is never smaller than the bytes' count
    while (low < high) {
        // Rounding the middle up keeps the loop moving when high = low + 1; rounding down would
        // set low to itself and loop forever. This relies on of() never shrinking as bytes grow.
        const std::uint64_t middle = low + (high - low + 1) / 2;
        if (of(middle) <= room) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

std::string cutCause(std::uint64_t allowance, const Limits& limits)
{
    // The file limit is blamed only when the allowance is not zero and equals it: with largestFile
    // 1000, an allowance of 1000 names the file limit, and 400 or 0 names the package limit.
    return allowance > 0 && allowance == limits.largestFile
               ? "a file is packed up to " + bytesText(limits.largestFile)
               : "the package holds at most " + bytesText(limits.largestPackage);
}

std::string lastPart(std::uint64_t kept, std::uint64_t size, std::uint64_t allowance, const Limits& limits)
{
    return "only its last " + bytesText(kept) + " of " + bytesText(size) + ", from the first line that begins in them: " +
           cutCause(allowance, limits);
}

std::string firstPart(std::uint64_t kept, std::uint64_t size, std::uint64_t held, std::uint64_t limit)
{
    return "only its first " + bytesText(kept) + " of " + bytesText(size) + ": it grew from " + bytesText(held) +
           " since its save began, past the " + bytesText(limit) + " it could take";
}

std::string longNameCause(std::uint64_t length)
{
    return "its name in the package would be " + bytesText(length) + " long: unzip tools take names of at most " +
           bytesText(ZipArchiveWrapper::kLongestEntryName);
}

PackAccount::PackAccount(const ZipArchiveWrapper::SkippedHandler& skipped, std::size_t mostNamed)
    : skipped_(skipped), mostNamed_(mostNamed)
{
}

std::uint32_t PackAccount::tell(const std::string& path, const std::string& why, bool inPart, bool ours)
{
    // Every finding is reported and counted, and gets an item index even when no line is kept for
    // it, so later calls can refer to it.
    report(path, why, inPart);
    ++count_;
    items_.emplace_back();
    items_.back().ours = ours;
    const auto item = static_cast<std::uint32_t>(items_.size() - 1);
    // Past the names, or past the room, a line that could not be named is
    // not even made: a planted folder may be told of by the hundred
    // thousand, each with a path of some kilobytes. Ours may take the room
    // of other users' lines (name()).
    const std::uint64_t least = leastLineSize(path, why, inPart) + 1;
    if (named_ - (ours ? othersCount_ : 0) < mostNamed_ &&
        (least <= roomLeft_ || (ours && least - roomLeft_ <= othersBytes_))) {
        name(item, lineOf(path, why, inPart));
    }
    return item;
}

void PackAccount::retell(std::uint32_t item, const std::string& path, const std::string& why, bool inPart,
                         bool quietly)
{
    if (!quietly) {
        report(path, why, inPart);
    }
    // Only a line that is still named is replaced. If the new line no longer fits, name() leaves
    // the item counted but unnamed.
    if (item != kNone && items_[item].named) {
        unname(item);
        name(item, lineOf(path, why, inPart));
    }
}

void PackAccount::withdraw(std::uint32_t item)
{
    if (item != kNone) {
        unname(item);
        // The item stays in items_, so the indices of later items do not change.
        --count_;
    }
}

void PackAccount::amend(std::uint32_t item, const std::string& path, const std::string& more, bool inPart)
{
    report(path, more, inPart);
    if (item != kNone && items_[item].named) {
        // The line is copied before unname() erases it from lines_. Dropping the last character
        // relies on lineOf ending every line with ")".
        std::string line = lines_.at(item);
        line.pop_back();  // its closing ")"
        unname(item);
        name(item, line + "; " + curalis::text::forLogLine(more) + ")");
    }
}

void PackAccount::limitRoom(std::uint64_t bytes)
{
    roomLeft_ = bytes;
    othersNamed_.clear();
    othersCount_ = 0;
    othersBytes_ = 0;
    // The room is filled from scratch, with ours first. othersNamed_ is rebuilt in the order told,
    // so later evictions still take the last of them first.
    for (const bool ours : {true, false}) {
        for (std::uint32_t item = 0; item < items_.size(); ++item) {
            if (!items_[item].named || items_[item].ours != ours) {
                continue;
            }
            const std::uint64_t size = lines_.at(item).size() + 1;
            if (size <= roomLeft_) {
                roomLeft_ -= size;
                if (!ours) {
                    othersNamed_.push_back(item);
                    ++othersCount_;
                    othersBytes_ += size;
                }
            } else {
                items_[item].named = false;
                lines_.erase(item);
                --named_;
            }
        }
    }
    room_ = bytes;
}

std::string PackAccount::text(const Limits& limits) const
{
    std::string text = head(limits);
    for (const bool ours : {true, false}) {
        for (std::uint32_t item = 0; item < items_.size(); ++item) {
            if (items_[item].named && items_[item].ours == ours) {
                text += lines_.at(item) + "\n";
            }
        }
    }
    // count_ - named_ includes what countMore added, which never has a line.
    return text + tail(count_ - named_, count_, room_);
}

std::size_t PackAccount::fixedTextMost(const Limits& limits) const
{
    // The largest numbers give the longest tail. A room of UINT64_MAX - 1 keeps the " in N bytes"
    // part, which UINT64_MAX would leave out.
    return head(limits).size() + tail(UINT64_MAX, UINT64_MAX, UINT64_MAX - 1).size();
}

void PackAccount::name(std::uint32_t item, std::string line)
{
    const std::uint64_t size = line.size() + 1;
    const auto fits = [&] { return named_ < mostNamed_ && size <= roomLeft_; };
    // Ours before the others: their lines go, the last named first, when
    // that makes room.
    if (items_[item].ours && !fits() && named_ - othersCount_ < mostNamed_ && size <= roomLeft_ + othersBytes_) {
        while (!fits() && !othersNamed_.empty()) {
            const std::uint32_t other = othersNamed_.back();
            othersNamed_.pop_back();
            // othersNamed_ may hold items that are no longer named. Unnaming them changes nothing,
            // and the loop goes on.
            unname(other);
        }
    }
    if (fits()) {
        roomLeft_ -= size;
        ++named_;
        lines_[item] = std::move(line);
        items_[item].named = true;
        if (!items_[item].ours) {
            othersNamed_.push_back(item);
            ++othersCount_;
            othersBytes_ += size;
        }
    }
}

void PackAccount::unname(std::uint32_t item)
{
    // This is a no-op for an unnamed item, which makes stale entries in othersNamed_ and repeated
    // calls harmless.
    if (items_[item].named) {
        const auto line = lines_.find(item);
        const std::uint64_t size = line->second.size() + 1;
        roomLeft_ += size;
        --named_;
        if (!items_[item].ours) {
            --othersCount_;
            othersBytes_ -= size;
        }
        lines_.erase(line);
        items_[item].named = false;
    }
}

std::string PackAccount::head(const Limits& limits) const
{
    return "This archive lacks what is named below, in whole or in part.\n"
           "Its limits: " +
           bytesText(limits.largestFile) + " of a file, " + bytesText(limits.largestPackage) +
           " in all (names, headers and these notes included), " + std::to_string(limits.deepestFolder) +
           " folders below a source, " + std::to_string(limits.mostEntries) + " entries, names of at most " +
           bytesText(ZipArchiveWrapper::kLongestEntryName) + ".\n";
}

std::string PackAccount::tail(std::uint64_t unnamed, std::uint64_t count, std::uint64_t room) const
{
    std::string text;
    if (unnamed > 0) {
        text += "Not named here: " + std::to_string(unnamed) + " more left out or cut (these notes name at most " +
                std::to_string(mostNamed_) + " entries" +
                (room == UINT64_MAX ? std::string() : " in " + bytesText(room)) + ").\n";
    }
    return text + std::to_string(count) + (count == 1 ? " entry" : " entries") + " left out or cut in all.\n";
}

void PackAccount::report(const std::string& path, const std::string& why, bool inPart) const
{
    if (skipped_) {
        skipped_(path, why, inPart);
    } else {
        // Without a handler, each finding goes to stderr, one line per finding.
        std::fprintf(stderr, "zip %s %s: %s\n", inPart ? "cut" : "skipped", path.c_str(), why.c_str());
    }
}

std::uint64_t PackAccount::leastLineSize(const std::string& path, const std::string& why, bool inPart)
{
    // forLogLine keeps each byte or writes it longer, and cuts a text past
    // its limit no shorter than the limit less one escape (6 bytes).
    const auto least = [](std::size_t size, std::size_t limit) { return std::min(size, limit - 6); };
    // This is the prefix, the path, " (", the cause and ")". For a path of 5 bytes and a cause of
    // 3 that is not packed: 12 + 5 + 2 + 3 + 1 = 23.
    return std::string_view(inPart ? "packed in part: " : "not packed: ").size() + least(path.size(), kNotesTextLimit) +
           2 + least(why.size(), curalis::text::kLogTextLimit) + 1;
}

std::string PackAccount::lineOf(const std::string& path, const std::string& why, bool inPart)
{
    return std::string(inPart ? "packed in part: " : "not packed: ") +
           curalis::text::forLogLine(path, kNotesTextLimit) + " (" + curalis::text::forLogLine(why) + ")";
}

}  // namespace curalis::zip
