/*
 * Keeps the member table behind one mutex. In and Out change the map and mark the cached list
 * stale, lookups copy records out under the lock, and GetMemberList rebuilds its array only when
 * the list is stale. Each member is converted once, at In, into the fixed-size _Member record the
 * host reads, with every text cut and zero-terminated, so later reads just copy records.
 */
#include "phase_space_manager.h"

#include <cstring>

#include "log.h"

namespace {

// Copies at most 255 bytes and always terminates. A 300-byte text keeps its first 255 bytes, with
// field[255] set to 0.
void CopyText(char (&field)[256], const std::string& text)
{
    size_t n = text.size() < sizeof(field) - 1 ? text.size() : sizeof(field) - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

void PhaseSpaceManager::SetPhaseSpaceId(const char* id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    phase_space_id_ = id != nullptr ? id : "";
}

std::string PhaseSpaceManager::PhaseSpaceId()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_space_id_;
}

bool PhaseSpaceManager::In(const _PhaseSpaceMember& member, bool* replaced)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = members_.find(member.instant_tag);
    if (replaced != nullptr)
        *replaced = it != members_.end();
    if (it == members_.end()) {
        if (members_.size() >= max_members_) {
            // Said at the first refusal and then at each power of two, so
            // that a flood cannot flood the log too.
            const uint64_t n = ++refused_;
            // n & (n - 1) is zero only for powers of two, so refusals 1, 2, 4, 8 and so on are
            // logged and 3, 5, 6, 7 are not.
            if ((n & (n - 1)) == 0)
                ZKLOG_W(id_, "member %u refused: the table holds its %zu members (%llu refused)",
                        member.instant_tag, max_members_, static_cast<unsigned long long>(n));
            return false;
        }
        // A new tag gets a default Entry only here, after the bound check, so a refused member
        // never takes a slot.
        it = members_.emplace(member.instant_tag, Entry{}).first;
    }
    Entry& entry = it->second;
    // Zeroing first keeps the bytes past each cut text at zero and clears whatever a replaced
    // member's longer texts left behind.
    std::memset(&entry.record, 0, sizeof(entry.record));
    PhaseSpaceMemberToMember(member, entry.record);
    entry.qos_level = member.qos_level;
    // A replacement counts as a change too, since the record may differ.
    list_current_ = false;
    return true;
}

bool PhaseSpaceManager::Out(unsigned tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (members_.erase(tag) == 0)
        return false;
    list_current_ = false;
    return true;
}

bool PhaseSpaceManager::IsMember(unsigned tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (members_.count(tag) == 0) {
        ZKLOG_D(id_, "Nothing, members.");
        return false;
    }
    return true;
}

bool PhaseSpaceManager::GetMember(unsigned tag, _Member& member)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = members_.find(tag);
    if (it == members_.end()) {
        ZKLOG_D(id_, "Nothing, members.");
        return false;
    }
    member = it->second.record;
    return true;
}

void PhaseSpaceManager::PhaseSpaceMemberToMember(const _PhaseSpaceMember& from, _Member& to)
{
    to.protocol_version = from.protocol_version;
    to.instant_tag = from.instant_tag;
    CopyText(to.protocol_name, from.protocol_name);
    CopyText(to.phase_space_id, from.phase_space_id);
    CopyText(to.identifier_id, from.identifier_id);
    CopyText(to.behavior_type, from.behavior_type);
}

const _Member* PhaseSpaceManager::GetMemberList(int& count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    count = 0;
    if (members_.empty()) {
        ZKLOG_D(id_, "Nothing, members.");
        return nullptr;
    }
    if (!list_current_) {
        // The records are kept as the host is given them (zero-filled, texts
        // cut): the array is a copy of each, in tag order.
        std::vector<_Member> list;
        list.reserve(members_.size());
        for (const auto& entry : members_)
            list.push_back(entry.second.record);
        // The swap frees the previous array, so a pointer returned by an earlier call stops being
        // usable once the list is rebuilt.
        member_list_.swap(list);
        list_current_ = true;
    }
    count = static_cast<int>(member_list_.size());
    return member_list_.data();
}

void PhaseSpaceManager::SetMemberQos(unsigned tag, ZKNet::QOS::LEVEL level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = members_.find(tag);
    if (it == members_.end()) {
        ZKLOG_D(id_, "Nothing, members.");
        return;
    }
    // Only the entry's qos_level changes, not the record, so the cached list stays current and
    // list_current_ is left as it is.
    it->second.qos_level = static_cast<uint32_t>(level);
}

int PhaseSpaceManager::Count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(members_.size());
}

bool PhaseSpaceManager::OnlyMember(uint32_t& tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (members_.size() != 1)
        return false;
    tag = members_.begin()->first;
    return true;
}

uint64_t PhaseSpaceManager::Refused()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}
