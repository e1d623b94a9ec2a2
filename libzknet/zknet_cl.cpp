#include "zknet_cl.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mbedtls/error.h>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include "client_link.h"
#include "conn_ack_packer.h"
#include "connect_packer.h"
#include "connection.h"
#include "connection_config.h"
#include "connection_manager.h"
#include "error_controller.h"
#include "event_handler.h"
#include "json_text.h"
#include "log.h"
#include "phase_space_sync_req_packer.h"
#include "p2p_network.h"
#include "p2p_server_key.h"
#include "relay_network.h"
#include "binary_packer.h"
#include "fixed_packer.h"

#ifdef ZKNET_WITH_ZKHP
#include "libzkhp.h"
#endif

namespace {

const char kVersion[] = "2.3.0.15";

// The largest bucket whose packets still take a remaining length of two
// bytes, which the fragmenting writer reserves room for, and a floor that
// leaves room for a header, fields and some payload.
constexpr int kMaxBucketSize = 16391;
constexpr int kMinBucketSize = 64;
// How long a Disjoin works at breaking a join in progress.
constexpr int kBreakJoinMs = 3000;

const char* Flag(bool on) { return on ? "true" : "false"; }

// The client whose async-join thread this is, if any: such a thread never
// waits for another async-join thread's callback (that one may be waiting
// for it), it leaves them to be joined later.
thread_local const ZKNetCL* t_async_join_of = nullptr;

// The client's P2P mutex, held with the thread marked as its holder (see
// HeldLock): what the direct path thread runs under it.
class P2PLock {
public:
    P2PLock(std::mutex& mutex, unsigned long client) : lock_(mutex), mark_(HeldLock::kP2PMutex, client) {}
    void unlock()
    {
        mark_.Release();
        lock_.unlock();
    }

private:
    std::unique_lock<std::mutex> lock_;
    HeldLock mark_;
};

}  // namespace

// ---- construction ------------------------------------------------------------

// An async-join thread and whether it is past everything it does for the
// client (its callback included): joining it then waits for nothing.
struct ZKNetCL::AsyncJoinThread {
    std::thread thread;
    bool finished = false;  // guarded by the client's async_join_mutex_
};

ZKNetCL::ZKNetCL() { Construct(); }

ZKNetCL::ZKNetCL(int bucket_size, int max_packet_size)
{
    Construct();
    config_->bucket_size = static_cast<uint32_t>(bucket_size);
    config_->max_packet_size = static_cast<uint32_t>(max_packet_size);
}

void ZKNetCL::Construct()
{
    id_ = reinterpret_cast<unsigned long>(this);
    config_ = std::make_shared<ConnectionConfig>();
    link_ = std::make_shared<ClientLink>(this);
    event_handler_ = std::make_shared<EventHandler>(id_);
    event_handler_->SetClientLink(link_);
    connection_manager_ = std::make_shared<ConnectionManager>(config_, event_handler_, id_);
    async_join_step_ = std::make_shared<std::atomic<int>>(ASYNC_JOIN_IDLE);
    link_->join_state.store(ClientLink::kIdle);
    // A write to a closed socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    ErrCtrl::GetInstance();
    ZKLOG_I(id_, "ZKNetCL version %s", kVersion);
}

ZKNetCL::~ZKNetCL()
{
    // From here on no join starts, whoever asks (a callback's retry): every
    // thread the client has is waited for below, and none can be added.
    {
        std::lock_guard<std::mutex> lock(async_join_mutex_);
        deleting_ = true;
    }
    ZKLOG_I(id_, "Start Destroy.");
    Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
    // Every async-join thread, also one that its predecessor's callback
    // started and one whose callback is still running (it may have waited
    // for its own join).
    {
        std::unique_lock<std::mutex> lock(async_join_mutex_);
        while (!async_join_threads_.empty())
            if (!ReapJoinThreads(lock))
                async_join_ended_.wait(lock);  // never on a host thread, which joins them all
        async_join_step_->store(ASYNC_JOIN_IDLE);
    }
    // A join a callback began before the deletion, and which the Disjoin
    // above met before it was joined, is left now.
    if (link_->join_state.load() != ClientLink::kIdle)
        Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
    ZKLOG_I(id_, "All connection stoping..");
    // A Disjoin another thread began (a callback's) finishes its stops
    // first: the Disjoins above answered 0 on seeing it leave, and JoinAll
    // tells the paths' threads to end, so a stop it had not reached yet
    // would find nothing to stop, and the relay path's queue and DISCONNECT
    // would be dropped. It holds the join mutex through its stops.
    {
        std::lock_guard<std::mutex> leaving(join_mutex_);
    }
    connection_manager_->JoinAll();
    connection_manager_->Clear();
    // A path that a thread of the client took out of the table (a lookup
    // from a callback that met it dead) is out of JoinAll's reach: wait
    // until its stop and join are done and that thread, if its own, has
    // been let go to the client.
    connection_manager_->WaitForPathsTakenOut();
    // Path threads let go on themselves (a path dropped by a join made from
    // its own callback) end before the client does.
    link_->JoinLeftThreads();
    ZKLOG_I(id_, "All connection stopped");
    link_->join_state.store(ClientLink::kIdle);
    ZKLOG_I(id_, "Completed, Destroy.");
    event_handler_->Reset();
    // The P2P event thread, stopped below, and a path it still holds find
    // the client gone from now on.
    link_->Detach();
    link_->SetVoiceCodec(nullptr);
    {
        // With the start lock held no StartP2PEventHandler can begin a
        // thread after this one is ended (a start that comes later finds the
        // client being deleted).
        std::lock_guard<std::mutex> start(p2p_start_mutex_);
        StopP2PEventHandler();
    }
    {
        std::lock_guard<std::mutex> lock(p2p_mutex_);
#ifdef ZKNET_WITH_ZKHP
        if (zkhp_ != nullptr)
            DeleteZkhp(zkhp_);
#endif
        zkhp_ = nullptr;
    }
    // A socket handed over that no join took is the library's to close.
    int unused = config_->socket.exchange(-1);
    if (unused >= 0)
        close(unused);
    // The path table goes while every member is there: its end logs, and a
    // log function may read the client's getters then.
    connection_manager_.reset();
    ZKLOG_D(id_, "~ZKNetCL");
}

// ---- join and disjoin ----------------------------------------------------------

// A call made from a callback raised while this thread holds the client's
// join mutex (the join's exception and its connected state; the stopped
// states of a disjoin) or its P2P mutex (the direct path's connected state)
// that would wait for that mutex or stop a path waiting for it: refused.
bool ZKNetCL::CalledBackUnder(bool join_mutex, const char* call)
{
    const bool join = join_mutex && HeldLock::Holds(HeldLock::kJoinMutex, id_);
    if (!join && !HeldLock::Holds(HeldLock::kP2PMutex, id_))
        return false;
    ZKLOG_W(id_, "%s refused: called back while the %s mutex is held", call, join ? "join" : "P2P");
    return true;
}


// True, with a line, once DeleteZKNetCL has begun; otherwise false, and with
// then_joining the join state becomes joining under the same lock.
bool ZKNetCL::Deleting(const char* call, bool then_joining)
{
    {
        std::lock_guard<std::mutex> lock(async_join_mutex_);
        if (!deleting_) {
            if (then_joining)
                link_->join_state.store(ClientLink::kJoining);
            return false;
        }
    }
    ZKLOG_W(id_, "%s refused: the client is being deleted", call);
    return true;
}

void ZKNetCL::CopyJoinParameters(const char* host, const char* port, const char* phase_space_id,
                                 char phase_space_type, const char* identifier_id, const char* behavior_type)
{
    config_->host = host != nullptr ? host : "";
    config_->port = port != nullptr ? port : "";
    config_->phase_space_id = phase_space_id != nullptr ? phase_space_id : "";
    config_->phase_space_type = phase_space_type;
    config_->identifier_id = identifier_id != nullptr ? identifier_id : "";
    config_->behavior_type = behavior_type != nullptr ? behavior_type : "";
}

void ZKNetCL::PublishRelay(std::shared_ptr<RelayNetwork> relay)
{
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_network_ = std::move(relay);
}

std::shared_ptr<RelayNetwork> ZKNetCL::LoadRelay()
{
    std::lock_guard<std::mutex> lock(relay_mutex_);
    return relay_network_;
}

int ZKNetCL::Join(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
                  const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms)
{
    return JoinFor(host, port, phase_space_id, phase_space_type, identifier_id, behavior_type, p2p, timeout_ms,
                   nullptr);
}

// step: the asynchronous join's step when this join runs on its thread (a
// Disjoin may cancel it), null for a Join of the host's.
int ZKNetCL::JoinFor(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
                     const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms,
                     const std::atomic<int>* step)
{
    if (CalledBackUnder(true, "Join") || Deleting("Join"))
        return ZKNETCL_ERROR_BUSY;
    if (p2p && (config_->video_record || config_->audio_record)) {
        ZKLOG_I(id_, "recording mode on, disable P2P mode");
        p2p = false;
    }
    if (p2p) {
        std::lock_guard<std::mutex> lock(p2p_mutex_);
#ifdef ZKNET_WITH_ZKHP
        if (zkhp_ == nullptr)
            zkhp_ = CreateZkhp();
#endif
        // Candidates of an earlier session name a peer that is gone (a Join
        // refused because one runs leaves them).
        if (link_->join_state.load() == ClientLink::kIdle) {
            p2p_remote_info_.reset();
            p2p_remote_sender_ = 0;
            p2p_peer_tag_ = 0;
        }
    }
    ZKLOG_I(id_, "Start Join");
    // Strings are copied under the join mutex below: a join in progress
    // reads them. A path's callback does not wait for the mutex: the join or
    // disjoin that holds it may be waiting for the path's threads to end.
    std::unique_lock<std::mutex> lock(join_mutex_, std::defer_lock);
    if (Connection::ClientOfThisThread() != id_) {
        lock.lock();
    } else if (!lock.try_lock()) {
        ZKLOG_W(id_, "Join from a path's callback refused: a join or disjoin is at work");
        return ZKNETCL_ERROR;
    }
    HeldLock held(HeldLock::kJoinMutex, id_);
    switch (link_->join_state.load()) {
    case ClientLink::kJoining:
        return ZKNETCL_ERROR;
    case ClientLink::kJoined:
        ZKLOG_W(id_, "Already connected.");
        return ZKNETCL_ERROR_ALREADY_CONNECTED;
    case ClientLink::kDisjoining:
        // A disjoin is stopping the paths and sets the state itself.
        return ZKNETCL_ERROR;
    default:
        break;
    }
    // Checked with the state set, under the lock the destructor sets its
    // flag under: a join either is joining when the destructor's Disjoin
    // looks (and is broken there) or never begins.
    if (Deleting("Join", true))
        return ZKNETCL_ERROR_BUSY;
    // Only a join that goes on sets the flag: a refused one would switch the
    // direct path of the session that runs on or off.
    config_->p2p = p2p;
    CopyJoinParameters(host, port, phase_space_id, phase_space_type, identifier_id, behavior_type);
    PrintConfig();

    int result;
    try {
        result = JoinSteps(host, port, timeout_ms, step);
    } catch (const std::exception& e) {
        ZKLOG_E(id_, "Join error exception [%s]", e.what());
        result = ZKNETCL_ERROR_JOIN_FAIL;
    }
    if (result == 0) {
        // Joined before the mutex is released, so that a Disjoin that finds
        // the mutex free never meets a join state about to change under it.
        link_->join_state.store(ClientLink::kJoined);
        held.Release();
        lock.unlock();
        ZKLOG_I(id_, "Completed, Join.");
        return 0;
    }
    held.Release();
    lock.unlock();
    // When no path took the transport, dropping it closes its socket (also
    // one the host handed over).
    PublishRelay(nullptr);
    link_->join_state.store(ClientLink::kIdle);
    return result;
}

// Steps of a join under the join mutex: 0 when the relay path is up, else
// the join's failure result (the transport stays published for the caller
// to drop).
int ZKNetCL::JoinSteps(const char* host, const char* port, int timeout_ms, const std::atomic<int>* step)
{
    ErrCtrl* errors = ErrCtrl::GetInstance();
    errors->SetError(ZKNET_NO_ERROR);
    // Path threads let go on themselves by earlier joins, now done.
    link_->ReapLeftThreads();
    const int kExchangeTimeoutMs = static_cast<int>(config_->exchange_timeout_ms.load());
    const uint8_t version = static_cast<uint8_t>(config_->protocol_version.load());

    auto relay = std::make_shared<RelayNetwork>(id_);
    PublishRelay(relay);
    // The socket the host handed over belongs to this join's transport now.
    int handed_over = config_->socket.exchange(-1);
    if (handed_over != -1)
        relay->SetSocket(handed_over);

    int r = relay->Connect(host, port, timeout_ms);
    if (r != 0) {
        ZKLOG_E(id_, "Failed, try to connect %s:%s [%d]", host != nullptr ? host : "", port != nullptr ? port : "", r);
        event_handler_->CallbackException(ZKNet::COMMAND::JOIN, ZKNet::STEP::CONNECT, r, nullptr, 0);
        return ZKNETCL_ERROR;
    }
    const int fd = relay->GetSocket();
    ZKLOG_I(id_, "Using SocketFD : [%d]", fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const uint16_t send_size = config_->send_socketbuffer_size;
    const uint16_t recv_size = config_->recv_socketbuffer_size;
    if (send_size != 0) {
        int value = send_size;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
    }
    if (recv_size != 0) {
        int value = recv_size;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
    }

    ZKPSnet::ConnectPacker connect(version);
    connect.set_protocol_name(PROTOCOL_NAME);
    connect.set_protocol_version(version);
    connect.set_send_socketbuffer_size(send_size);
    connect.set_recv_socketbuffer_size(recv_size);
    connect.set_keepalive_time(0);
    connect.set_phase_space_type(config_->phase_space_type);
    connect.set_phase_space_id(config_->phase_space_id);
    connect.set_identifier_id(config_->identifier_id);
    connect.set_behavior_type(config_->behavior_type);
    ByteBuf out(256, Network::kMaxMessageSize);
    connect.Packing(out);
    // A write that does not take the whole message failed, whatever it took.
    int written = relay->Write(reinterpret_cast<const unsigned char*>(out.Array()),
                               static_cast<unsigned>(out.Length()), kExchangeTimeoutMs);
    if (written != out.Length()) {
        errors->SetError(ZKNET_ERR_SOCKET_WRITE);
        ZKLOG_E(id_, "Failed, write Connect message.");
        event_handler_->CallbackException(ZKNet::COMMAND::JOIN, ZKNet::STEP::CONNECT, written < 1 ? written : -1,
                                          nullptr, 0);
        return ZKNETCL_ERROR;
    }

    ByteBuf in(static_cast<int>(config_->bucket_size.load()), Network::kMaxMessageSize);
    FixedPacker fixed(version);
    r = relay->ReadData(in, fixed, kExchangeTimeoutMs);
    // Whatever comes first must be the acknowledgement.
    if (r > 0 && fixed.message_type() != kConnAck) {
        ZKLOG_E(id_, "message type %d where the connect-ack was due", fixed.message_type());
        r = ZKNETCL_ERROR;
    }
    if (r < 1) {
        errors->SetError(ZKNET_ERR_SOCKET_READ);
        ZKLOG_E(id_, "Failed, read Connect-ack.");
        // The relay's end before the acknowledgement (a read of 0) is a
        // failed read like any other.
        event_handler_->CallbackException(ZKNet::COMMAND::JOIN, ZKNet::STEP::CONNACK, r < 0 ? r : -1, in.Array(),
                                          in.Length());
        return ZKNETCL_ERROR;
    }
    ZKPSnet::ConnAckPacker ack(version);
    in.ReaderIndex(0);
    ack.Unpack(in);
    if (ack.login_result() != 1) {
        errors->SetError(ZKNET_ERR_AUTH_DENIED);
        ZKLOG_E(id_, "Connect-ack result error: %d.", ack.login_result());
        return ZKNETCL_ERROR_JOIN_FAIL;
    }

    ZKPSnet::PhaseSpaceSyncReqPacker sync(version);
    out.Clear();
    sync.Packing(out);
    written = relay->Write(reinterpret_cast<const unsigned char*>(out.Array()), static_cast<unsigned>(out.Length()),
                           kExchangeTimeoutMs);
    if (written != out.Length()) {
        errors->SetError(ZKNET_ERR_SOCKET_WRITE);
        ZKLOG_E(id_, "Failed, write sync-request.");
        return written < 0 ? written : ZKNETCL_ERROR;
    }
    config_->instant_tag = fixed.tag_number();

    // The path owns the transport from here on.
    PublishRelay(nullptr);
    auto path = std::make_shared<Connection>(config_, event_handler_, relay, id_, link_);
    relay.reset();
    // Only the asynchronous join is cancelled so: a step left cancelled by
    // an earlier one must not fail a later Join of the host's.
    if (step != nullptr && step->load() == ASYNC_JOIN_CANCELLED) {
        ZKLOG_I(id_, "Canceled AsyncJoin");
        return ZKNETCL_ERROR_JOIN_FAIL;
    }
    path->Start();
    connection_manager_->JoinAll();
    connection_manager_->Clear();
    if (!connection_manager_->AddConnection(path)) {
        path->Stop(ZKNet::DISJOIN::IMMEDIATE, 0, true);
        path->JoinWorkThread();
        return ZKNETCL_ERROR;
    }
    return 0;
}

// One asynchronous join at a time: a call while one runs (from its start
// until its result is settled) answers -2 at once and changes nothing, so
// the running join's result reaches its own callback, once. Once
// DeleteZKNetCL has begun every call answers -3.
int ZKNetCL::AsyncJoin(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
                       const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms,
                       AsyncJoinCallback done, void* user)
{
    std::unique_lock<std::mutex> lock(async_join_mutex_);
    // Earlier threads whose joins are over (they may still be calling back)
    // are joined first, outside the lock: their callbacks may call in.
    if (!deleting_ && !async_join_running_ && link_->join_state.load() == ClientLink::kIdle)
        ReapJoinThreads(lock);
    if (deleting_) {
        lock.unlock();
        ZKLOG_W(id_, "AsyncJoin refused: the client is being deleted");
        return ZKNETCL_ERROR_BUSY;
    }
    if (async_join_running_ || link_->join_state.load() != ClientLink::kIdle) {
        lock.unlock();
        ZKLOG_E(id_, "Already joining.");
        return ZKNETCL_ERROR_ALREADY_RUN;
    }
    async_join_running_ = true;
    async_join_step_->store(ASYNC_JOIN_RUNNING);
    async_join_done_.store(false);
    // The thread joins with its own copies of the texts; Join applies the
    // recording rule and stores the P2P flag once it goes on.
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    std::string h = text(host), p = text(port), ps = text(phase_space_id), id = text(identifier_id),
                bt = text(behavior_type);
    std::shared_ptr<std::atomic<int>> step = async_join_step_;
    auto record = std::make_shared<AsyncJoinThread>();
    // The thread takes the lock before it touches its record, so it waits
    // until the record holds it.
    record->thread = std::thread([this, record, step, h, p, ps, phase_space_type, id, bt, p2p, timeout_ms, done,
                                  user] {
        t_async_join_of = this;
        ZKLOG_I(id_, "AsyncJoin Start");
        const int result = JoinFor(h.c_str(), p.c_str(), ps.c_str(), phase_space_type, id.c_str(), bt.c_str(), p2p,
                                   timeout_ms, step.get());
        bool cancelled;
        {
            // Settled under the lock, before the callback: a new AsyncJoin
            // from the callback, or from any thread once it runs, finds this
            // one over, and its running step is never overwritten by this
            // thread's.
            std::lock_guard<std::mutex> settle(async_join_mutex_);
            async_join_done_.store(true);
            int running = ASYNC_JOIN_RUNNING;
            cancelled = !step->compare_exchange_strong(running, result == 0 ? ASYNC_JOIN_JOINED : ASYNC_JOIN_IDLE);
            async_join_running_ = false;
            async_join_ended_.notify_all();
        }
        if (!cancelled && done != nullptr)
            done(result, user);
        // Past everything it does for the client: whoever joins it now waits
        // for nothing (and whoever deletes the client joins it).
        std::lock_guard<std::mutex> finish(async_join_mutex_);
        record->finished = true;
        async_join_ended_.notify_all();
    });
    async_join_thread_id_ = record->thread.get_id();
    async_join_threads_.push_back(std::move(record));
    return 0;
}

// Whether this thread may wait for a join of this client: not on a path's
// read or write thread, nor while it holds the join or the P2P mutex. A
// join waits for those mutexes, and once connected for the paths' threads
// to end before it adds its own path.
bool ZKNetCL::MayWaitForJoins() const
{
    return Connection::ClientOfThisThread() != id_ && !HeldLock::Holds(HeldLock::kJoinMutex, id_) &&
           !HeldLock::Holds(HeldLock::kP2PMutex, id_);
}

// Joins the async-join threads it may wait for, outside the lock (held on
// entry and on return): all of them on a host thread that may wait for
// joins (above); on an async-join thread (another one's callback may be
// waiting for it) and where it may not wait, only those past their
// callbacks; never the calling thread itself. The rest stay for a later
// call or the destructor. False when none was joined.
bool ZKNetCL::ReapJoinThreads(std::unique_lock<std::mutex>& lock)
{
    const bool on_join_thread = t_async_join_of == this || !MayWaitForJoins();
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::shared_ptr<AsyncJoinThread>> ending;
    auto keep = std::remove_if(async_join_threads_.begin(), async_join_threads_.end(), [&](const auto& t) {
        const bool reap = t->thread.get_id() != self && (!on_join_thread || t->finished);
        if (reap)
            ending.push_back(t);
        return reap;
    });
    async_join_threads_.erase(keep, async_join_threads_.end());
    if (ending.empty())
        return false;
    lock.unlock();
    for (const auto& t : ending)
        t->thread.join();
    lock.lock();
    return true;
}

int ZKNetCL::AwaitAsyncJoin()
{
    ZKLOG_D(id_, "AwaitAsyncJoin..");
    std::unique_lock<std::mutex> lock(async_join_mutex_);
    // A call from the join's own thread (one of its callbacks) cannot wait
    // for the join; nor can a path's callback or one under the join or the
    // P2P mutex (see MayWaitForJoins).
    if (async_join_thread_id_ != std::this_thread::get_id() && MayWaitForJoins())
        async_join_ended_.wait(lock, [this] { return !async_join_running_; });
    const bool ran = !async_join_threads_.empty();
    ReapJoinThreads(lock);
    // Step := idle, unless a join has started since (its running step stays).
    if (!async_join_running_)
        async_join_step_->store(ASYNC_JOIN_IDLE);
    lock.unlock();
    if (ran) {
        ZKLOG_D(id_, "AwaitAsyncJoin.. joined");
        return link_->join_state.load() == ClientLink::kJoined ? 0 : ZKNETCL_ERROR;
    }
    ZKLOG_D(id_, "AwaitAsyncJoin.. pass");
    return ZKNETCL_ERROR;
}

int ZKNetCL::Disjoin(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet)
{
    ZKLOG_I(id_, "Start, Disjoin.");
    using Clock = std::chrono::steady_clock;
    if (link_->join_state.load() != ClientLink::kDisjoining && CalledBackUnder(true, "Disjoin"))
        return ZKNETCL_ERROR_BUSY;
    int running = ASYNC_JOIN_RUNNING;
    if (async_join_step_->compare_exchange_strong(running, ASYNC_JOIN_CANCELLED)) {
        // Until the asynchronous join is at work (or has already ended).
        const auto deadline = Clock::now() + std::chrono::milliseconds(kBreakJoinMs);
        while (link_->join_state.load() == ClientLink::kIdle && !async_join_done_.load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    switch (link_->join_state.load()) {
    case ClientLink::kDisjoining:
        ZKLOG_I(id_, "Already disconnecting.");
        return 0;
    case ClientLink::kIdle:
        ZKLOG_I(id_, "Already disconnected.");
        return ZKNETCL_ERROR_NOT_CONNECTED;
    default:
        break;
    }
    try {
        std::unique_lock<std::mutex> lock(join_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // A join is at work: break its connect, handshake or exchange by
            // ending its transport from here, then wait for it to give up.
            const auto deadline = Clock::now() + std::chrono::milliseconds(kBreakJoinMs);
            while (Clock::now() < deadline && link_->join_state.load() == ClientLink::kJoining) {
                std::shared_ptr<RelayNetwork> relay = LoadRelay();
                if (relay && relay->Disconnect() == 0)
                    break;
                if (lock.try_lock())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The broken join gives up at once; wait for it (1 ms steps).
            // The mutex may be another Disjoin's, which took it after this
            // one looked at the state: that one is leaving, and may be
            // waiting for this thread (a path's, in a callback).
            const auto give_up = Clock::now() + std::chrono::milliseconds(kBreakJoinMs);
            while (!lock.owns_lock() && Clock::now() < give_up && !lock.try_lock()) {
                if (link_->join_state.load() == ClientLink::kDisjoining) {
                    ZKLOG_I(id_, "Already disconnecting.");
                    return 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (lock.owns_lock()) {
            HeldLock held(HeldLock::kJoinMutex, id_);
            if (link_->join_state.load() == ClientLink::kIdle) {
                // The broken join has already given up.
                ZKLOG_I(id_, "End Disjoin, there are no connections");
                return 0;
            }
            link_->join_state.store(ClientLink::kDisjoining);
            connection_manager_->StopAll(type, timeout_ms, no_disconnect_packet);
            link_->join_state.store(ClientLink::kIdle);
        } else {
            if (connection_manager_->Count() > 0) {
                ZKLOG_W(id_, "End Disjoin, not all connections are disconnected");
                return ZKNETCL_ERROR;
            }
            ZKLOG_I(id_, "End Disjoin, there are no connections");
            link_->join_state.store(ClientLink::kIdle);
            return 0;
        }
        ZKLOG_I(id_, "End, Disjoin. last err : %d", static_cast<int>(ErrCtrl::GetInstance()->GetLastError()));
    } catch (const std::exception& e) {
        ZKLOG_W(id_, "Unkown Disjoin error: %s, last err: %d", e.what(),
                static_cast<int>(ErrCtrl::GetInstance()->GetLastError()));
        return ZKNETCL_ERROR;
    }
    return 0;
}

void ZKNetCL::PrintConfig()
{
    const ConnectionConfig& c = *config_;
    ZKLOG_I(id_,
            "{\n\tserver : %s:%s\n\tphase_space_id : %s\n\tidentifier_id : %s\n\tis_aec : %s\n\tis_enable_audio_codec : "
            "%s\n\tis_audio_record : %s\n\tis_video_record : %s\n\tread_timeout_ms : %d\n\twrite_timeout_ms : "
            "%d\n\tp2p : %s\n}",
            c.host.c_str(), c.port.c_str(), c.phase_space_id.c_str(), c.identifier_id.c_str(), Flag(c.aec),
            Flag(c.enable_audio_codec), Flag(c.audio_record), Flag(c.video_record),
            static_cast<int>(c.read_timeout_ms), static_cast<int>(c.write_timeout_ms), c.p2p ? "on" : "off");
    std::vector<stun_addr_t> servers = GetStunServers();
    if (servers.empty()) {
        ZKLOG_I(id_, "STUN Server was not set");
        return;
    }
    std::string list;
    for (const stun_addr_t& s : servers)
        list += "STUN " + s.host + ":" + std::to_string(s.port) + "\n";
    ZKLOG_I(id_, "[STUN Server] \n%s", list.c_str());
}

// ---- configuration ---------------------------------------------------------------

const char* ZKNetCL::Version() { return kVersion; }

int ZKNetCL::GetVersion(char* buf, int size)
{
    constexpr int kLength = sizeof(kVersion) - 1;
    if (buf == nullptr || size < kLength)
        return -1;
    std::memcpy(buf, kVersion, kLength);
    return kLength;
}

void ZKNetCL::SetProtocolVersion(unsigned char version) { config_->protocol_version = version; }
unsigned char ZKNetCL::ProtocolVersion() { return static_cast<unsigned char>(config_->protocol_version); }

void ZKNetCL::SetTimeout(int write_timeout_ms, int read_timeout_ms)
{
    config_->write_timeout_ms = static_cast<uint32_t>(write_timeout_ms);
    config_->read_timeout_ms = static_cast<uint32_t>(read_timeout_ms);
}

void ZKNetCL::SetSocketbufferSize(int recv_size, int send_size)
{
    config_->recv_socketbuffer_size = static_cast<uint16_t>(recv_size);
    config_->send_socketbuffer_size = static_cast<uint16_t>(send_size);
}

void ZKNetCL::SetSocket(int fd)
{
    // The library owns every socket it is given: one given earlier that no
    // join took is closed now.
    int earlier = config_->socket.exchange(fd);
    if (earlier >= 0 && earlier != fd)
        close(earlier);
}

void ZKNetCL::SetKeepAliveInterval(int interval_ms)
{
    config_->keepalive_interval_ms = static_cast<uint32_t>(interval_ms > 0 ? interval_ms : 1);
}

void ZKNetCL::SetExchangeTimeout(int timeout_ms)
{
    config_->exchange_timeout_ms = static_cast<uint32_t>(timeout_ms > 0 ? timeout_ms : 1);
}

void ZKNetCL::SetFlushCeiling(int base_ms, int bytes_per_second)
{
    config_->flush_ceiling_base_ms = static_cast<uint32_t>(base_ms > 0 ? base_ms : 0);
    config_->flush_ceiling_rate = static_cast<uint32_t>(bytes_per_second > 0 ? bytes_per_second : 1);
}
void ZKNetCL::SetVideoRecord(bool on) { config_->video_record = on; }
void ZKNetCL::SetAudioRecord(bool on) { config_->audio_record = on; }
void ZKNetCL::SetAEC(bool on) { config_->aec = on; }

int ZKNetCL::SetEnableAudioCodec(bool on, int bits_per_sample, int sample_rate)
{
    config_->enable_audio_codec = on;
    if (!on)
        return 0;
    std::shared_ptr<Connection> path = FirstPath();
    if (!path) {
        ZKLOG_W(id_, "SetEnableAudioCodec failed, ZKNETCL_ERROR_NOT_CONNECTED");
        return ZKNETCL_ERROR_NOT_CONNECTED;
    }
    return path->SetEnableAudioCodec(on, bits_per_sample, sample_rate);
}

bool ZKNetCL::GetEnableAudioCodec() { return config_->enable_audio_codec; }

bool ZKNetCL::DecodeData(unsigned tag, char* data, int len, char* out, int* out_len)
{
    std::shared_ptr<Connection> path = FirstPath();
    if (!path) {
        ZKLOG_W(id_, "DecodeData failed, ZKNETCL_ERROR_NOT_CONNECTED");
        return false;
    }
    return path->DecodeData(tag, data, len, out, out_len);
}

// Without a cursor, or with one at no record (null), there is nothing to
// read: 0 and null, the cursor left as it is.
int64_t ZKNetCL::GetTimeStamp(char** cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
        return 0;
    int64_t value;
    std::memcpy(&value, *cursor, sizeof(value));
    *cursor += sizeof(value);
    return value;
}

char* ZKNetCL::GetAudioData(char** cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    *cursor += sizeof(uint32_t);
    return *cursor;
}

// ---- callbacks ---------------------------------------------------------------------

void ZKNetCL::RegisterReadCallback(ReadCallback callback, void* user)
{
    event_handler_->RegisterReadCallback(callback, user);
}

void ZKNetCL::RegisterExceptionCallback(ExceptionCallback callback, void* user)
{
    event_handler_->RegisterExceptionCallback(callback, user);
}

void ZKNetCL::RegisterEventCallback(PhaseSpaceSyncCallback sync, PhaseSpaceInCallback in, PhaseSpaceOutCallback out,
                                    PhaseSpaceQosCallback qos, DisconnectCallback disconnect,
                                    ConnectionStateCallback connection_state, CustomCallback custom, void* user)
{
    event_handler_->RegisterCustomValue(user);
    event_handler_->RegisterPhaseSpaceSyncCallback(sync);
    event_handler_->RegisterPhaseSpaceInCallback(in);
    event_handler_->RegisterPhaseSpaceOutCallback(out);
    event_handler_->RegisterPhaseSpaceQosCallback(qos);
    event_handler_->RegisterDisconnectCallback(disconnect);
    event_handler_->RegisterConnectionStateCallback(connection_state);
    event_handler_->RegisterCustomCallback(custom);
}

// ---- writes ------------------------------------------------------------------------

// The path that carries outgoing data: the direct path before the relay
// path; none while the client is idle or leaving.
std::shared_ptr<Connection> ZKNetCL::FirstPath()
{
    if (IsDisjoinOrIng())
        return nullptr;
    return connection_manager_->GetConnection(0);
}

int ZKNetCL::WriteData(const char* operation, ZKNet::MESSAGE::TYPE type, char node, const char* data, int len,
                       bool record, bool dropable, int timeout_ms, unsigned* tags, int tag_count)
{
    std::shared_ptr<Connection> path = FirstPath();
    if (!path) {
        ZKLOG_W(id_, "%s failed, ZKNETCL_ERROR_NOT_CONNECTED", operation);
        return ZKNETCL_ERROR_NOT_CONNECTED;
    }
    return path->WriteData(type, node, record, data, len, dropable, 0, timeout_ms, tags, tag_count);
}

int ZKNetCL::WriteText(char node, const char* text, int, int timeout_ms, unsigned* tags, int tag_count)
{
    int len = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    return WriteData("WriteText", ZKNet::MESSAGE::TEXT, node, text, len, false, false, timeout_ms, tags, tag_count);
}

int ZKNetCL::WriteBinary(char node, char* data, int len, int, int timeout_ms, unsigned* tags, int tag_count)
{
    return WriteData("WriteBinary", ZKNet::MESSAGE::BINARY, node, data, len, false, false, timeout_ms, tags,
                     tag_count);
}

int ZKNetCL::WriteVideo(char node, char* data, int len, int, int timeout_ms, unsigned* tags, int tag_count)
{
    return WriteData("WriteVideo", ZKNet::MESSAGE::VIDEO, node, data, len, config_->video_record, false, timeout_ms,
                     tags, tag_count);
}

int ZKNetCL::WriteVideoDropable(char node, char* data, int len, int, int timeout_ms, unsigned* tags, int tag_count)
{
    return WriteData("WriteVideoDropable", ZKNet::MESSAGE::VIDEO, node, data, len, config_->video_record, true,
                     timeout_ms, tags, tag_count);
}

int ZKNetCL::WriteAudio(char node, char* data, int len, int, int timeout_ms, unsigned* tags, int tag_count)
{
    return WriteData("WriteAudio", ZKNet::MESSAGE::AUDIO, node, data, len, config_->audio_record, false, timeout_ms,
                     tags, tag_count);
}

int ZKNetCL::WriteAudioDropable(char node, char* data, int len, int, int timeout_ms, unsigned* tags, int tag_count)
{
    return WriteData("WriteAudioDropable", ZKNet::MESSAGE::AUDIO, node, data, len, config_->audio_record, true,
                     timeout_ms, tags, tag_count);
}

int ZKNetCL::MagicWrite(const char* packet, int len, int timeout_ms)
{
    std::shared_ptr<Connection> path = FirstPath();
    if (!path) {
        ZKLOG_W(id_, "MagicWrite failed, there is no connection");
        return ZKNETCL_ERROR_NOT_CONNECTED;
    }
    return path->MagicWrite(packet, len, timeout_ms);
}

// ---- paths ---------------------------------------------------------------------------

// Levels are 1 (best) to 6; the headers carry four bits for one, so anything
// else would go out as some other number. It is refused and the path keeps
// its level.
void ZKNetCL::SetQosLevel(ZKNet::QOS::LEVEL level)
{
    if (level < ZKNet::QOS::LEVEL_1 || level > ZKNet::QOS::LEVEL_6) {
        ZKLOG_W(id_, "SetQosLevel %d refused: levels are 1 to 6", static_cast<int>(level));
        return;
    }
    if (std::shared_ptr<Connection> path = FirstPath())
        path->SetQosLevel(level);
}

int ZKNetCL::QosLevel()
{
    std::shared_ptr<Connection> path = FirstPath();
    return path ? path->QosLevel() : ZKNet::QOS::LEVEL_1;
}

int ZKNetCL::GetConnectionType()
{
    std::shared_ptr<Connection> path = FirstPath();
    return path ? path->ConnectionType() : 0;
}

bool ZKNetCL::IsAlive()
{
    std::shared_ptr<Connection> path = FirstPath();
    return path && path->IsAlive();
}

bool ZKNetCL::IsP2PEstablished()
{
    if (IsDisjoinOrIng())
        return false;
    return connection_manager_->GetConnection(P2P) != nullptr;
}

bool ZKNetCL::IsDisjoinOrIng() { return link_->IsDisjoinOrIng(); }

std::shared_ptr<Connection> ZKNetCL::Path(int type) { return connection_manager_->GetConnection(type); }

int ZKNetCL::ConnectionCount() { return connection_manager_->Count(); }

int ZKNetCL::RemoveConnection(std::shared_ptr<Connection> connection)
{
    if (CalledBackUnder(false, "RemoveConnection"))
        return connection_manager_->Count();
    connection_manager_->RemoveConnection(std::move(connection));
    return connection_manager_->Count();
}

// ---- members -------------------------------------------------------------------------

int ZKNetCL::MemberCount()
{
    std::lock_guard<std::mutex> lock(member_count_mutex_);
    return static_cast<int>(member_count_);
}

void ZKNetCL::SetMemberCount(int count)
{
    std::lock_guard<std::mutex> lock(member_count_mutex_);
    member_count_ = count < 0 ? 0 : static_cast<uint32_t>(count);
}

int ZKNetCL::IncreaseMemberCount()
{
    std::lock_guard<std::mutex> lock(member_count_mutex_);
    return static_cast<int>(++member_count_);
}

int ZKNetCL::DecreaseMemberCount()
{
    std::lock_guard<std::mutex> lock(member_count_mutex_);
    if (member_count_ > 0)
        --member_count_;
    return static_cast<int>(member_count_);
}

const char* ZKNetCL::PhaseSpaceID() { return config_->phase_space_id.c_str(); }
const char* ZKNetCL::IndentifierID() { return config_->identifier_id.c_str(); }
const char* ZKNetCL::BehaviorType() { return config_->behavior_type.c_str(); }
unsigned ZKNetCL::InstantTag() { return config_->instant_tag; }
const char* ZKNetCL::RoomID() { return PhaseSpaceID(); }
const char* ZKNetCL::UserID() { return IndentifierID(); }
const char* ZKNetCL::UserInfo() { return BehaviorType(); }
unsigned ZKNetCL::UserTag() { return InstantTag(); }

// ---- direct path -------------------------------------------------------------------------

bool ZKNetCL::SetP2pTlsServer(bool server)
{
    if (CalledBackUnder(false, "SetP2pTlsServer"))
        return false;
    std::lock_guard<std::mutex> lock(p2p_mutex_);
    p2p_tls_server_.store(server);
    return true;
}

bool ZKNetCL::SetP2pRemoteInfo(std::unique_ptr<std::vector<char>> info)
{
    return SetP2pRemoteInfo(std::move(info), 0);
}

bool ZKNetCL::SetP2pRemoteInfo(std::unique_ptr<std::vector<char>> info, uint32_t sender)
{
    if (CalledBackUnder(false, "SetP2pRemoteInfo"))
        return false;
    // No text, or one that ends before its first byte, names no candidate.
    if (!info || info->empty() || info->front() == '\0') {
        ZKLOG_W(id_, "p2p remote info refused: no text");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(p2p_mutex_);
        if (p2p_peer_tag_ != 0 && sender != 0 && sender != p2p_peer_tag_) {
            ZKLOG_W(id_, "p2p remote info from %u ignored: the peer is %u", sender, p2p_peer_tag_);
            return false;
        }
        p2p_remote_info_ = std::move(info);
        p2p_remote_sender_ = sender;
        ZKLOG_D(id_, "p2p remote info received");
    }
    std::lock_guard<std::mutex> lock(wait_mutex_);
    wait_cv_.notify_all();
    return true;
}

void ZKNetCL::SetP2pPeer(uint32_t tag)
{
    if (CalledBackUnder(false, "SetP2pPeer"))
        return;
    std::lock_guard<std::mutex> lock(p2p_mutex_);
    p2p_peer_tag_ = tag;
    // A text that came before the member list is kept only when it is the
    // peer's; one of an earlier peer is dropped.
    if (p2p_remote_info_ && p2p_remote_sender_ != 0 && p2p_remote_sender_ != tag) {
        ZKLOG_W(id_, "p2p remote info from %u dropped: the peer is %u", p2p_remote_sender_, tag);
        p2p_remote_info_.reset();
        p2p_remote_sender_ = 0;
    }
}

// One event thread, whoever starts it: starts run one at a time (the host's
// and a path's read thread may start it together), each ending the thread
// of the one before.
void ZKNetCL::StartP2PEventHandler()
{
    if (!config_->p2p || CalledBackUnder(false, "StartP2PEventHandler") || IsP2PEstablished())
        return;
    std::lock_guard<std::mutex> start(p2p_start_mutex_);
    if (Deleting("StartP2PEventHandler"))
        return;
    StopP2PEventHandler();
    std::lock_guard<std::mutex> lock(p2p_thread_mutex_);
    p2p_running_.store(true);
    p2p_handler_thread_ = std::make_unique<std::thread>([this] { P2PEventHandler(); });
}

void ZKNetCL::StopP2PEventHandler()
{
    p2p_running_.store(false);
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        wait_cv_.notify_all();
    }
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(p2p_thread_mutex_);
        thread = std::move(p2p_handler_thread_);
    }
    if (thread && thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
}

// The P2P event thread: discovery and the candidate message, the wait for the
// peer's candidates (3000 ms at most), then the connect race, the TLS
// handshake and the new direct path. Every failure leaves the relay path as
// it is and shows only in the log.
void ZKNetCL::P2PEventHandler()
{
    pthread_setname_np(pthread_self(), "zknet-p2p");
    ZKLOG_D(id_, "Start P2PEventHandler");
    if (!config_->p2p)
        return;
    try {
        if (!AwaitDirectPathsEnd())
            return;
        P2PDiscovery();
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        {
            std::unique_lock<std::mutex> p2p(p2p_mutex_);
            while (p2p_running_.load() && !p2p_remote_info_) {
                p2p.unlock();
                {
                    std::unique_lock<std::mutex> wait(wait_mutex_);
                    wait_cv_.wait_for(wait, std::chrono::milliseconds(10));
                }
                if (Clock::now() - start > std::chrono::milliseconds(3000))
                    return;
                p2p.lock();
            }
        }
        if (!p2p_running_.load())
            return;
        P2PConnect();
        ZKLOG_D(id_, "End P2PEventHandler");
    } catch (const std::exception& e) {
        ZKLOG_E(id_, "P2PEventHandler error: %s", e.what());
    }
}

// The direct path before, when its read thread still reads on to its peer's
// end (its peer left while this host was slow in a read callback, or a
// hand-over left the path to it), holds the instance's socket and
// candidates; its end closes the socket and drops them. A new upgrade
// begins only after that end (a discovery before it would lose its
// candidates, and the connect would find the instance connected), within
// the reading's ceiling. False when the event thread is to end.
bool ZKNetCL::AwaitDirectPathsEnd()
{
    std::shared_ptr<Connection> old;
    {
        std::lock_guard<std::mutex> lock(p2p_mutex_);
        old = p2p_path_.lock();
    }
    if (!old || old->IsAlive())
        return true;
    while (p2p_running_.load() && old->ReadsOn()) {
        std::unique_lock<std::mutex> wait(wait_mutex_);
        wait_cv_.wait_for(wait, std::chrono::milliseconds(10));
    }
    if (!p2p_running_.load())
        return false;
    // Out of the table and its transport closed: by its read thread at its
    // end, or by this stop (a stop under way elsewhere is waited for).
    connection_manager_->GetConnection(P2P);
    old->Stop(ZKNet::DISJOIN::FLUSH_TIMEOUT, 3000, false);
    return true;
}

// Learns the own candidates (once per instance until they are dropped) and
// sends them to the peer; under the P2P mutex throughout.
void ZKNetCL::P2PDiscovery()
{
#ifdef ZKNET_WITH_ZKHP
    // Declared before the lock: a path reference never ends under it.
    std::shared_ptr<Connection> relay;
    P2PLock lock(p2p_mutex_, id_);
    if (zkhp_ == nullptr)
        return;
    Candidates* mine = zkhp_->GetMyInfo();
    if (mine == nullptr) {
        ZKLOG_D(id_, "P2P Discovery");
        std::vector<stun_addr_t> servers = GetStunServers();
        if (servers.empty()) {
            zkhp_->Discovery("", 0);
        } else {
            for (const stun_addr_t& server : servers)
                if (zkhp_->Discovery(server.host.c_str(), server.port))
                    break;
        }
        mine = zkhp_->GetMyInfo();
        if (mine == nullptr)
            return;
    }
    // The certificate this instance shows on the direct path, announced in
    // its candidates so that the peer accepts no one else.
    if (!p2p_server_key_) {
        std::string error;
        p2p_server_key_ = P2pServerKey::Make(&error);
        if (!p2p_server_key_)
            ZKLOG_W(id_, "direct path key not made: %s", error.c_str());
    }
    mine->SetCertificateHash(p2p_server_key_ ? p2p_server_key_->certificate_sha256() : std::string());
    // Also candidates kept from an earlier attempt take this attempt's role.
    mine->SetServerEnabled(p2p_tls_server_.load());
    ZKLOG_D(id_, "P2P SSL-%s", mine->IsServerEnabled() ? "Server" : "Client");
    SendP2PInfo(relay);
#endif
}

// The candidate message, queued on the relay path (the first path: no direct
// path exists while an upgrade runs). Called with the P2P mutex held; the
// relay path found is left in relay, for the caller to let go after it.
//
//   binary message, header version 2, tag 0, node 0, whole, no target list
//   data: "p2pinfo" | candidate text | 0
void ZKNetCL::SendP2PInfo(std::shared_ptr<Connection>& relay)
{
#ifdef ZKNET_WITH_ZKHP
    Candidates* mine = zkhp_ != nullptr ? zkhp_->GetMyInfo() : nullptr;
    if (mine == nullptr)
        return;
    // ArrayLen re-encodes the text, which moves what Array returned: the
    // length comes first.
    const int length = mine->ArrayLen();
    const char* text = mine->Array();
    if (text == nullptr || length <= 0)
        return;
    std::string data(P2PInfoHeader());
    data.append(text, static_cast<size_t>(length));
    data.push_back('\0');
    ZKPSnet::BinaryPacker packer(2);
    packer.set_tag_number(0);
    packer.set_node_number(0);
    packer.set_fragment_type(static_cast<char>(kFragmentWhole));
    packer.set_member_list(std::string());
    packer.set_data_size(static_cast<uint32_t>(data.size()));
    packer.add_remaining_length(static_cast<int>(data.size()));
    const int bucket = static_cast<int>(config_->bucket_size.load());
    ByteBuf buf(bucket, bucket > Network::kMaxMessageSize ? bucket : Network::kMaxMessageSize);
    packer.Packing(buf);
    buf.WriteBytes(data.data(), static_cast<int>(data.size()));
    // The member list that started this upgrade can come before the join
    // that asked for it has added its relay path: the message waits for the
    // path (as long as a queued write would) instead of being lost.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(1000);
    while (!IsDisjoinOrIng() && !(relay = connection_manager_->GetConnection(RELAY)) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (relay)
        relay->MagicWrite(buf.Array(), buf.Length(), 1000);
    ZKLOG_D(id_, "Send Local P2P Info");
#endif
}

#ifdef ZKNET_WITH_ZKHP
namespace {

struct RelayEndpoint {
    std::string ip;
    int port = 0;
};

// The relay's address and port as the relay path's socket is connected to
// them; empty when there is none (or it is not IPv4).
RelayEndpoint RelayEndpointOf(const std::shared_ptr<Connection>& relay)
{
    RelayEndpoint at;
    if (!relay || !relay->network())
        return at;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = relay->network()->GetSocket();
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return at;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    at.ip = text;
    at.port = ntohs(peer.sin_port);
    return at;
}

// Nothing of the peer's candidates is dialled at the relay: not its address
// and port among the private candidates, and not its address as the public
// one, which the peer's NAT maps it to and which can therefore not be the
// relay's.
void DropRelayCandidates(unsigned long id, const RelayEndpoint& relay, libzkhp::Candidates& peer)
{
    if (relay.ip.empty())
        return;
    auto& privates = peer.local_ip;
    const auto at_relay = [&](const std::pair<std::string, int>& c) {
        return c.first == relay.ip && c.second == relay.port;
    };
    if (std::find_if(privates.begin(), privates.end(), at_relay) != privates.end()) {
        ZKLOG_I(id, "p2p candidate %s:%d not dialled: the relay's", relay.ip.c_str(), relay.port);
        privates.erase(std::remove_if(privates.begin(), privates.end(), at_relay), privates.end());
    }
    if (peer.public_ip == relay.ip) {
        ZKLOG_I(id, "p2p public candidate %s:%d not dialled: the relay's address", peer.public_ip.c_str(),
                peer.public_port);
        peer.public_ip.clear();
        peer.public_port = 0;
    }
}

}  // namespace
#endif

// The connect race against the peer's candidates, TLS over the winner (the
// member that was there first serves) and the new direct path. The P2P mutex
// is held throughout and released before anything that ends a direct
// transport (which takes it) runs on this thread.
void ZKNetCL::P2PConnect()
{
#ifdef ZKNET_WITH_ZKHP
    // A dead direct path still in the table would hold the slot and the
    // instance's socket: it goes first, while this thread holds no lock.
    connection_manager_->GetConnection(P2P);
    const RelayEndpoint relay_at = RelayEndpointOf(connection_manager_->GetConnection(RELAY));
    // Declared before the lock: they end after it is released.
    std::shared_ptr<P2PNetwork> transport;
    std::shared_ptr<Connection> path;
    std::shared_ptr<Connection> relay;
    ZKLOG_D(id_, "try to p2p connect");
    P2PLock lock(p2p_mutex_, id_);
    if (zkhp_ == nullptr || zkhp_->GetMyInfo() == nullptr || !p2p_remote_info_)
        return;
    if (zkhp_->IsConnected()) {
        ZKLOG_D(id_, "Already Connected P2P");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::milliseconds(2000);
    while (!zkhp_->IsConnectable() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!zkhp_->IsConnectable()) {
        ZKLOG_I(id_, "p2p is not connectable");
        return;
    }
    // The text ends at its zero byte, or with the bytes that came.
    const std::vector<char>& text = *p2p_remote_info_;
    libzkhp::Candidates peer;
    if (text.empty() || !peer.Encode(text.data(), strnlen(text.data(), text.size()))) {
        ZKLOG_I(id_, "p2p remote info refused");
        return;
    }
    DropRelayCandidates(id_, relay_at, peer);
    const int fd = zkhp_->Connect(peer);
    if (fd <= 0) {
        ZKLOG_I(id_, "P2P Socket connect failed");
        return;
    }
    transport = std::make_shared<P2PNetwork>(id_);
    transport->SetSocket(fd);
    // Each side shows the certificate its candidates announced and accepts
    // only the one the peer's announced; a peer that announced none is not
    // checked.
    transport->SetServerKey(p2p_server_key_);
    transport->SetPeerCertificateHash(peer.CertificateHash());
    const bool server = zkhp_->GetMyInfo() != nullptr && zkhp_->GetMyInfo()->IsServerEnabled();
    int r;
    if (server) {
        r = transport->SSLHandshakeServer();
        if (r < 0)
            ZKLOG_D(id_, "SSLHandshakeServer Failed\n");
    } else {
        r = transport->SSLHandshakeClient();
        if (r < 0)
            ZKLOG_D(id_, "SSLHandshakeClient Failed\n");
    }
    if (r < 0) {
        // The instance closes the socket, once.
        transport->Abandon();
        zkhp_->Disconnect();
        return;
    }
    transport->SetZkhp(zkhp_, &p2p_mutex_);
    if (IsDisjoinOrIng()) {
        // Dropping the transport closes the socket through the instance.
        lock.unlock();
        return;
    }
    path = std::make_shared<Connection>(config_, event_handler_, transport, id_, link_);
    path->Start();
    if ((relay = connection_manager_->GetConnection(RELAY)))
        relay->ResetBuffer();
    if (!connection_manager_->AddConnection(path)) {
        lock.unlock();
        ZKLOG_W(id_, "direct path not added: the client holds one already");
        path->Stop(ZKNet::DISJOIN::IMMEDIATE, 0, true);
        path->JoinWorkThread();
        return;
    }
    if (IsDisjoinOrIng()) {
        // A disjoin stopped the paths while this one was being added.
        lock.unlock();
        connection_manager_->RemoveConnection(path);
        path->Stop(ZKNet::DISJOIN::IMMEDIATE, 0, true);
        path->JoinWorkThread();
        return;
    }
    ZKLOG_D(id_, "SUCCESS P2P Connection");
    p2p_path_ = path;
    p2p_remote_info_.reset();
    p2p_remote_sender_ = 0;
#endif
}

bool ZKNetCL::DisconnectP2P()
{
    if (CalledBackUnder(false, "DisconnectP2P"))
        return false;
    {
        std::lock_guard<std::mutex> lock(p2p_mutex_);
        if (zkhp_ == nullptr)
            return false;
    }
    // The direct path ends first (its transport hands the socket back to the
    // hole-punching instance once no thread uses it any more), whatever the
    // join state: the socket is never closed under a transport still using it.
    // It is flushed, and goes on delivering what the peer sends until the
    // peer's end, so that nothing written to it before the traffic goes
    // back to the relay path is lost.
    // A lookup on another thread may have taken the path out of the table
    // and be stopping it (its peer ended it): that stop is waited for (a
    // second stop waits for the first), so that the socket is not closed
    // under its flush.
    std::shared_ptr<Connection> direct = connection_manager_->GetConnection(P2P);
    if (!direct) {
        std::lock_guard<std::mutex> lock(p2p_mutex_);
        direct = p2p_path_.lock();
    }
    if (direct)
        direct->Stop(ZKNet::DISJOIN::FLUSH, 0, true, true);
    // The peer has taken everything but its end has not come (it has not
    // heard of the third member, or its host is slow to read): the path's
    // read thread goes on delivering and closes the socket through the
    // instance at its end. The path is kept: a later DisconnectP2P finds it
    // and leaves the socket to that thread too, and a new upgrade waits for
    // that end first.
    if (direct && direct->LeftToReader())
        return true;
    std::lock_guard<std::mutex> lock(p2p_mutex_);
    p2p_path_.reset();
    if (zkhp_ == nullptr)
        return false;
#ifdef ZKNET_WITH_ZKHP
    return zkhp_->Disconnect() == 0;
#else
    return false;
#endif
}

// ---- STUN list -------------------------------------------------------------------------

void ZKNetCL::SetStunServer(const char* host, int port)
{
    if (host == nullptr)
        return;
    std::lock_guard<std::mutex> lock(stun_mutex_);
    stun_servers_.assign(1, stun_addr_t{host, port});
}

// The list is built aside and published under the lock, which is never
// held while a line is logged: a host's log function may read the list.
void ZKNetCL::SetStunServers(const char** hosts, int* ports, int count)
{
    if (hosts == nullptr || count < 1)
        return;
    std::vector<stun_addr_t> list;
    auto publish = [&] {
        std::lock_guard<std::mutex> lock(stun_mutex_);
        stun_servers_ = list;
    };
    for (int i = 0; i < count; ++i) {
        if (hosts[i] == nullptr)
            continue;
        std::string text = hosts[i];
        size_t colon = text.find(':');
        if (colon == std::string::npos) {
            if (ports != nullptr && ports[i] != 0)
                list.push_back(stun_addr_t{text, ports[i]});
            continue;
        }
        std::string port_text = text.substr(colon + 1);
        int port = 0;
        if (!port_text.empty()) {
            try {
                port = std::stoi(port_text);
            } catch (const std::exception& e) {
                publish();  // the entries before the bad one stay
                ZKLOG_W(id_, "SetStunServers error, Please check STUN address and number of STUNS parameter [%s]",
                        e.what());
                throw;
            }
        }
        list.push_back(stun_addr_t{text.substr(0, colon), port});
    }
    publish();
}

std::vector<stun_addr_t> ZKNetCL::GetStunServers()
{
    std::lock_guard<std::mutex> lock(stun_mutex_);
    return stun_servers_;
}

// ---- errors ------------------------------------------------------------------------------

int ZKNetCL::GetLastError() { return ErrCtrl::GetInstance()->GetLastError(); }

int ZKNetCL::GetLastErrorStr(int code, char* buf, int size)
{
    std::string text = ErrCtrl::GetInstance()->GetErrorStr(static_cast<UserErrCode>(code));
    int length = static_cast<int>(text.size());
    if (buf == nullptr || size < length) {
        ZKLOG_W(id_, "[GetLastErrorStr] Error buffer is too small %d/%d", length, size);
        return 0;
    }
    std::memcpy(buf, text.data(), length);
    return length;
}

int ZKNetCL::StrError(int code, char* buf, int size)
{
    if (buf == nullptr || size > 4096 || size < 1)
        return -1;
    if (code >= -2000 && code <= -1)
        return zknetcl_strerror(code, buf, size);
    mbedtls_strerror(code, buf, static_cast<size_t>(size));
    return static_cast<int>(strnlen(buf, size));
}

// ---- plain entry points -----------------------------------------------------------------

ZKNetCL* NewZKNetCL()
{
    ZKNetCL* client = new ZKNetCL();
    ZKLOG_I(reinterpret_cast<unsigned long>(client), "Create ZKNet [%x]",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(client)));
    return client;
}

ZKNetCL* NewZKNetCLEx(int bucket_size, int max_packet_size)
{
    // A bucket must hold a packet whose remaining length takes at most two
    // bytes, and a reassembly buffer must hold something; out-of-range sizes
    // fall back to the defaults rather than making a client that cannot send.
    ConnectionConfig defaults;
    int bucket = bucket_size;
    int max_packet = max_packet_size;
    if (bucket < kMinBucketSize || bucket > kMaxBucketSize)
        bucket = static_cast<int>(defaults.bucket_size);
    if (max_packet < 1)
        max_packet = static_cast<int>(defaults.max_packet_size);
    ZKNetCL* client = new ZKNetCL(bucket, max_packet);
    unsigned long id = reinterpret_cast<unsigned long>(client);
    if (bucket != bucket_size || max_packet != max_packet_size)
        ZKLOG_W(id, "NewZKNetCLEx: sizes %d/%d out of range, using %d/%d", bucket_size, max_packet_size, bucket,
                max_packet);
    ZKLOG_I(id, "Create ZKNet [%x]", static_cast<unsigned>(id));
    return client;
}

void DeleteZKNetCL(ZKNetCL* client)
{
    if (client == nullptr)
        return;
    ZKLOG_I(reinterpret_cast<unsigned long>(client), "Delete ZKNet [%x]",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(client)));
    delete client;
}
