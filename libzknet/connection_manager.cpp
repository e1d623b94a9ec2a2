#include "connection_manager.h"

#include "client_link.h"
#include "connection.h"
#include "event_handler.h"
#include "log.h"

namespace {

// The manager whose lock this thread holds, if any.
thread_local const ConnectionManager* t_holding = nullptr;

}  // namespace

// The table's lock, marked for this thread so that a callback run under it
// that comes back into the manager is noticed instead of waiting for itself.
class ConnectionManager::Hold {
public:
    explicit Hold(ConnectionManager& manager) : manager_(manager)
    {
        reentered_ = t_holding == &manager;
        if (reentered_)
            return;
        manager.mutex_.lock();
        previous_ = t_holding;
        t_holding = &manager;
    }
    ~Hold() { Release(); }
    void Release()
    {
        if (reentered_ || released_)
            return;
        released_ = true;
        t_holding = previous_;
        manager_.mutex_.unlock();
    }
    bool reentered() const { return reentered_; }

private:
    ConnectionManager& manager_;
    const ConnectionManager* previous_ = nullptr;
    bool reentered_ = false;
    bool released_ = false;
};

ConnectionManager::ConnectionManager(std::shared_ptr<ConnectionConfig> config, std::shared_ptr<EventHandler> events,
                                     unsigned long id)
    : config_(std::move(config)), events_(std::move(events)), id_(id)
{
}

ConnectionManager::~ConnectionManager()
{
    std::map<NETWORK_TYPE, std::shared_ptr<Connection>> left;
    {
        Hold hold(*this);
        left.swap(table_);
    }
    for (auto& entry : left) {
        entry.second->Stop(ZKNet::DISJOIN::FLUSH_TIMEOUT, 3000, false);
        entry.second->JoinWorkThread();
    }
    ZKLOG_I(id_, "~ConnectionManager");
}

bool ConnectionManager::AddConnection(std::shared_ptr<Connection> connection)
{
    if (!connection)
        return false;
    NETWORK_TYPE type = connection->ConnectionType();
    {
        Hold hold(*this);
        if (hold.reentered()) {
            ZKLOG_W(id_, "AddConnection from a connection-state callback refused");
            return false;
        }
        if (table_.count(type) != 0)
            return false;
        table_[type] = std::move(connection);
    }
    CallConnectionStateEvent(true, type);
    return true;
}

// Paths are stopped and joined only after the table's lock is released:
// stopping a direct path takes the client's P2P mutex, which is always taken
// before this lock, never under it.
void ConnectionManager::StopAndJoin(std::vector<std::shared_ptr<Connection>>& dead)
{
    if (dead.empty())
        return;
    for (auto& path : dead) {
        path->Stop(ZKNet::DISJOIN::FLUSH_TIMEOUT, 3000, false);
        path->JoinWorkThread();
    }
    dead.clear();
    TakenOutDone();
}

void ConnectionManager::TakenOutDone()
{
    {
        std::lock_guard<std::mutex> lock(taken_out_mutex_);
        --taken_out_;
    }
    taken_out_done_.notify_all();
}

// Out of the table a path is seen by no one else: the client's deletion,
// which joins the paths of the table and then the threads let go to it,
// waits here for those still being stopped and joined.
void ConnectionManager::WaitForPathsTakenOut()
{
    std::unique_lock<std::mutex> lock(taken_out_mutex_);
    taken_out_done_.wait(lock, [this] { return taken_out_ == 0; });
}

std::shared_ptr<Connection> ConnectionManager::GetConnection(int type)
{
    // A thread that holds the client's P2P mutex never stops or joins a
    // path (the path's threads, and a direct path's stop, may wait for that
    // mutex): it skips dead paths and leaves them to the next lookup.
    if (HeldLock::Holds(HeldLock::kP2PMutex, id_))
        return FindAlive(type);
    std::vector<std::shared_ptr<Connection>> dead;
    std::shared_ptr<Connection> found;
    {
        Hold hold(*this);
        if (hold.reentered()) {
            ZKLOG_W(id_, "path lookup from a connection-state callback: no path");
            return nullptr;
        }
        // A dead path whose stop is under way (a direct path handed back to
        // the relay path waits for its peer), or whose read thread reads on
        // to the peer's end after its write side ended (ReadsOn), is passed
        // over and stays in the table: a write goes on through the next path
        // instead of waiting for it, and a later lookup takes the path out.
        if (type == 0) {
            for (auto it = table_.begin(); it != table_.end();) {
                if (it->second->IsAlive()) {
                    found = it->second;
                    break;
                }
                if (it->second->IsStopping() || it->second->ReadsOn()) {
                    ++it;
                    continue;
                }
                dead.push_back(it->second);
                it = table_.erase(it);
            }
        } else {
            auto it = table_.find(static_cast<NETWORK_TYPE>(type));
            if (it != table_.end()) {
                if (it->second->IsAlive()) {
                    found = it->second;
                } else if (!it->second->IsStopping() && !it->second->ReadsOn()) {
                    dead.push_back(it->second);
                    table_.erase(it);
                }
            }
        }
        if (!dead.empty()) {
            std::lock_guard<std::mutex> lock(taken_out_mutex_);
            ++taken_out_;
        }
    }
    StopAndJoin(dead);
    return found;
}

std::shared_ptr<Connection> ConnectionManager::FindAlive(int type)
{
    Hold hold(*this);
    if (hold.reentered())
        return nullptr;
    for (auto& [path_type, path] : table_)
        if ((type == 0 || path_type == type) && path->IsAlive())
            return path;
    return nullptr;
}

bool ConnectionManager::RemoveConnection(std::shared_ptr<Connection> connection)
{
    if (!connection)
        return false;
    NETWORK_TYPE type = connection->ConnectionType();
    {
        Hold hold(*this);
        if (hold.reentered())
            return false;
        auto it = table_.find(type);
        if (it == table_.end() || it->second != connection)
            return false;
        table_.erase(it);
        std::lock_guard<std::mutex> lock(taken_out_mutex_);
        ++taken_out_;
    }
    connection->Stop(ZKNet::DISJOIN::FLUSH_TIMEOUT, 3000, false);
    CallConnectionStateEvent(false, type);
    // Out of the table no one else would join its threads, not even the
    // client's deletion.
    connection->JoinWorkThread();
    TakenOutDone();
    return true;
}

void ConnectionManager::StopAll(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet)
{
    std::vector<std::shared_ptr<Connection>> paths;
    {
        Hold hold(*this);
        if (hold.reentered()) {
            ZKLOG_W(id_, "StopAll from a connection-state callback refused");
            return;
        }
        for (auto& entry : table_)
            paths.push_back(entry.second);
    }
    // The direct path first, then the relay path (the table's order).
    for (auto& path : paths)
        path->Stop(type, timeout_ms, no_disconnect_packet);
}

void ConnectionManager::JoinAll()
{
    std::vector<std::shared_ptr<Connection>> paths;
    {
        Hold hold(*this);
        if (hold.reentered())
            return;
        for (auto& entry : table_)
            paths.push_back(entry.second);
    }
    for (auto& path : paths)
        path->JoinWorkThread();
}

bool ConnectionManager::Clear()
{
    std::vector<std::shared_ptr<Connection>> dropped;
    {
        Hold hold(*this);
        if (hold.reentered())
            return true;
        for (auto& entry : table_)
            dropped.push_back(entry.second);
        table_.clear();
        if (!dropped.empty()) {
            std::lock_guard<std::mutex> lock(taken_out_mutex_);
            ++taken_out_;
        }
    }
    // Outside the lock, and whatever JoinAll found before: a path added
    // since (the direct path the upgrade's event thread adds while a join
    // runs) is still running, and out of the table no one else would stop
    // or join it. The paths stopped and joined already wait for nothing.
    StopAndJoin(dropped);
    return true;
}

int ConnectionManager::Count()
{
    Hold hold(*this);
    if (hold.reentered())
        return static_cast<int>(table_.size());
    return static_cast<int>(table_.size());
}

void ConnectionManager::CallConnectionStateEvent(bool connected, NETWORK_TYPE type)
{
    switch (type) {
    case P2P:
        events_->CallbackConnectionState(connected ? ZKNet::CONNECTION::CONNECTED_P2P
                                                   : ZKNet::CONNECTION::DISCONNECTED_P2P);
        break;
    case RELAY:
        events_->CallbackConnectionState(connected ? ZKNet::CONNECTION::CONNECTED_RELAY
                                                   : ZKNet::CONNECTION::DISCONNECTED_RELAY);
        break;
    default:
        break;
    }
}
