// A sectioned key=value file read into a table of sections, with typed
// getters that fall back to a default. Used for the update list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class INIManager {
public:
    using Section = std::map<std::string, std::string>;
    using Table = std::map<std::string, Section>;

    explicit INIManager(std::string path);

    // Reads the file into the table. False when the file does not exist (no
    // error text) or when a line is neither a comment, a section nor a
    // key=value pair, or is too long (error text set; the lines read before
    // stay in the table).
    bool loadINI();

    // The line cut at every "=", each piece trimmed.
    static std::vector<std::string> splitINIItem(const std::string& line);

    std::optional<std::string> getDataForKey(const std::string& key, const std::string& section) const;
    std::optional<Section> getDataForSection(const std::string& section) const;
    // Leading decimal number of the value, clamped to the 32-bit range; 0
    // when the value does not start with a number.
    std::int32_t getIntForKey(const std::string& key, const std::string& section, std::int32_t def) const;
    // True for values starting with Y, y, T, t or a non-zero number.
    bool getBoolForKey(const std::string& key, const std::string& section, bool def) const;
    std::string getStringForKey(const std::string& key, const std::string& section,
                                const std::string& def) const;
    // The table itself, not a copy.
    Table& getAllData() { return datas_; }

    const std::string& path() const { return path_; }
    // Text of the last load failure; none until a load fails.
    const std::optional<std::string>& ErrorData() const { return errorData_; }

private:
    std::string path_;
    Table datas_;
    std::optional<std::string> currentSectionKey_;
    std::optional<std::string> errorData_;
};
