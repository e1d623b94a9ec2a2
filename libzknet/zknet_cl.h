// ZKNetCL: the session client, one object per phase space the host joins.
// Hosts make and destroy it only through NewZKNetCL / NewZKNetCLEx /
// DeleteZKNetCL; every other operation is a member function.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zknet_types.h"

struct ConnectionConfig;
class EventHandler;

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

    // Joining and leaving. Join returns 0 only when the relay path is up.
    int Join(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
             const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms);
    // 0 left, -1 paths could not all be stopped, -7 nothing was joined.
    int Disjoin(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet);

    static const char* Version();
    // Copies the 8 characters of the version, without a terminating zero;
    // -1 when size is below 8.
    int GetVersion(char* buf, int size);
    void SetProtocolVersion(unsigned char version);
    unsigned char ProtocolVersion();
    void SetTimeout(int write_timeout_ms, int read_timeout_ms);
    void SetSocketbufferSize(int recv_size, int send_size);
    // A connected socket for the next Join to run TLS over; the library owns it from then on.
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

    int MemberCount();
    void SetMemberCount(int count);
    int IncreaseMemberCount();
    int DecreaseMemberCount();

    const char* PhaseSpaceID();
    const char* IndentifierID();
    const char* BehaviorType();
    unsigned InstantTag();
    const char* RoomID() { return PhaseSpaceID(); }
    const char* UserID() { return IndentifierID(); }
    const char* UserInfo() { return BehaviorType(); }
    unsigned UserTag() { return InstantTag(); }

    void SetStunServer(const char* host, int port);
    // Entries "host:port", or "host" with ports[i] when that is not 0. A port
    // text that is no number logs and throws std::invalid_argument or
    // std::out_of_range; entries before it stay.
    void SetStunServers(const char** hosts, int* ports, int count);
    std::vector<stun_addr_t> GetStunServers();

    int GetLastError();
    int GetLastErrorStr(int code, char* buf, int size);
    int StrError(int code, char* buf, int size);

private:
    enum JoinState { kJoining = 0, kJoined = 1, kDisjoining = 2, kIdle = 3 };

    ZKNET_LOCAL void Construct();
    ZKNET_LOCAL void PrintConfig();
    ZKNET_LOCAL int WriteData(const char* operation, ZKNet::MESSAGE::TYPE type, char node, const char* data, int len,
                  bool record, bool dropable, int timeout_ms, unsigned* tags, int tag_count);

    std::vector<stun_addr_t> stun_servers_;
    std::mutex stun_mutex_;
    std::mutex member_count_mutex_;
    uint32_t member_count_ = 0;
    unsigned long id_;
    std::mutex join_mutex_;
    std::atomic<int> join_state_{kIdle};
    std::shared_ptr<EventHandler> event_handler_;
    std::shared_ptr<ConnectionConfig> config_;
};

extern "C" {
ZKNET_API ZKNetCL* NewZKNetCL();
ZKNET_API ZKNetCL* NewZKNetCLEx(int bucket_size, int max_packet_size);
ZKNET_API void DeleteZKNetCL(ZKNetCL* client);
}
