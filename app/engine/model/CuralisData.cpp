#include "model/CuralisData.h"

#include <cstdint>
#include <cstdlib>

#include "model/PropertyList.h"
#include "LocalFile.h"
#include "PlistText.h"
#include "Base64.h"

namespace {

std::vector<std::string> splitAll(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A leading decimal integer as C's strtol reads it: blanks and a sign
// allowed, reading stops at the first other character, no digits read as 0.
std::int64_t leadingInteger(const std::string& text) {
    return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// The array of texts under a sector key; none when the value is no array or
// holds anything but texts.
std::optional<std::vector<std::string>> textArray(plist_t node) {
    if (plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> texts;
    const uint32_t count = plist_array_get_size(node);
    texts.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        auto text = PropertyList::stringValue(plist_array_get_item(node, i));
        if (!text) return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Walks a dictionary node, handing every key and value to `visit`; stops and
// returns false as soon as `visit` does or a key is no usable text.
template <typename Visit>
bool forEachEntry(plist_t dict, Visit visit) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    if (!iter) return false;
    bool ok = true;
    for (;;) {
        // Values only: libplist's own key reading aborts on a key with a zero byte.
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, nullptr, &value);
        if (!value) break;
        const auto name = curalis::platform::plistKeyText(plist_dict_item_get_key(value));
        if (!name || !visit(*name, value)) {
            ok = false;
            break;
        }
    }
    std::free(iter);
    return ok;
}

}  // namespace

std::optional<ServerListDocument> CuralisData::readServerList(const std::filesystem::path& path) {
    const auto file = curalis::platform::readRegularFile(path, curalis::platform::kMaxDataFileSize);
    if (!file.ok()) return std::nullopt;
    return parseServerList(file.data);
}

std::optional<ServerListDocument> CuralisData::parseServerList(const std::string& data) {
    const PropertyList list(data);
    if (!list.valid() || plist_get_node_type(list.root()) != PLIST_DICT) return std::nullopt;

    ServerListDocument document;
    const bool ok = forEachEntry(list.root(), [&](const std::string& languageCode, plist_t languageNode) {
        if (plist_get_node_type(languageNode) != PLIST_DICT) return false;
        ServerListLanguage language;
        const bool sectorsOk = forEachEntry(languageNode, [&](const std::string& sector, plist_t items) {
            auto texts = textArray(items);
            if (!texts) return false;
            language[sector] = std::move(*texts);
            return true;
        });
        if (!sectorsOk) return false;
        document[languageCode] = std::move(language);
        return true;
    });
    if (!ok) return std::nullopt;
    return document;
}

std::string CuralisData::languageKey(std::int64_t appLanguage) {
    switch (appLanguage) {
    case 0: return "ko";
    case 1: return "ja";
    case 2: return "zh";
    default: return "en";
    }
}

// Host and port of one item: the decoded text cut at every ":", the host is
// the first piece and the port the last; without ":" both are the whole
// text; an item that does not decode has neither. An IPv6 literal must be
// written in brackets, "[2001:db8::1]:443", and gives the bare address as
// host: cut at every ":" it would fall apart.
ServerInfo CuralisData::decodeServerItem(const std::string& base64Text) {
    const auto decoded = Base64::Base64Decoding(base64Text);
    if (!decoded) return {};
    const std::string& text = *decoded;

    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close != std::string::npos) return {text.substr(1, close - 1), text.substr(close + 2)};
    }
    const auto pieces = splitAll(text, ':');
    if (pieces.size() == 1) return {text, text};
    return {pieces.front(), pieces.back()};
}

DiagnosisPlistData CuralisData::plistDataForCuralisData(const ServerListLanguage& language) {
    totalFileDataGroup_ = 0;
    DiagnosisPlistData data;
    for (std::size_t sector = 0; sector < sectorKeys.size(); ++sector) {
        const auto found = language.find(sectorKeys[sector]);
        if (found == language.end()) continue;
        for (const auto& text : found->second) {
            data.sectorList(sector).push_back(decodeServerItem(text));
            ++totalFileDataNum_;
        }
    }
    totalFileDataGroup_ = static_cast<std::int64_t>(language.size());
    return data;
}

std::vector<CuralisGroup> CuralisData::plistDataToCuralisData(const ServerListLanguage& language) {
    totalFileDataGroup_ = 0;
    std::vector<CuralisGroup> groups;
    for (const char* key : sectorKeys) {
        std::vector<CuralisItem> items;
        if (const auto found = language.find(key); found != language.end()) {
            for (const auto& text : found->second) {
                const ServerInfo info = decodeServerItem(text);
                CuralisItem item;
                if (info.url && info.port) item = {{"Url", *info.url}, {"Port", *info.port}};
                items.push_back(std::move(item));
            }
        }
        groups.push_back({{key, std::move(items)}});
    }
    totalFileDataGroup_ = static_cast<std::int64_t>(language.size());
    return groups;
}

std::vector<std::string> CuralisData::rtnNumberOfDataPerGroup(const std::vector<CuralisGroup>& groups) {
    std::vector<std::string> counts;
    for (const auto& group : groups)
        for (const auto& [name, items] : group) counts.push_back(std::to_string(items.size()));
    return counts;
}

// Groups open with a header "[<prefix>_<Name>]" (the name is what follows the
// last "_"), announce their size with "count=N" and list "item...=<Base64>"
// lines whose text starts at the tenth character. A group counts only once
// exactly N items followed its count; items beyond that still join it. The
// size of a group named "Group" does not add to totalFileDataNum. Item lines
// that are too short, before any header, or that do not decode to "host:port"
// are skipped.
std::vector<CuralisGroup> CuralisData::changeFileDataToCuralisData(const std::vector<std::string>& lines) {
    totalFileDataNum_ = 0;
    totalFileDataGroup_ = 0;
    std::vector<CuralisGroup> result;
    std::optional<std::string> groupName;
    std::vector<CuralisItem> pending;       // items of the current group until it is stored
    constexpr std::size_t notStored = static_cast<std::size_t>(-1);
    std::size_t storedAt = notStored;       // index in `result` once the current group is stored
    std::int64_t remaining = 0;
    constexpr std::size_t itemTextOffset = 9;

    for (const auto& line : lines) {
        if (!line.empty() && line.front() == '[') {
            const std::string inner = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
            const auto underscore = inner.rfind('_');
            groupName = underscore == std::string::npos ? inner : inner.substr(underscore + 1);
            pending.clear();
            storedAt = notStored;
            continue;
        }
        const auto pieces = splitAll(line, '=');
        const std::string& key = pieces.front();
        if (key.rfind("count", 0) == 0) {
            if (pieces.size() < 2) continue;
            const std::int64_t count = leadingInteger(pieces[1]);
            // Counts come from the file: the total saturates instead of overflowing.
            if (groupName != "Group" && __builtin_add_overflow(totalFileDataNum_, count, &totalFileDataNum_))
                totalFileDataNum_ = count > 0 ? INT64_MAX : INT64_MIN;
            remaining = count;
        } else if (key.rfind("item", 0) == 0) {
            if (!groupName) continue;
            if (remaining > INT64_MIN) --remaining;
            if (line.size() > itemTextOffset) {
                const auto decoded = Base64::Base64Decoding(line.substr(itemTextOffset));
                const auto parts = decoded ? splitAll(*decoded, ':') : std::vector<std::string>{};
                if (parts.size() >= 2) {
                    CuralisItem item{{"Url", parts[0]}, {"Port", parts[1]}};
                    (storedAt != notStored ? result[storedAt][*groupName] : pending).push_back(std::move(item));
                }
            }
            if (remaining == 0 && storedAt == notStored) {
                result.push_back({{*groupName, pending}});
                storedAt = result.size() - 1;
            }
        }
    }
    totalFileDataGroup_ = static_cast<std::int64_t>(result.size());
    return result;
}
