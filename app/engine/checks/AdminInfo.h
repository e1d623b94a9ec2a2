// Whether the current user is an administrator. One process-wide instance,
// shared by every module manager. "Administrator" means membership (primary
// or supplementary, as the group database has it) of one of the configured
// administrators' groups; uid 0 always counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

class AdminInfo {
public:
    static constexpr std::int64_t AdminMember = 0;
    static constexpr std::int64_t NotAdminMember = 1;
    static constexpr std::int64_t LookupFailed = 101;

    // The administrators' groups used unless a setting names others.
    static std::vector<std::string> defaultAdministratorGroups() { return {"sudo", "admin", "wheel"}; }

    // The shared instance, made on the first call (safe against concurrent
    // first calls) with the groups of the setting "administratorGroups".
    static AdminInfo& sharedInstance();

    explicit AdminInfo(std::vector<std::string> administratorGroups = defaultAdministratorGroups());

    // Looks up the current user and the administrators' groups. True when
    // both lookups succeeded, whatever the membership; adminType then tells
    // member (0) from non-member (1). False sets the error code to 101.
    bool checkAdmin();
    // The same for another user id.
    bool checkAdminForUser(uid_t uid);

    // The last failure's code as decimal text ("0" before any failure).
    std::string getErrorCode() const;

    std::int64_t adminType() const { return adminType_.load(); }
    void setAdminType(std::int64_t value) { adminType_.store(value); }

    std::vector<std::string> administratorGroups() const;
    void setAdministratorGroups(std::vector<std::string> groups);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> administratorGroups_;
    std::atomic<std::int64_t> _error_code{0};
    std::atomic<std::int64_t> adminType_{AdminMember};
};
