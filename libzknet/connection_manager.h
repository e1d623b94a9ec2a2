// ConnectionManager: a client's table of live paths, at most one per
// NETWORK_TYPE, ordered so the direct path (1) comes before the relay path
// (2). The first alive path carries outgoing data; dead paths are pruned
// whenever a lookup meets them. Adding and removing a path is reported to
// the host's connection-state callback.
//
// The table's lock guards the table only: paths are stopped and joined after
// it is released (stopping a direct path takes the client's P2P mutex, which
// comes before this lock). A client operation called back under the lock
// would wait for itself; the manager notices the re-entry and answers as an
// empty table does (no path), so such a call fails at once.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "network.h"
#include "zknet_types.h"

class Connection;
struct ConnectionConfig;
class EventHandler;

class ConnectionManager {
public:
    ConnectionManager(std::shared_ptr<ConnectionConfig> config, std::shared_ptr<EventHandler> events,
                      unsigned long id);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Stores the path under its type unless one is there; reports it connected.
    bool AddConnection(std::shared_ptr<Connection> connection);
    // type 0: the first alive path; 1 or 2: that path if alive. Dead paths
    // met on the way are stopped, joined and removed.
    std::shared_ptr<Connection> GetConnection(int type = 0);
    // Stops, removes and joins that very path; reports it disconnected.
    bool RemoveConnection(std::shared_ptr<Connection> connection);
    void StopAll(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet);
    void JoinAll();
    // Empties the table; every path it held is stopped and joined.
    bool Clear();
    int Count();
    void CallConnectionStateEvent(bool connected, NETWORK_TYPE type);
    // Waits until every path taken out of the table (by a lookup, a removal
    // or Clear) has been stopped and joined: a path's thread that took out
    // its own path has then let itself go to the client, which joins it.
    void WaitForPathsTakenOut();

private:
    class Hold;
    // The first alive path of that type (0: any), pruning nothing.
    std::shared_ptr<Connection> FindAlive(int type);
    // Stops and joins paths taken out of the table (counted in taken_out_
    // under the table's lock when they were).
    void StopAndJoin(std::vector<std::shared_ptr<Connection>>& dead);
    void TakenOutDone();

    std::mutex mutex_;
    std::map<NETWORK_TYPE, std::shared_ptr<Connection>> table_;
    std::shared_ptr<ConnectionConfig> config_;
    std::shared_ptr<EventHandler> events_;
    unsigned long id_;
    std::mutex taken_out_mutex_;
    std::condition_variable taken_out_done_;
    int taken_out_ = 0;  // removals out of the table whose stop and join run
};
