#include "Nesting.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace curalis::platform {

bool jsonNestingWithin(std::string_view text, std::size_t maxDepth)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

nlohmann::json parseJson(std::string_view text, std::size_t maxDepth)
{
    if (!jsonNestingWithin(text, maxDepth)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

namespace {

// ---- CBOR (RFC 8949) ----

constexpr std::uint64_t kIndefinite = std::numeric_limits<std::uint64_t>::max();

class CborScan {
public:
    CborScan(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // False only when the nesting passes maxDepth; data the scan cannot
    // follow (truncated, reserved codes) ends it with true: the decoder
    // refuses it at the same place, before it nests any deeper.
    bool within(std::size_t maxDepth)
    {
        while (pos_ < size_) {
            const std::uint8_t head = data_[pos_++];
            const unsigned major = head >> 5;
            const unsigned info = head & 31u;
            if (head == 0xFF) {  // break: ends an indefinite container
                if (open_.empty() || open_.back() != kIndefinite) {
                    return true;
                }
                open_.pop_back();
                if (!itemDone()) {
                    return true;
                }
                continue;
            }
            std::uint64_t argument = 0;
            if (info == 31) {
                if (major != 2 && major != 3 && major != 4 && major != 5) {
                    return true;
                }
                argument = kIndefinite;
            } else if (!readArgument(info, argument)) {
                return true;
            }
            switch (major) {
            case 0:
            case 1:
            case 7:
                break;
            case 2:
            case 3: {
                bool tooDeep = false;
                if (!skipString(major, argument, maxDepth, tooDeep)) {
                    return !tooDeep;
                }
                break;
            }
            case 4:
            case 5:
            case 6: {
                if (open_.size() + 1 > maxDepth) {
                    return false;
                }
                std::uint64_t items = argument;
                if (major == 6) {
                    items = 1;
                } else if (major == 5 && items != kIndefinite) {
                    items = items > (kIndefinite - 1) / 2 ? kIndefinite - 1 : items * 2;
                }
                if (items != 0) {
                    open_.push_back(items);
                    continue;  // the container ends with its last item
                }
                break;
            }
            default:
                return true;
            }
            if (!itemDone()) {
                return true;  // the top-level item is complete
            }
        }
        return true;
    }

private:
    // Reads the argument of `info` (0..27); false for reserved codes or
    // missing bytes.
    bool readArgument(unsigned info, std::uint64_t& value)
    {
        if (info < 24) {
            value = info;
            return true;
        }
        if (info > 27) {
            return false;
        }
        const std::size_t length = std::size_t{1} << (info - 24);
        if (size_ - pos_ < length) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < length; ++i) {
            value = (value << 8) | data_[pos_++];
        }
        return true;
    }

    // Skips a string. An indefinite one is a run of chunks of its own major
    // type up to a break; nlohmann also takes a chunk that is itself
    // indefinite and reads it by recursion, so each such chunk opens a level
    // (`tooDeep` when those pass maxDepth together with the open containers).
    bool skipString(unsigned major, std::uint64_t length, std::size_t maxDepth, bool& tooDeep)
    {
        if (length != kIndefinite) {
            if (size_ - pos_ < length) {
                return false;
            }
            pos_ += static_cast<std::size_t>(length);
            return true;
        }
        std::size_t open = 1;  // the string and the chunks inside it
        for (;;) {
            if (pos_ >= size_) {
                return false;
            }
            const std::uint8_t head = data_[pos_++];
            if (head == 0xFF) {
                if (--open == 0) {
                    return true;
                }
                continue;
            }
            if ((head >> 5) != major) {
                return false;
            }
            if ((head & 31u) == 31u) {
                if (open_.size() + open++ > maxDepth) {
                    tooDeep = true;
                    return false;
                }
                continue;
            }
            std::uint64_t chunk = 0;
            if (!readArgument(head & 31u, chunk) || size_ - pos_ < chunk) {
                return false;
            }
            pos_ += static_cast<std::size_t>(chunk);
        }
    }

    // One item ended: counts it against the open containers, closing those
    // it completes. False when no container is left open (the top-level item
    // is done).
    bool itemDone()
    {
        while (!open_.empty()) {
            std::uint64_t& left = open_.back();
            if (left == kIndefinite || --left > 0) {
                return true;
            }
            open_.pop_back();
        }
        return false;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::vector<std::uint64_t> open_;  // items still due per open container
};

// ---- property lists ----

// Element nesting of an XML text: start tags open a level, end tags close
// one; comments, CDATA sections, processing instructions and declarations
// are skipped. Unterminated constructs end the scan: the reader refuses them.
bool xmlNestingWithin(std::string_view text, std::size_t maxDepth)
{
    std::size_t depth = 0;
    std::size_t at = 0;
    auto skipPast = [&](std::string_view end) {
        const auto found = text.find(end, at);
        if (found == std::string_view::npos) {
            return false;
        }
        at = found + end.size();
        return true;
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at += 4;
            if (!skipPast("-->")) {
                return true;
            }
        } else if (rest.starts_with("<![CDATA[")) {
            at += 9;
            if (!skipPast("]]>")) {
                return true;
            }
        } else if (rest.starts_with("<?")) {
            at += 2;
            if (!skipPast("?>")) {
                return true;
            }
        } else if (rest.starts_with("<!")) {
            // A declaration; a document type's internal subset sits in brackets.
            const auto close = text.find('>', at);
            const auto open = text.find('[', at);
            at += 2;
            if (open != std::string_view::npos && (close == std::string_view::npos || open < close)) {
                if (!skipPast("]")) {
                    return true;
                }
            }
            if (!skipPast(">")) {
                return true;
            }
        } else if (rest.starts_with("</")) {
            if (depth > 0) {
                --depth;
            }
            at += 2;
            if (!skipPast(">")) {
                return true;
            }
        } else {
            // A start tag; attribute values may hold '>'.
            std::size_t i = at + 1;
            char quote = 0;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (i >= text.size()) {
                return true;
            }
            if (text[i - 1] != '/' && ++depth > maxDepth) {
                return false;
            }
            at = i + 1;
        }
    }
    return true;
}

std::uint64_t bigEndian(const std::uint8_t* p, std::size_t length)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// The binary form: a header, the objects, a table of their offsets and a
// 32-byte trailer. Containers (arrays, sets, dictionaries) refer to other
// objects by index. The walk follows the references from the root without
// recursion, measuring each object's nesting and unfolded size once.
bool binaryPlistWithin(const std::uint8_t* data, std::size_t size, std::size_t maxDepth, std::size_t maxValues)
{
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (size < kHeader + kTrailer) {
        return true;  // the reader refuses it
    }
    const std::uint8_t* trailer = data + size - kTrailer;
    const std::size_t offsetSize = trailer[6];
    const std::size_t refSize = trailer[7];
    const std::uint64_t objectCount = bigEndian(trailer + 8, 8);
    const std::uint64_t root = bigEndian(trailer + 16, 8);
    const std::uint64_t tableAt = bigEndian(trailer + 24, 8);
    const std::size_t tableLimit = size - kTrailer;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0 || root >= objectCount ||
        tableAt < kHeader || tableAt > tableLimit || objectCount > (tableLimit - tableAt) / offsetSize) {
        return true;
    }
    const auto count = static_cast<std::size_t>(objectCount);

    // Where an object's references start and how many it has; none for an
    // object that is no container or cannot be read.
    struct Refs {
        const std::uint8_t* first = nullptr;
        std::uint64_t count = 0;
    };
    auto refsOf = [&](std::size_t index) -> Refs {
        const std::uint64_t offset = bigEndian(data + tableAt + index * offsetSize, offsetSize);
        if (offset < kHeader || offset >= tableAt) {
            return {};
        }
        const std::uint8_t* p = data + offset;
        const std::uint8_t* end = data + tableAt;
        const unsigned type = *p >> 4;
        if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) {
            return {};
        }
        std::uint64_t items = *p & 0x0Fu;
        ++p;
        if (items == 0x0F) {  // the count follows as an integer object
            if (p >= end || (*p >> 4) != 0x1) {
                return {};
            }
            const std::size_t length = std::size_t{1} << (*p & 0x0Fu);
            ++p;
            if (length > 8 || static_cast<std::size_t>(end - p) < length) {
                return {};
            }
            items = bigEndian(p, length);
            p += length;
        }
        if (type == 0xD) {
            if (items > std::numeric_limits<std::uint64_t>::max() / 2) {
                return {};
            }
            items *= 2;  // keys, then values
        }
        if (items > static_cast<std::uint64_t>(end - p) / refSize) {
            return {};
        }
        return {p, items};
    };

    enum : std::uint8_t { Unseen, Open, Done };
    std::vector<std::uint8_t> state(count, Unseen);
    std::vector<std::uint32_t> depth(count, 0);   // levels of containers below and including it
    std::vector<std::uint64_t> values(count, 0);  // values it unfolds into, itself included
    struct Frame {
        std::size_t index;
        Refs refs;
        std::uint64_t next = 0;
        std::uint32_t depth = 0;
        std::uint64_t values = 1;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::size_t index) {
        state[index] = Open;
        stack.push_back({index, refsOf(index)});
    };
    enter(static_cast<std::size_t>(root));
    while (!stack.empty()) {
        // Every frame below the top is a container.
        if (stack.size() > maxDepth + 1) {
            return false;
        }
        Frame& frame = stack.back();
        if (frame.next < frame.refs.count) {
            const std::uint64_t child = bigEndian(frame.refs.first + frame.next * refSize, refSize);
            ++frame.next;
            if (child >= objectCount) {
                continue;  // the reader refuses the reference
            }
            const auto c = static_cast<std::size_t>(child);
            if (state[c] == Open) {
                return false;  // a container inside itself: endless nesting
            }
            if (state[c] == Unseen) {
                enter(c);
                continue;
            }
            frame.depth = std::max(frame.depth, depth[c]);
            frame.values += values[c];
            if (frame.values > maxValues) {
                return false;
            }
            continue;
        }
        const std::size_t index = frame.index;
        depth[index] = frame.depth + (frame.refs.first != nullptr ? 1 : 0);
        values[index] = frame.values;
        state[index] = Done;
        stack.pop_back();
        if (stack.size() + depth[index] > maxDepth || values[index] > maxValues) {
            return false;
        }
        if (!stack.empty()) {
            Frame& parent = stack.back();
            parent.depth = std::max(parent.depth, depth[index]);
            parent.values += values[index];
            if (parent.values > maxValues) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool cborNestingWithin(const std::uint8_t* data, std::size_t size, std::size_t maxDepth)
{
    return CborScan(data, size).within(maxDepth);
}

bool propertyListWithinLimits(std::string_view data, std::size_t maxDepth, std::size_t maxValues)
{
    if (data.size() >= 8 && data.substr(0, 8) == "bplist00") {
        return binaryPlistWithin(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), maxDepth,
                                 maxValues);
    }
    return xmlNestingWithin(data, maxDepth);
}

}  // namespace curalis::platform
