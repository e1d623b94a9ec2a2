// PhaseSpaceManager: one path's table of the other members of the joined
// phase space, filled from the member list and kept by the In and Out
// events; it hands the host _Member records.
//
// What the relay announces cannot grow it without end: a member is kept as
// the record the host is given (each text cut to 255 bytes), and the table
// holds at most max_members (kMaxMembers unless a test lowers it). A new
// member past that is refused with a warning line; the members held stay
// as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zknet_types.h"

struct _PhaseSpaceMember {
    uint8_t protocol_version = 0;
    std::string protocol_name;
    std::string phase_space_id;
    std::string identifier_id;
    uint32_t instant_tag = 0;
    std::string behavior_type;
    uint32_t qos_level = 0;  // last level reported for the member
};

class PhaseSpaceManager {
public:
    // A room far beyond any honest one (a session pairs two members; a
    // room of viewers holds a few dozen): about 1 MiB of records.
    static constexpr size_t kMaxMembers = 1024;

    explicit PhaseSpaceManager(unsigned long id, size_t max_members = kMaxMembers)
        : max_members_(max_members), id_(id)
    {
    }

    void SetPhaseSpaceId(const char* id);
    std::string PhaseSpaceId();

    // Stores the member under its tag, replacing one with the same tag
    // (replaced, when given, says which). False when it is a new member and
    // the table is full: nothing changes.
    bool In(const _PhaseSpaceMember& member, bool* replaced = nullptr);
    // Removes the member: true when the table held it; an unknown tag (also
    // one refused past the bound) changes nothing.
    bool Out(unsigned tag);
    bool IsMember(unsigned tag);
    // Fills member (which the caller zeroed); false for an unknown tag.
    bool GetMember(unsigned tag, _Member& member);
    static void PhaseSpaceMemberToMember(const _PhaseSpaceMember& from, _Member& to);
    // The whole table in tag order; valid until the next call or the end of
    // the path. Null (count 0) when the table is empty. The array is made
    // anew only when the table changed since the last call.
    const _Member* GetMemberList(int& count);
    void SetMemberQos(unsigned tag, ZKNet::QOS::LEVEL level);
    int Count();
    // The one member's tag when the table holds exactly one; else false.
    bool OnlyMember(uint32_t& tag);
    // New members refused so far because the table was full.
    uint64_t Refused();

private:
    struct Entry {
        _Member record;          // what the host is given, texts cut to 255 bytes
        uint32_t qos_level = 0;  // last level reported for the member
    };

    std::map<uint32_t, Entry> members_;
    std::mutex mutex_;
    std::vector<_Member> member_list_;
    bool list_current_ = false;  // member_list_ is the table as it is
    uint64_t refused_ = 0;
    std::string phase_space_id_;
    size_t max_members_;
    unsigned long id_;
};
