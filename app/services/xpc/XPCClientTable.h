// The client table both service generations keep: client id -> link, and
// the list of facts registered per client. Callers hold their table lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/LocalIpc.h"

namespace xpc_table {

using Table = std::map<std::string, std::shared_ptr<curalis::platform::IpcConnection>>;

// A client id names its process: it must end in "_<pid>" of the peer.
inline bool idNamesPid(const std::string& id, pid_t pid)
{
    const std::string suffix = "_" + std::to_string(pid);
    return id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline std::optional<std::string> idOf(const Table& table, const curalis::platform::IpcConnection* link)
{
    for (const auto& [id, l] : table) {
        if (l.get() == link) {
            return id;
        }
    }
    return std::nullopt;
}

inline std::vector<std::string> idsExcept(const Table& table, const std::string& except)
{
    std::vector<std::string> ids;
    for (const auto& [id, l] : table) {
        if (id != except) {
            ids.push_back(id);
        }
    }
    return ids;
}

// The latest facts registered under `id` (a client may register again after a loss).
template <typename Info>
std::optional<Info> latestInfo(const std::vector<Info>& list, std::string Info::*idField, const std::string& id)
{
    for (auto r = list.rbegin(); r != list.rend(); ++r) {
        if ((*r).*idField == id) {
            return *r;
        }
    }
    return std::nullopt;
}

}  // namespace xpc_table
