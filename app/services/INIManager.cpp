/*
 * Loads an INI-style file into a map of sections, each a map from keys to text values, and answers
 * typed lookups from it. loadINI() reads trimmed lines through DataFileReader and tracks the
 * current section in currentSectionKey_. All getters go through getDataForKey() and then parse the
 * text as needed. Loading again keeps the sections read before and replaces those named again.
 */
#include "INIManager.h"

#include "DataFileReader.h"
#include "TextUtil.h"

#include <cctype>
#include <climits>
#include <filesystem>
#include <system_error>

INIManager::INIManager(std::string path) : path_(std::move(path)) {}

// Splits at every "=" and trims each piece, so "a = b = c" gives "a", "b" and "c", and a line
// without "=" gives one piece. The loader stores only the first two pieces.
std::vector<std::string> INIManager::splitINIItem(const std::string& line) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t eq = line.find('=', start);
        pieces.push_back(curalis::text::trimWhitespaceAndNewlines(
            std::string_view(line).substr(start, eq == std::string::npos ? std::string::npos : eq - start)));
        if (eq == std::string::npos) break;
        start = eq + 1;
    }
    return pieces;
}

bool INIManager::loadINI() {
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, gives false without touching the
    // loaded data.
    if (!std::filesystem::exists(path_, ec)) return false;
    // Each load starts outside any section: key lines ahead of the first
    // section line of this file must not land in the previous file's last one.
    currentSectionKey_.reset();
    auto reader = DataFileReader::initWithFilePath(path_);
    if (!reader) return true;  // exists but unreadable: reads as empty

    std::uint64_t lineNumber = 0;
    while (auto line = reader->readTrimmedLine()) {
        ++lineNumber;
        // Blank lines and lines starting with ';' are comments.
        if (line->empty() || line->front() == ';') continue;
        if (line->front() == '[') {
            std::string name;
            // Every bracket anywhere in the line is dropped, so "[ net ]" names section "net".
            // Naming a section again empties it.
            for (char c : *line)
                if (c != '[' && c != ']') name.push_back(c);
            name = curalis::text::trimWhitespaceAndNewlines(name);
            datas_[name] = Section{};
            currentSectionKey_ = name;
            continue;
        }
        const auto pieces = splitINIItem(*line);
        if (pieces.size() < 2) {
            errorData_ = "line " + std::to_string(lineNumber) + " of " + path_ +
                         " holds no \"=\": a key line needs a key and a value";
            return false;
        }
        // Key lines before any section line are checked for "=" but not stored.
        if (currentSectionKey_) datas_[*currentSectionKey_][pieces[0]] = pieces[1];
    }
    if (reader->lineTooLong()) {
        // The overlong line is the one after the last line counted, hence lineNumber + 1.
        errorData_ = "line " + std::to_string(lineNumber + 1) + " of " + path_ + " is longer than " +
                     std::to_string(DataFileReader::kDefaultMaxLineLength) + " bytes";
        return false;
    }
    return true;
}

std::optional<std::string> INIManager::getDataForKey(const std::string& key,
                                                     const std::string& section) const {
    const auto s = datas_.find(section);
    if (s == datas_.end()) return std::nullopt;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

std::optional<INIManager::Section> INIManager::getDataForSection(const std::string& section) const {
    const auto s = datas_.find(section);
    if (s == datas_.end()) return std::nullopt;
    return s->second;
}

std::int32_t INIManager::getIntForKey(const std::string& key, const std::string& section,
                                      std::int32_t def) const {
    const auto value = getDataForKey(key, section);
    if (!value) return def;
    std::string_view v = curalis::text::skipLeadingSpace(*value);
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // Accumulate as a negative number so INT32_MIN is reachable; saturate.
    std::int64_t acc = 0;
    for (char c : v) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Parsing stops at the first non-digit, so "12ab" gives 12 and "ab" gives 0. "2147483648"
        // reaches -2147483648 and saturates to INT32_MAX, while "-2147483648" gives INT32_MIN.
        acc = acc * 10 - (c - '0');
        if (acc < INT32_MIN) {
            // One below INT32_MIN marks an overflow, which then saturates for either sign.
            acc = INT32_MIN - std::int64_t{1};
            break;
        }
    }
    if (negative) return acc < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(acc);
    return -acc > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(-acc);
}

bool INIManager::getBoolForKey(const std::string& key, const std::string& section, bool def) const {
    const auto value = getDataForKey(key, section);
    if (!value) return def;
    std::string_view v = curalis::text::skipLeadingSpace(*value);
    // "yes" and "True" give true. A sign and leading zeros are skipped, so "007" and "-1" give
    // true, while "0", "no" and an empty value give false.
    if (v.empty()) return false;
    const char first = v.front();
    if (first == 'Y' || first == 'y' || first == 'T' || first == 't') return true;
    if (first == '+' || first == '-') v.remove_prefix(1);
    while (!v.empty() && v.front() == '0') v.remove_prefix(1);
    return !v.empty() && v.front() >= '1' && v.front() <= '9';
}

std::string INIManager::getStringForKey(const std::string& key, const std::string& section,
                                        const std::string& def) const {
    return getDataForKey(key, section).value_or(def);
}
