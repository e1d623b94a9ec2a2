// The archive writer: the collected entries, as planned, into a temporary
// file beside the archive, renamed into place once it reads back whole.
#pragma once

#include <string>

#include "zip/Collector.h"
#include "zip/PackAccount.h"

namespace curalis::zip {

// Writes the collected entries to a temporary file beside `path` and
// renames it into place once it reads back as a whole archive: the growing
// file first, then the others in the order collected, then the notes entry
// when the archive lacks anything.
bool writeArchive(const std::string& path, Collector& collected, const Options& options, PackAccount& account);

// Readies the place of a new archive: the old archive goes when it is to be
// overwritten, and so do temporary archives that earlier writes left.
void prepareTarget(const std::string& path, bool overWrite);

}  // namespace curalis::zip
