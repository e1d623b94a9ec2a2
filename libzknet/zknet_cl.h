// ZKNetCL: the session client, one object per phase space the host joins.
// Hosts make and destroy it only through NewZKNetCL / NewZKNetCLEx /
// DeleteZKNetCL; every other operation is a member function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zknet_types.h"

struct ConnectionConfig;
class ClientLink;
class Connection;
class ConnectionManager;
class EventHandler;
class P2pServerKey;
class RelayNetwork;
namespace libzkhp {
class LibZkHp;
}

// Step of an asynchronous join.
enum ASYNC_JOIN_STEP : int { ASYNC_JOIN_IDLE = 0, ASYNC_JOIN_RUNNING = 1, ASYNC_JOIN_JOINED = 2, ASYNC_JOIN_CANCELLED = 3 };

struct stun_addr_t {
    std::string host;
    int port = 0;
};

class ZKNET_API ZKNetCL {
public:
    ZKNetCL();
    ZKNetCL(int bucket_size, int max_packet_size);
    virtual ~ZKNetCL();
    ZKNetCL(const ZKNetCL&) = delete;
    ZKNetCL& operator=(const ZKNetCL&) = delete;

    // Joining and leaving. Join returns 0 only when the relay path is up;
    // timeout_ms bounds the TCP connect (below 1: no limit). A failed join
    // leaves its cause in GetLastError() and, for the connect and the
    // connect acknowledgement, in the exception callback.
    int Join(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
             const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms);
    // Join on a thread of its own: 0 started, -2 at once when the client is
    // not idle or another AsyncJoin runs, -3 once DeleteZKNetCL has begun
    // (nothing changes then). done gets Join's result once (not called when
    // a Disjoin cancelled the join).
    int AsyncJoin(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
                  const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms,
                  AsyncJoinCallback done, void* user);
    // Waits for the asynchronous join: 0 when it ran and the client is
    // joined, else -1. From the join's own callbacks it does not wait, and
    // an async-join thread never waits for another one's callback: threads
    // it cannot join are left to a later call or to DeleteZKNetCL.
    int AwaitAsyncJoin();
    // 0 left, -1 paths could not all be stopped, -7 nothing was joined. From
    // any thread; it breaks a join that is still connecting. A Disjoin while
    // another one is leaving answers 0 at once, while the first may still be
    // stopping the paths: their callbacks (the stopped states among them)
    // may still come until it is done. From a callback whose thread holds
    // what it would wait for (a join's callbacks, CONNECTED_P2P) it answers
    // -3 at once.
    int Disjoin(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet);

    static const char* Version();
    // Copies the 8 characters of the version, without a terminating zero;
    // -1 when size is below 8.
    int GetVersion(char* buf, int size);
    void SetProtocolVersion(unsigned char version);
    unsigned char ProtocolVersion();
    void SetTimeout(int write_timeout_ms, int read_timeout_ms);
    void SetSocketbufferSize(int recv_size, int send_size);
    // A connected socket for the next Join to run TLS over; the library owns
    // it from then on: Join hands it to the relay transport, and a socket no
    // join used is closed by a later SetSocket or by the destructor.
    void SetSocket(int fd);
    void SetVideoRecord(bool on);
    void SetAudioRecord(bool on);
    void SetAEC(bool on);
    int SetEnableAudioCodec(bool on, int bits_per_sample, int sample_rate);
    bool GetEnableAudioCodec();
    bool DecodeData(unsigned tag, char* data, int len, char* out, int* out_len);
    // Fields of a recorded audio frame: the 64-bit time stamp, then the data after its 32-bit length.
    int64_t GetTimeStamp(char** cursor);
    char* GetAudioData(char** cursor);

    void RegisterReadCallback(ReadCallback callback, void* user);
    void RegisterExceptionCallback(ExceptionCallback callback, void* user);
    void RegisterEventCallback(PhaseSpaceSyncCallback sync, PhaseSpaceInCallback in, PhaseSpaceOutCallback out,
                               PhaseSpaceQosCallback qos, DisconnectCallback disconnect,
                               ConnectionStateCallback connection_state, CustomCallback custom, void* user);

    // Typed writes; -7 while no path exists. tags/tag_count name the target
    // members (null: every other member).
    int WriteText(char node, const char* text, int unused, int timeout_ms, unsigned* tags, int tag_count);
    int WriteBinary(char node, char* data, int len, int unused, int timeout_ms, unsigned* tags, int tag_count);
    int WriteVideo(char node, char* data, int len, int unused, int timeout_ms, unsigned* tags, int tag_count);
    int WriteVideoDropable(char node, char* data, int len, int unused, int timeout_ms, unsigned* tags,
                           int tag_count);
    int WriteAudio(char node, char* data, int len, int unused, int timeout_ms, unsigned* tags, int tag_count);
    int WriteAudioDropable(char node, char* data, int len, int unused, int timeout_ms, unsigned* tags,
                           int tag_count);
    int MagicWrite(const char* packet, int len, int timeout_ms);

    void SetQosLevel(ZKNet::QOS::LEVEL level);
    int QosLevel();
    int GetConnectionType();
    bool IsAlive();
    bool IsP2PEstablished();
    bool IsDisjoinOrIng();
    int ConnectionCount();
    // Removes that path from the connection manager; the number left.
    int RemoveConnection(std::shared_ptr<Connection> connection);

    int MemberCount();
    void SetMemberCount(int count);
    int IncreaseMemberCount();
    int DecreaseMemberCount();

    const char* PhaseSpaceID();
    const char* IndentifierID();
    const char* BehaviorType();
    unsigned InstantTag();
    const char* RoomID();
    const char* UserID();
    const char* UserInfo();
    unsigned UserTag();

    void SetStunServer(const char* host, int port);
    // Entries "host:port", or "host" with ports[i] when that is not 0. A port
    // text that is no number logs and throws std::invalid_argument or
    // std::out_of_range; entries before it stay.
    void SetStunServers(const char** hosts, int* ports, int count);
    std::vector<stun_addr_t> GetStunServers();

    int GetLastError();
    int GetLastErrorStr(int code, char* buf, int size);
    int StrError(int code, char* buf, int size);

    // The direct path upgrade between two members.
    bool SetP2pTlsServer(bool server);
    bool SetP2pRemoteInfo(std::unique_ptr<std::vector<char>> info);
    void StartP2PEventHandler();
    void StopP2PEventHandler();
    bool DisconnectP2P();

    // The peer's candidate text from the member with that tag (0: unstamped);
    // refused when it is not the member this client pairs with.
    ZKNET_LOCAL bool SetP2pRemoteInfo(std::unique_ptr<std::vector<char>> info, uint32_t sender);
    // The one other member a direct path is to be made with.
    ZKNET_LOCAL void SetP2pPeer(uint32_t tag);

    // Quiet interval after which a path sends a keep-alive request (3000 ms);
    // for tests that must not wait for the real one.
    ZKNET_LOCAL void SetKeepAliveInterval(int interval_ms);
    // Limit of each exchange of a join after the connect (10000 ms), likewise.
    ZKNET_LOCAL void SetExchangeTimeout(int timeout_ms);
    // The ceiling of a flushing stop, base_ms plus the queue at
    // bytes_per_second (30000 ms and 8192), likewise.
    ZKNET_LOCAL void SetFlushCeiling(int base_ms, int bytes_per_second);
    // The alive path of that type (0: the one that carries writes), for
    // tests that look at a path's own state.
    ZKNET_LOCAL std::shared_ptr<Connection> Path(int type);

private:
    ZKNET_LOCAL void Construct();
    ZKNET_LOCAL bool CalledBackUnder(bool join_mutex, const char* call);
    ZKNET_LOCAL bool Deleting(const char* call, bool then_joining = false);
    ZKNET_LOCAL void PrintConfig();
    ZKNET_LOCAL int WriteData(const char* operation, ZKNet::MESSAGE::TYPE type, char node, const char* data, int len,
                              bool record, bool dropable, int timeout_ms, unsigned* tags, int tag_count);
    ZKNET_LOCAL std::shared_ptr<Connection> FirstPath();
    ZKNET_LOCAL void CopyJoinParameters(const char* host, const char* port, const char* phase_space_id,
                                        char phase_space_type, const char* identifier_id, const char* behavior_type);
    ZKNET_LOCAL int JoinFor(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
                            const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms,
                            const std::atomic<int>* step);
    ZKNET_LOCAL int JoinSteps(const char* host, const char* port, int timeout_ms, const std::atomic<int>* step);
    struct AsyncJoinThread;
    ZKNET_LOCAL bool MayWaitForJoins() const;
    ZKNET_LOCAL bool ReapJoinThreads(std::unique_lock<std::mutex>& lock);
    ZKNET_LOCAL void PublishRelay(std::shared_ptr<RelayNetwork> relay);
    ZKNET_LOCAL std::shared_ptr<RelayNetwork> LoadRelay();
    ZKNET_LOCAL void P2PEventHandler();
    ZKNET_LOCAL void P2PDiscovery();
    ZKNET_LOCAL bool AwaitDirectPathsEnd();
    ZKNET_LOCAL void SendP2PInfo(std::shared_ptr<Connection>& relay);
    ZKNET_LOCAL void P2PConnect();

    libzkhp::LibZkHp* zkhp_ = nullptr;
    std::vector<stun_addr_t> stun_servers_;
    std::mutex stun_mutex_;
    std::mutex p2p_mutex_;
    std::atomic<bool> p2p_tls_server_{false};
    std::unique_ptr<std::vector<char>> p2p_remote_info_;
    uint32_t p2p_remote_sender_ = 0;  // who sent p2p_remote_info_ (0: unstamped)
    uint32_t p2p_peer_tag_ = 0;       // the member to pair with (0: not known yet)
    std::shared_ptr<const P2pServerKey> p2p_server_key_;  // made on first use
    std::weak_ptr<Connection> p2p_path_;  // the direct path last added, for DisconnectP2P
    std::mutex p2p_start_mutex_;   // one StartP2PEventHandler at a time
    std::mutex p2p_thread_mutex_;
    std::unique_ptr<std::thread> p2p_handler_thread_;
    std::atomic<bool> p2p_running_{false};
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    std::mutex member_count_mutex_;
    uint32_t member_count_ = 0;
    std::shared_ptr<std::atomic<int>> async_join_step_;
    std::atomic<bool> async_join_done_{false};
    unsigned long id_;
    std::mutex async_join_mutex_;
    // Guarded by async_join_mutex_: every async-join thread not joined yet
    // (none is ever detached: the destructor joins what is left), the id of
    // the latest, whether its join is still to be settled (from AsyncJoin
    // until the result is), and whether DeleteZKNetCL has begun (no join
    // starts from then on).
    std::vector<std::shared_ptr<AsyncJoinThread>> async_join_threads_;
    std::thread::id async_join_thread_id_;
    bool async_join_running_ = false;
    bool deleting_ = false;
    std::condition_variable async_join_ended_;
    std::mutex join_mutex_;
    std::shared_ptr<ClientLink> link_;  // holds the join state
    std::shared_ptr<EventHandler> event_handler_;
    std::shared_ptr<ConnectionManager> connection_manager_;
    std::shared_ptr<ConnectionConfig> config_;
    std::mutex relay_mutex_;
    std::shared_ptr<RelayNetwork> relay_network_;
};

extern "C" {
ZKNET_API ZKNetCL* NewZKNetCL();
ZKNET_API ZKNetCL* NewZKNetCLEx(int bucket_size, int max_packet_size);
ZKNET_API void DeleteZKNetCL(ZKNetCL* client);
}
