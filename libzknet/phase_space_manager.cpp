#include "phase_space_manager.h"

#include <cstring>

#include "log.h"

namespace {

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

void PhaseSpaceManager::In(const _PhaseSpaceMember& member)
{
    std::lock_guard<std::mutex> lock(mutex_);
    members_[member.instant_tag] = member;
}

void PhaseSpaceManager::Out(unsigned tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    members_.erase(tag);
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
    PhaseSpaceMemberToMember(it->second, member);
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
    count = static_cast<int>(members_.size());
    member_list_ = std::make_unique<_Member[]>(members_.size());
    int i = 0;
    for (const auto& entry : members_) {
        _Member& m = member_list_[i++];
        std::memset(&m, 0, sizeof(m));
        PhaseSpaceMemberToMember(entry.second, m);
    }
    return member_list_.get();
}

void PhaseSpaceManager::SetMemberQos(unsigned tag, ZKNet::QOS::LEVEL level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = members_.find(tag);
    if (it == members_.end()) {
        ZKLOG_D(id_, "Nothing, members.");
        return;
    }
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
