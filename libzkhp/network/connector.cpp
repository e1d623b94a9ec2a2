#include "connector.h"

#include "../utils/zkhp_log.h"
#include "netutil.h"
#include "tcp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <uv.h>
#include <vector>

namespace libzkhp {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRaceMs = 3000;
// After its first connection the leading side waits this long for others
// before it picks.
constexpr int kLeaderSettleMs = 100;
// How long the other side waits, after its first connection, for the leading
// side to speak on the connection it kept: the leader's race may run its
// whole time (its direct dial) before it returns, and a host then waits as
// long for a silent peer as a TLS handshake does.
constexpr int kSpeakMs = 4000;
constexpr int kFollowMs = kRaceMs + kSpeakMs;
// How often a waiting side looks for connections that came meanwhile.
constexpr int kRecheckMs = 20;
constexpr int kRetryMs = 50;
constexpr size_t kMaxPeerCandidates = 10;
constexpr int kDirectTimeoutMs = 3000;

bool validPort(int port)
{
    return port >= 1 && port <= 65535;
}

struct Race;

// One private candidate of the peer that the race dials, again after a
// refusal (the peer may not listen yet).
struct Target {
    Race* race = nullptr;
    sockaddr_in addr{};
    std::string text;
    uv_timer_t retry{};
    bool warned = false;
};

struct Race {
    uv_loop_t loop{};
    uv_async_t stopper{};
    UVHandleQue* queue = nullptr;
    std::atomic<bool> running{true};
    std::vector<std::unique_ptr<Target>> targets;
    int listeners = 0;
};

void on_close(uv_handle_t* handle)
{
    delete reinterpret_cast<uv_tcp_t*>(handle);
}

void closeHandle(uv_handle_t* handle)
{
    if (!uv_is_closing(handle))
        uv_close(handle, handle->type == UV_TCP ? on_close : nullptr);
}

void offer(Race* race, uv_tcp_t* handle, RaceConnection::Way way, const char* line)
{
    uv_os_fd_t fd = -1;
    uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd);
    auto connection = std::make_shared<RaceConnection>();
    connection->way = way;
    connection->fd = fd;
    connection->at = Clock::now();
    // The listening end: the peer's when we dialled, ours when we accepted.
    sockaddr_storage end{};
    int length = sizeof end;
    const int rc = way == RaceConnection::Outgoing
                       ? uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&end), &length)
                       : uv_tcp_getsockname(handle, reinterpret_cast<sockaddr*>(&end), &length);
    if (rc == 0 && end.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&end);
        connection->listenAddress = ntohl(in->sin_addr.s_addr);
        connection->listenPort = ntohs(in->sin_port);
    }
    // The handle stays with the loop, which closes it when the race ends; the
    // winner's descriptor is duplicated before that.
    if (race->queue->offer(connection)) {
        const int count = static_cast<int>(race->queue->with_queue([](auto& q) { return q.size(); }));
        ZKHP_LOG(ZKHP_LOG_DEBUG, line, fd, count);
    } else {
        closeHandle(reinterpret_cast<uv_handle_t*>(handle));
    }
}

void dial(Target* target);

void retry_cb(uv_timer_t* timer)
{
    auto* target = static_cast<Target*>(timer->data);
    if (target->race->running.load())
        dial(target);
}

// A dial to a port of our own address that nobody listens on yet can end
// connected to itself (TCP simultaneous open with the kernel's choice of the
// same source port). Such a socket also holds the port the peer is about to
// listen on.
bool connectedToItself(uv_tcp_t* handle)
{
    sockaddr_storage local{}, remote{};
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    if (uv_tcp_getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
        return false;
    return localLength == remoteLength && std::memcmp(&local, &remote, static_cast<size_t>(localLength)) == 0;
}

void connect_cb(uv_connect_t* request, int status)
{
    auto* target = static_cast<Target*>(request->data);
    auto* handle = reinterpret_cast<uv_tcp_t*>(request->handle);
    delete request;
    Race* race = target->race;
    if (status == 0 && connectedToItself(handle)) {
        // Dropped at once, which frees the port, and dialled again as if
        // refused.
        ZKHP_LOG(ZKHP_LOG_WARN, "%s", "connected to itself, dropped");
        status = UV_ECONNREFUSED;
    }
    if (status < 0) {
        if (!target->warned && status != UV_ECANCELED) {
            ZKHP_LOG(ZKHP_LOG_WARN, "connect failed error : %s", uv_err_name(status));
            target->warned = true;
        }
        closeHandle(reinterpret_cast<uv_handle_t*>(handle));
        if (status == UV_ECONNREFUSED && race->running.load() && !uv_is_closing(
                reinterpret_cast<uv_handle_t*>(&target->retry)))
            uv_timer_start(&target->retry, retry_cb, kRetryMs, 0);
        return;
    }
    offer(race, handle, RaceConnection::Outgoing, "connected socket %d, count:%d");
}

void dial(Target* target)
{
    Race* race = target->race;
    auto* handle = new uv_tcp_t;
    uv_tcp_init(&race->loop, handle);
    auto* request = new uv_connect_t;
    request->data = target;
    const int rc = uv_tcp_connect(request, handle, reinterpret_cast<const sockaddr*>(&target->addr), connect_cb);
    if (rc < 0) {
        delete request;
        ZKHP_LOG(ZKHP_LOG_WARN, "connect failed error : %s", uv_err_name(rc));
        closeHandle(reinterpret_cast<uv_handle_t*>(handle));
    }
}

void on_new_connection(uv_stream_t* server, int status)
{
    auto* race = static_cast<Race*>(server->data);
    if (status < 0) {
        ZKHP_LOG(ZKHP_LOG_WARN, "%s", uv_strerror(status));
        return;
    }
    for (;;) {
        auto* client = new uv_tcp_t;
        uv_tcp_init(&race->loop, client);
        const int rc = uv_accept(server, reinterpret_cast<uv_stream_t*>(client));
        if (rc == 0) {
            offer(race, client, RaceConnection::Incoming, "on new connection %d, count:%d");
            return;
        }
        closeHandle(reinterpret_cast<uv_handle_t*>(client));
        if (rc != UV_EBUSY) {
            ZKHP_LOG(ZKHP_LOG_WARN, "accept error : %d", rc);
            return;
        }
        ZKHP_LOG(ZKHP_LOG_WARN, "accept error : %d (UV_EBUSY : resource busy or locked)", rc);
    }
}

// Runs on the loop thread when the race is decided: every handle is closed,
// so that the loop runs out.
void stop_cb(uv_async_t* async)
{
    auto* race = static_cast<Race*>(async->data);
    ZKHP_LOG(ZKHP_LOG_DEBUG, "uv_stop ... (active_reqs:%d, active_handles:%d)",
             static_cast<int>(race->loop.active_reqs.count), static_cast<int>(race->loop.active_handles));
    uv_walk(&race->loop, [](uv_handle_t* handle, void*) { closeHandle(handle); }, nullptr);
}

// Both sides must keep the same connection, also when dials succeed both
// ways, to several addresses, and beside a simultaneous open through the
// NATs. One side leads: the TLS client when the server flags differ (it
// speaks first), else the side whose candidate text sorts first. It picks,
// and speaks first on what it picked; the other side keeps the connection
// that the leader's bytes arrive on. The leader ranks its connections:
//   1. private connections (dialled to a listener) before the direct one to
//      the public address, which a NAT shows differently to each side;
//   2. among private ones, those it dialled itself;
//   3. then by the listening end (address, port).
struct Rank {
    int direct = 0;
    int byFollower = 0;
    uint32_t address = 0;
    int port = 0;
    auto operator<=>(const Rank&) const = default;
};

bool isLeader(Candidates& own, Candidates& peer)
{
    if (own.IsServerEnabled() != peer.IsServerEnabled())
        return !own.IsServerEnabled();
    return std::string(own.Array()) < std::string(peer.Array());
}

// A connection's rank on the leading side.
Rank rankOf(const RaceConnection& c)
{
    if (c.way == RaceConnection::Direct)
        return Rank{1, 0, 0, 0};
    return Rank{0, c.way == RaceConnection::Outgoing ? 0 : 1, c.listenAddress, c.listenPort};
}

// What a connection shows without reading: 1 bytes are waiting, 0 open and
// silent, -1 closed or reset by the peer.
int peek(int fd)
{
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

bool stillOpen(int fd)
{
    return peek(fd) >= 0;
}

// Whether the peer can be at this address: a unicast IPv4 address, and a
// loopback one only when it is one of our own (the peer then runs on this
// host); any other loopback address reaches only this host's services.
bool canBePeers(const Candidates& own, const std::string& ip)
{
    if (!IsUnicastIPv4(ip))
        return false;
    if (ip.rfind("127.", 0) != 0)
        return true;
    return std::any_of(own.local_ip.begin(), own.local_ip.end(), [&](const auto& c) { return c.first == ip; });
}

// The peer's private candidates worth dialling: addresses the peer can be
// at with a valid port, never one of our own listeners, at most ten.
std::vector<std::pair<std::string, int>> dialTargets(const Candidates& own, const Candidates& peer)
{
    std::vector<std::pair<std::string, int>> targets;
    for (const auto& candidate : peer.local_ip) {
        if (targets.size() >= kMaxPeerCandidates)
            break;
        if (!canBePeers(own, candidate.first) || !validPort(candidate.second))
            continue;
        if (std::find(own.local_ip.begin(), own.local_ip.end(), candidate) != own.local_ip.end())
            continue;
        if (std::find(targets.begin(), targets.end(), candidate) != targets.end())
            continue;
        targets.push_back(candidate);
    }
    return targets;
}

// Whether `from` dials `to`'s public address from its STUN port.
bool dialsDirect(const Candidates& from, const Candidates& to)
{
    return !to.public_ip.empty() && to.mapping_type == NAT_TYPE_EIM && canBePeers(from, to.public_ip) &&
           validPort(to.public_port) && !from.source_ip.empty();
}

// The best rank any connection of this race could have: the one to pick at
// once when it arrives, since nothing can come that the peer would prefer.
std::optional<Rank> bestPossible(const Candidates& leader, const Candidates& follower)
{
    std::optional<Rank> best;
    auto consider = [&best](const Rank& r) {
        if (!best || r < *best)
            best = r;
    };
    auto ends = [&consider](const Candidates& dialler, const Candidates& listener, int byFollower) {
        for (const auto& [ip, port] : dialTargets(dialler, listener)) {
            in_addr address{};
            if (inet_pton(AF_INET, ip.c_str(), &address) == 1)
                consider(Rank{0, byFollower, ntohl(address.s_addr), port});
        }
    };
    ends(leader, follower, 0);
    ends(follower, leader, 1);
    if (dialsDirect(leader, follower) || dialsDirect(follower, leader))
        consider(Rank{1, 0, 0, 0});
    return best;
}

std::vector<std::shared_ptr<RaceConnection>> arrivedSoFar(UVHandleQue& queue)
{
    return queue.with_queue([](auto& q) { return std::vector<std::shared_ptr<RaceConnection>>(q.begin(), q.end()); });
}

// The leading side picks the best-ranked connection still open: at once when
// it is the best the race could bring, else once kLeaderSettleMs have passed
// since its first connection. Null when nothing open came in the race's time.
std::shared_ptr<RaceConnection> pickAsLeader(UVHandleQue& queue, const std::optional<Rank>& best,
                                             Clock::time_point deadline)
{
    std::optional<Clock::time_point> first;
    for (;;) {
        const auto now = Clock::now();
        const auto arrived = arrivedSoFar(queue);
        std::shared_ptr<RaceConnection> top;
        for (const auto& c : arrived) {
            if (!first || c->at < *first)
                first = c->at;
            if (stillOpen(c->fd) && (!top || rankOf(*c) < rankOf(*top)))
                top = c;
        }
        if (top && best && rankOf(*top) == *best)
            return top;
        const auto decideAt = first ? *first + milliseconds(kLeaderSettleMs) : deadline;
        if (top && now >= decideAt)
            return top;
        if (now >= std::max(deadline, decideAt))
            return nullptr;
        auto wake = now < decideAt ? decideAt
                                   : std::min(now + milliseconds(kRecheckMs), std::max(deadline, decideAt));
        if (!first)
            wake = deadline;
        const size_t seen = arrived.size();
        queue.wait_until(std::max(wake, now + milliseconds(1)), [seen](auto& q) { return q.size() != seen; });
    }
}

// The other side keeps the connection on which the leading side's first
// bytes arrive: the leader speaks first on the one it picked (the TLS
// client's hello), so the two end on the same connection however late
// either of them sees the others. Null when nothing came in the race's time,
// when nothing is open any more once that time is over, or when the leader
// has not spoken kFollowMs after the first connection.
std::shared_ptr<RaceConnection> followLeader(UVHandleQue& queue, Clock::time_point deadline)
{
    std::optional<Clock::time_point> first;
    for (;;) {
        const auto now = Clock::now();
        const auto arrived = arrivedSoFar(queue);
        std::vector<pollfd> silent;
        for (const auto& c : arrived) {
            if (!first || c->at < *first)
                first = c->at;
            const int shows = peek(c->fd);
            if (shows > 0)
                return c;
            if (shows == 0)
                silent.push_back(pollfd{c->fd, POLLIN, 0});
        }
        if (!first && now >= deadline)
            return nullptr;
        if (first && (now >= *first + milliseconds(kFollowMs) || (silent.empty() && now >= deadline))) {
            if (!silent.empty())
                ZKHP_LOG(ZKHP_LOG_WARN, "the peer spoke on none of %d connections", static_cast<int>(silent.size()));
            return nullptr;
        }
        // Wakes when one of them shows bytes or its end, else to look for
        // connections that came meanwhile.
        if (silent.empty()) {
            const size_t seen = arrived.size();
            const auto wake = first ? now + milliseconds(kRecheckMs) : deadline;
            queue.wait_until(std::max(wake, now + milliseconds(1)), [seen](auto& q) { return q.size() != seen; });
        } else if (poll(silent.data(), silent.size(), kRecheckMs) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}
}  // namespace

bool UVHandleQue::offer(std::shared_ptr<RaceConnection> connection)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const bool incoming = connection->way == RaceConnection::Incoming;
    if (closed_ || (incoming && incoming_ >= kMaxIncoming))
        return false;
    incoming_ += incoming ? 1 : 0;
    queue_.push_back(std::move(connection));
    cond_.notify_all();
    return true;
}

void UVHandleQue::reopen()
{
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.clear();
    closed_ = false;
    incoming_ = 0;
}

std::deque<std::shared_ptr<RaceConnection>> UVHandleQue::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    std::deque<std::shared_ptr<RaceConnection>> held;
    held.swap(queue_);
    cond_.notify_all();
    return held;
}

void UVHandleQue::clear()
{
    for (auto& connection : close())
        if (connection->way == RaceConnection::Direct)
            TcpSocket::CloseSocket(connection->fd);
}

bool CheckIfSameDevice(const std::vector<std::pair<std::string, int>>& first,
                       const std::vector<std::pair<std::string, int>>& second)
{
    return std::all_of(first.begin(), first.end(), [&](const auto& entry) {
        return std::find(second.begin(), second.end(), entry) != second.end();
    });
}

int AsyncConnector::HolePunch(std::unique_ptr<Candidates> own, std::unique_ptr<Candidates> peer)
{
    if (!own || !peer)
        return -1;
    const auto start = Clock::now();
    queue_.reopen();
    Race race;
    race.queue = &queue_;
    if (uv_loop_init(&race.loop) != 0) {
        ZKHP_LOG(ZKHP_LOG_ERROR, "uv_loop_init failed");
        return -1;
    }
    uv_async_init(&race.loop, &race.stopper, stop_cb);
    race.stopper.data = &race;

    ZKHP_LOG(ZKHP_LOG_DEBUG, "start trying to connect...");
    // Listeners on the own private addresses only, all on the one port.
    std::set<std::string> listened;
    for (const auto& [ip, port] : own->local_ip) {
        sockaddr_in addr{};
        if (!validPort(port) || listened.count(ip) || uv_ip4_addr(ip.c_str(), port, &addr) != 0)
            continue;
        auto* listener = new uv_tcp_t;
        uv_tcp_init(&race.loop, listener);
        listener->data = &race;
        int rc = uv_tcp_bind(listener, reinterpret_cast<const sockaddr*>(&addr), 0);
        if (rc == 0)
            rc = uv_listen(reinterpret_cast<uv_stream_t*>(listener), 128, on_new_connection);
        if (rc != 0) {
            ZKHP_LOG(ZKHP_LOG_WARN, "listen on %s:%d failed : %s", ip.c_str(), port, uv_err_name(rc));
            closeHandle(reinterpret_cast<uv_handle_t*>(listener));
            continue;
        }
        listened.insert(ip);
        ++race.listeners;
        ZKHP_LOG(ZKHP_LOG_DEBUG, "Listening port : %d", port);
    }
    std::string list;
    for (const auto& [ip, port] : dialTargets(*own, *peer)) {
        auto target = std::make_unique<Target>();
        target->race = &race;
        uv_ip4_addr(ip.c_str(), port, &target->addr);
        uv_timer_init(&race.loop, &target->retry);
        target->retry.data = target.get();
        dial(target.get());
        list += "\n\t" + ip + ":" + std::to_string(port) + ",";
        race.targets.push_back(std::move(target));
    }
    ZKHP_LOG(ZKHP_LOG_DEBUG, "\np2p try connect to \n{%s\n}", list.c_str());

    const bool leader = isLeader(*own, *peer);
    const std::optional<Rank> best = leader ? bestPossible(*own, *peer) : std::nullopt;

    std::thread loopTask([&race] {
        try {
            uv_run(&race.loop, UV_RUN_DEFAULT);
        } catch (const std::exception& e) {
            ZKHP_LOG(ZKHP_LOG_ERROR, "%s", e.what());
        }
        ZKHP_LOG(ZKHP_LOG_DEBUG, "end uv_run");
    });
    std::thread directTask([&race, &own, &peer] {
        if (!dialsDirect(*own, *peer))
            return;
        ZKHP_LOG(ZKHP_LOG_DEBUG, "TryConnect to : %s:%d", peer->public_ip.c_str(), peer->public_port);
        TcpSocket socket;
        if (socket.ConnectTimout(peer->public_ip, peer->public_port, own->source_ip, own->source_port,
                                 kDirectTimeoutMs, -1) < 0)
            return;
        auto connection = std::make_shared<RaceConnection>();
        connection->way = RaceConnection::Direct;
        connection->fd = socket.Release();
        connection->at = Clock::now();
        const int fd = connection->fd;
        if (race.queue->offer(connection)) {
            const int count = static_cast<int>(race.queue->with_queue([](auto& q) { return q.size(); }));
            ZKHP_LOG(ZKHP_LOG_DEBUG, "connected socket %d, count:%d", fd, count);
        } else {
            close(fd);
        }
    });

    // The waiter.
    ZKHP_LOG(ZKHP_LOG_DEBUG, "waitting connection...");
    int result = -1;
    try {
        const auto deadline = start + milliseconds(kRaceMs);
        std::shared_ptr<RaceConnection> winner =
            leader ? pickAsLeader(queue_, best, deadline) : followLeader(queue_, deadline);
        if (winner) {
            // The loop closes its handle; a duplicate keeps the connection.
            result = winner->way == RaceConnection::Direct ? winner->fd : fcntl(winner->fd, F_DUPFD_CLOEXEC, 0);
            if (winner->way == RaceConnection::Direct)
                winner->fd = -1;
            ZKHP_LOG(ZKHP_LOG_DEBUG, "connectd front socket : %d", result);
        } else {
            ZKHP_LOG(ZKHP_LOG_DEBUG, "wait_for_enque : %s, connected socket size : %d", "timeout", 0);
        }
    } catch (const std::exception& e) {
        ZKHP_LOG(ZKHP_LOG_ERROR, "%s", e.what());
        result = -1;
    }
    race.running.store(false);
    queue_.clear();
    uv_async_send(&race.stopper);
    loopTask.join();
    directTask.join();
    // A direct connection that made it in after the decision was refused and
    // closed by its task; the queue is empty and closed here.
    queue_.clear();
    if (uv_loop_close(&race.loop) != 0)
        ZKHP_LOG(ZKHP_LOG_ERROR, "race loop still busy at close");
    return result;
}

}  // namespace libzkhp
