/*
 * Decides whether a user belongs to one of the configured administrators' groups by reading the
 * user database and then the group database. checkAdminForUser resolves the uid to a name and
 * primary group, resolves each configured group name to a gid, and compares those gids against the
 * user's full group list. Results go into the atomics adminType_ and _error_code. The group-name
 * list is guarded by mutex_ and copied out under the lock, so it can be replaced while a check
 * runs.
 */
#include "checks/AdminInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

#include "Settings.h"
#include "model/ModuleLog.h"

namespace {

// The user database entry of `uid`: its name and primary group.
struct UserEntry {
    std::string name;
    gid_t primaryGroup = 0;
};

// getpwuid_r returns ERANGE when the buffer cannot hold the entry's strings, so the buffer doubles
// (16384, 32768, …) until it fits. Any other nonzero code becomes the error text, and a zero code
// with found still null means there is no entry. The name is copied out because pw_name points
// into the buffer, which is freed on return.
bool lookUpUser(uid_t uid, UserEntry& entry, std::string& error) {
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0) {
        error = std::strerror(rc);
        return false;
    }
    if (!found) {
        error = "no user database entry for uid " + std::to_string(uid);
        return false;
    }
    entry.name = found->pw_name;
    entry.primaryGroup = found->pw_gid;
    return true;
}

// Grows the buffer the same way as the user lookup. Any failure or unknown name gives nullopt, and
// checkAdminForUser then simply skips that name.
std::optional<gid_t> lookUpGroup(const std::string& name) {
    std::vector<char> buffer(16384);
    group record{};
    group* found = nullptr;
    int rc;
    while ((rc = getgrnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

// Every group of the user, the primary one included (a group's member list
// alone misses the primary group).
std::vector<gid_t> groupsOf(const UserEntry& user) {
    int count = 32;
    std::vector<gid_t> groups(count);
    while (getgrouplist(user.name.c_str(), user.primaryGroup, groups.data(), &count) == -1) {
        // count now holds the number needed (glibc); grow at least twofold.
        groups.resize(std::max<std::size_t>(static_cast<std::size_t>(count), groups.size() * 2));
        count = static_cast<int>(groups.size());
    }
    // After success, count holds the number of groups stored, so the resize trims unused slots;
    // for example, 32 slots holding 5 groups shrink to 5.
    groups.resize(count);
    return groups;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    // A separator goes only between names: {"a", "b"} gives "a, b", and an empty list gives "".
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

}  // namespace

AdminInfo& AdminInfo::sharedInstance() {
    // The function-local static is built once, so the setting is read only on the first call.
    // Later changes come only through setAdministratorGroups.
    static AdminInfo instance(
        curalis::platform::Settings::shared().stringList("administratorGroups").value_or(defaultAdministratorGroups()));
    return instance;
}

AdminInfo::AdminInfo(std::vector<std::string> administratorGroups)
    : administratorGroups_(std::move(administratorGroups)) {}

bool AdminInfo::checkAdmin() { return checkAdminForUser(getuid()); }

bool AdminInfo::checkAdminForUser(uid_t uid) {
    UserEntry user;
    std::string error;
    if (!lookUpUser(uid, user, error)) {
        moduleLog(1, "0", "[AdminInfoModule] Failed to get current user: %s", error.c_str());
        _error_code = LookupFailed;
        return false;
    }

    // The copy is taken under the lock, so a concurrent setAdministratorGroups cannot change the
    // list during the loop below.
    const auto names = administratorGroups();
    std::vector<gid_t> adminGroups;
    for (const auto& name : names)
        if (const auto gid = lookUpGroup(name)) adminGroups.push_back(*gid);
    // The check fails only when no name resolves; with the defaults, a system that has just one of
    // the three groups still passes.
    if (adminGroups.empty()) {
        error = "no group named " + joinNames(names);
        moduleLog(1, "0", "[AdminInfoModule] Failed to get admin group: %s", error.c_str());
        _error_code = LookupFailed;
        return false;
    }

    // uid 0 counts as a member without consulting its groups.
    bool member = uid == 0;
    if (!member) {
        for (const gid_t gid : groupsOf(user))
            member = member || std::find(adminGroups.begin(), adminGroups.end(), gid) != adminGroups.end();
    }
    // Only a successful check writes adminType_. A failed check keeps the previous value,
    // initially AdminMember, and sets only the error code.
    adminType_ = member ? AdminMember : NotAdminMember;
    return true;
}

std::string AdminInfo::getErrorCode() const { return std::to_string(_error_code.load()); }

std::vector<std::string> AdminInfo::administratorGroups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return administratorGroups_;
}

void AdminInfo::setAdministratorGroups(std::vector<std::string> groups) {
    std::lock_guard<std::mutex> lock(mutex_);
    administratorGroups_ = std::move(groups);
}
