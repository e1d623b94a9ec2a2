#include "zip/ReadBack.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zip/ZipInternal.h"

namespace curalis::zip {

namespace {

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

}  // namespace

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

}  // namespace curalis::zip
