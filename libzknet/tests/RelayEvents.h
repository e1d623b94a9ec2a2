// Phase-space events as a relay sends them, built with the relay double's
// own codec: for tests that hand them to a path's handler or have the
// double send them to a member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay_wire.h"

namespace zknet_test {

// The identifier these events give the member with that tag.
inline std::string MemberName(uint32_t tag) { return "member-" + std::to_string(tag); }

inline std::string InEvent(uint32_t tag, const std::string& identifier, const std::string& behavior)
{
    namespace wire = curalis::testing::relay;
    std::string body;
    wire::PutU8(body, wire::kIn);
    wire::PutU8(body, 2);
    wire::PutU32(body, 0);
    wire::PutString(body, identifier);
    wire::PutU32(body, tag);
    wire::PutString(body, behavior);
    return wire::EncodeFrame(wire::kEvent, 2, 0, 0, body);
}

// The member left by request (disconnect type 1).
inline std::string OutEvent(uint32_t tag, const std::string& identifier)
{
    namespace wire = curalis::testing::relay;
    std::string body;
    wire::PutU8(body, wire::kOut);
    wire::PutU8(body, 1);
    wire::PutU32(body, 0);
    wire::PutString(body, identifier);
    wire::PutU32(body, tag);
    wire::PutU8(body, 1);
    return wire::EncodeFrame(wire::kEvent, 2, 0, 0, body);
}

// A member-list response naming these tags in room "room" (some 450 fit
// the response's 65,535 bytes).
inline std::string MemberList(const std::vector<uint32_t>& tags)
{
    namespace wire = curalis::testing::relay;
    std::string list = "[";
    for (uint32_t tag : tags) {
        if (list.size() > 1)
            list += ",";
        list += R"({"protocol_version":2,"protocol_name":"zknet","identifier_id":")" + MemberName(tag) +
                R"(","instant_tag":)" + std::to_string(tag) + R"(,"phase_space_id":"room","behavior_type":"viewer"})";
    }
    list += "]";
    std::string body;
    wire::PutU8(body, wire::kSyncResp);
    wire::PutString(body, list);
    return wire::EncodeFrame(wire::kEvent, 2, 0, 0, body);
}

// Tags first, first + 1, ... (count of them).
inline std::vector<uint32_t> Tags(uint32_t first, uint32_t count)
{
    std::vector<uint32_t> tags(count);
    for (uint32_t i = 0; i < count; ++i)
        tags[i] = first + i;
    return tags;
}

}  // namespace zknet_test
