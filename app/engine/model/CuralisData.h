// Reader of the server list that the application carries in its bundle
// ("kldsvrex.plist"): a dictionary keyed by language code ("ko", "ja", "zh",
// "en") whose values map sector names ("Admin" ... "System") to arrays of
// item texts, each the Base64 form of "host:port". A reader is made new for
// every load: totalFileDataNum keeps adding up across conversions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/DiagnosisPlistData.h"
#include "model/ServerInfo.h"

// One language's entry of the server list: sector key -> item texts.
using ServerListLanguage = std::map<std::string, std::vector<std::string>>;
// The whole server list: language code -> that language's entry.
using ServerListDocument = std::map<std::string, ServerListLanguage>;
// An item in dictionary form: "Url" and "Port"; empty when it did not decode.
using CuralisItem = std::map<std::string, std::string>;
// A group in dictionary form: group (sector) name -> its items.
using CuralisGroup = std::map<std::string, std::vector<CuralisItem>>;

class CuralisData {
public:
    // The sector keys in run order (sector index 0 to 8).
    static constexpr std::array<const char*, 9> sectorKeys = {
        "Admin", "Proxy", "Agent", "Auth", "Session", "Gateway", "Update", "Upload", "System"};

    // Reads a server list file in XML or binary property-list form. None when
    // the file cannot be read, is not a regular file or larger than
    // platform::kMaxDataFileSize, is no property list (or one nested too
    // deeply), or does not have the expected shape (a dictionary of
    // dictionaries of arrays of texts).
    static std::optional<ServerListDocument> readServerList(const std::filesystem::path& path);
    // The same from the bytes of a property list.
    static std::optional<ServerListDocument> parseServerList(const std::string& data);

    // The language key for CuralisShareData's appLanguage: 0 "ko", 1 "ja",
    // 2 "zh", 3 and every other value "en".
    static std::string languageKey(std::int64_t appLanguage);

    // Decodes one item text into host and port (see the .cpp for the rules).
    static ServerInfo decodeServerItem(const std::string& base64Text);

    // One language's entry -> its sector lists. Adds every item to
    // totalFileDataNum and sets totalFileDataGroup to the number of keys in
    // the entry (sector or not).
    DiagnosisPlistData plistDataForCuralisData(const ServerListLanguage& language);

    // One language's entry -> nine one-entry groups in sector order, each
    // item as {"Url", "Port"}. Sets totalFileDataGroup like above; leaves
    // totalFileDataNum alone.
    std::vector<CuralisGroup> plistDataToCuralisData(const ServerListLanguage& language);

    // For each group in order and each of its keys, the number of its items
    // as decimal text.
    static std::vector<std::string> rtnNumberOfDataPerGroup(const std::vector<CuralisGroup>& groups);

    // The line form of the server list: "[..._Name]" headers, "count=N" and
    // "item...=<Base64>" lines. Returns the groups that got exactly as many
    // items as their count announced.
    std::vector<CuralisGroup> changeFileDataToCuralisData(const std::vector<std::string>& lines);

    std::int64_t rtnTotalFileDataNum() const { return totalFileDataNum_; }
    std::int64_t rtnTotalFileDataGroupNum() const { return totalFileDataGroup_; }

private:
    std::int64_t totalFileDataGroup_ = 0;
    std::int64_t totalFileDataNum_ = 0;
};
