// A localized strings table: text of the form
//   /* comment */ "key" = "value";   // comment
// in UTF-8 (or UTF-16 with a byte-order mark), with \" \\ \n \t \r and
// \Uxxxx escapes. A missing key gives the key back.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace curalis::platform {

class StringsTable {
public:
    StringsTable() = default;
    // Parses table text; entries up to the first syntax error are kept and
    // the error is reported through ok()/error().
    static StringsTable parse(std::string_view text);
    // Reads and parses a file; an unreadable file (also a folder, a pipe or a
    // file over kMaxDataFileSize, LocalFile.h) gives an empty table with an error.
    static StringsTable load(const std::filesystem::path& file);

    // The entry for key, or the key itself when the table lacks it.
    std::string lookup(const std::string& key) const;
    std::optional<std::string> find(const std::string& key) const;
    std::size_t size() const { return entries_.size(); }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::map<std::string, std::string> entries_;
    std::string error_;
};

}  // namespace curalis::platform
