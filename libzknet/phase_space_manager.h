// PhaseSpaceManager: one path's table of the other members of the joined
// phase space, filled from the member list and kept by the In and Out
// events; it hands the host _Member records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
    explicit PhaseSpaceManager(unsigned long id) : id_(id) {}

    void SetPhaseSpaceId(const char* id);
    std::string PhaseSpaceId();

    // Stores the member under its tag, replacing one with the same tag.
    void In(const _PhaseSpaceMember& member);
    // Removes the member; an unknown tag changes nothing.
    void Out(unsigned tag);
    bool IsMember(unsigned tag);
    // Fills member (which the caller zeroed); false for an unknown tag.
    bool GetMember(unsigned tag, _Member& member);
    static void PhaseSpaceMemberToMember(const _PhaseSpaceMember& from, _Member& to);
    // The whole table in tag order; valid until the next call or the end of
    // the path. Null (count 0) when the table is empty.
    const _Member* GetMemberList(int& count);
    void SetMemberQos(unsigned tag, ZKNet::QOS::LEVEL level);
    int Count();
    // The one member's tag when the table holds exactly one; else false.
    bool OnlyMember(uint32_t& tag);

private:
    std::map<uint32_t, _PhaseSpaceMember> members_;
    std::mutex mutex_;
    std::unique_ptr<_Member[]> member_list_;
    std::string phase_space_id_;
    unsigned long id_;
};
