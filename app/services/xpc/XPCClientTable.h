// The client table both service generations keep: client id -> link, and
// the list of facts registered per client. Callers hold their table lock
// unless a function says otherwise.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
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

using Links = std::vector<std::shared_ptr<curalis::platform::IpcConnection>>;

// Keeps an accepted link until the service stops, so stopping waits for its
// handlers; links whose reader has returned are let go here.
inline void keepAccepted(Links& accepted, std::shared_ptr<curalis::platform::IpcConnection> link)
{
    std::erase_if(accepted, [](const auto& l) { return l->finished(); });
    accepted.push_back(std::move(link));
}

// Stops a service; takes `mutex` itself. The listener goes first (stopping
// it joins the accepting thread, so no link is added afterwards); then every
// link, registered or only accepted, is invalidated outside the lock, and
// the table and the facts are emptied.
template <typename Info>
void stopService(std::mutex& mutex, std::unique_ptr<curalis::platform::IpcListener>& listener, Table& table,
                 Links& accepted, std::vector<Info>& infos)
{
    std::unique_ptr<curalis::platform::IpcListener> stopping;
    {
        std::lock_guard lock(mutex);
        stopping = std::move(listener);
    }
    if (stopping) {
        stopping->stop();
    }
    Links links;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, link] : table) {
            links.push_back(link);
        }
        links.insert(links.end(), accepted.begin(), accepted.end());
        table.clear();
        accepted.clear();
        infos.clear();
    }
    for (auto& link : links) {
        link->invalidate();
    }
}

}  // namespace xpc_table
