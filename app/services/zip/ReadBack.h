// The read-back of an archive just written: whether it reads as a whole
// archive before it takes its name.
#pragma once

#include <cstdint>
#include <string>

namespace curalis::zip {

// Whether the archive at `path` reads back as a whole archive of `entries`
// entries: its end record (or the zip64 end record it points to) counts
// them, the central directory lies just before it and holds as many
// headers, and each header points at a local header of the same name
// whose data ends before the directory. minizip writes an archive of more
// than 65535 entries without zip64 records, which Info-ZIP's unzip cannot
// read; this is what keeps any archive the tools cannot open from being
// reported as made. The data's checksums are the writer's own (zlib's) and
// are not read again.
bool readsAsWhole(const std::string& path, std::uint64_t entries);

}  // namespace curalis::zip
