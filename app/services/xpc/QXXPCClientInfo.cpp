/*
 * Converts client facts to and from a CBOR map, and looks up the user name of a uid. Unarchiving
 * reads six fields in a fixed order and needs every one of them; the reads are chained so that
 * reading stops at the first field that fails.
 */
#include "QXXPCClientInfo.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;

XPCBlob QXXPCClientInfo::archive() const
{
    // The key names here must match the ones unarchive reads, "ProcessID" with its capital P
    // included.
    return json::to_cbor(json{{"processUID", processUID},
                              {"processUserGID", processUserGID},
                              {"ProcessID", ProcessID},
                              {"xpcClientId", xpcClientId},
                              {"processUser", processUser},
                              {"processName", processName}});
}

std::optional<QXXPCClientInfo> QXXPCClientInfo::unarchive(const XPCBlob& blob, std::string& error)
{
    const auto map = xpc_archive::parseMap(blob, error);
    if (!map) {
        return std::nullopt;
    }
    const auto uid = xpc_archive::int32Field(*map, "processUID", error);
    // Each read runs only when the one before it gave a value.
    const auto gid = uid ? xpc_archive::int32Field(*map, "processUserGID", error) : std::nullopt;
    const auto pid = gid ? xpc_archive::int32Field(*map, "ProcessID", error) : std::nullopt;
    auto id = pid ? xpc_archive::textField(*map, "xpcClientId", error) : std::nullopt;
    auto user = id ? xpc_archive::textField(*map, "processUser", error) : std::nullopt;
    auto name = user ? xpc_archive::textField(*map, "processName", error) : std::nullopt;
    // A name is present only when all five earlier reads succeeded.
    if (!name) {
        return std::nullopt;
    }
    return QXXPCClientInfo{*uid, *gid, *pid, std::move(*id), std::move(*user), std::move(*name)};
}

std::string xpcUserName(std::uint32_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // The reentrant lookup fills the local buffer; an error, such as a buffer too small, and a uid
    // with no entry both yield an empty name.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
        return {};
    }
    return result->pw_name ? result->pw_name : "";
}
