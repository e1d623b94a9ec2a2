#include "zknet_cl.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <mbedtls/error.h>
#include <stdexcept>
#include <thread>

#include "connection_config.h"
#include "error_controller.h"
#include "event_handler.h"
#include "json_text.h"
#include "log.h"

namespace {

const char kVersion[] = "2.3.0.15";

// The largest bucket whose packets still take a remaining length of two
// bytes, which the fragmenting writer reserves room for, and a floor that
// leaves room for a header, fields and some payload.
constexpr int kMaxBucketSize = 16391;
constexpr int kMinBucketSize = 64;

const char* Flag(bool on) { return on ? "true" : "false"; }

}  // namespace

// ---- construction ------------------------------------------------------------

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
    event_handler_ = std::make_shared<EventHandler>(id_);
    join_state_.store(kIdle);
    // A write to a closed socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    ErrCtrl::GetInstance();
    ZKLOG_I(id_, "ZKNetCL version %s", kVersion);
}

ZKNetCL::~ZKNetCL()
{
    ZKLOG_I(id_, "Start Destroy.");
    Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
    ZKLOG_I(id_, "All connection stoping..");
    ZKLOG_I(id_, "All connection stopped");
    join_state_.store(kIdle);
    ZKLOG_I(id_, "Completed, Destroy.");
    event_handler_->Reset();
    ZKLOG_D(id_, "~ZKNetCL");
}

// ---- join and disjoin ----------------------------------------------------------

int ZKNetCL::Join(const char* host, const char* port, const char* phase_space_id, char phase_space_type,
                  const char* identifier_id, const char* behavior_type, bool p2p, int timeout_ms)
{
    config_->p2p = p2p;
    if (config_->p2p && (config_->video_record || config_->audio_record)) {
        ZKLOG_I(id_, "recording mode on, disable P2P mode");
        config_->p2p = false;
    }
    ZKLOG_I(id_, "Start Join");
    config_->host = host != nullptr ? host : "";
    config_->port = port != nullptr ? port : "";
    config_->phase_space_id = phase_space_id != nullptr ? phase_space_id : "";
    config_->phase_space_type = phase_space_type;
    config_->identifier_id = identifier_id != nullptr ? identifier_id : "";
    config_->behavior_type = behavior_type != nullptr ? behavior_type : "";
    PrintConfig();

    int result = ZKNETCL_ERROR;
    {
        std::lock_guard<std::mutex> lock(join_mutex_);
        switch (join_state_.load()) {
        case kJoining:
            return ZKNETCL_ERROR;
        case kJoined:
            ZKLOG_W(id_, "Already connected.");
            return ZKNETCL_ERROR_ALREADY_CONNECTED;
        case kDisjoining:
            break;
        default:
            join_state_.store(kJoining);
            ErrCtrl::GetInstance()->SetError(ZKNET_NO_ERROR);
            // The relay transport and its path are not part of this build, so
            // no connection can be made: the join fails and nothing is ever
            // reported as joined.
            ZKLOG_E(id_, "Join failed: no relay transport in this build");
            break;
        }
    }
    join_state_.store(kIdle);
    return result;
}

int ZKNetCL::Disjoin(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet)
{
    ZKLOG_I(id_, "Start, Disjoin.");
    switch (join_state_.load()) {
    case kDisjoining:
        ZKLOG_I(id_, "Already disconnecting.");
        return 0;
    case kIdle:
        ZKLOG_I(id_, "Already disconnected.");
        return ZKNETCL_ERROR_NOT_CONNECTED;
    case kJoining:
        // A join in progress: when its mutex is free it is just finishing.
        if (join_mutex_.try_lock()) {
            join_state_.store(kDisjoining);
            join_mutex_.unlock();
        }
        break;
    default:
        break;
    }
    try {
        if (join_mutex_.try_lock()) {
            join_state_.store(kDisjoining);
            // Every path would be stopped here with (type, timeout_ms,
            // no_disconnect_packet); this build holds none.
            join_state_.store(kIdle);
            join_mutex_.unlock();
        } else {
            ZKLOG_I(id_, "End Disjoin, there are no connections");
            join_state_.store(kIdle);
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

void ZKNetCL::SetSocket(int fd) { config_->socket = fd; }
void ZKNetCL::SetVideoRecord(bool on) { config_->video_record = on; }
void ZKNetCL::SetAudioRecord(bool on) { config_->audio_record = on; }
void ZKNetCL::SetAEC(bool on) { config_->aec = on; }

int ZKNetCL::SetEnableAudioCodec(bool on, int bits_per_sample, int sample_rate)
{
    config_->enable_audio_codec = on;
    if (!on)
        return 0;
    // The codec is switched on the first path; without one there is nothing to switch.
    ZKLOG_W(id_, "SetEnableAudioCodec failed, ZKNETCL_ERROR_NOT_CONNECTED");
    return ZKNETCL_ERROR_NOT_CONNECTED;
}

bool ZKNetCL::GetEnableAudioCodec() { return config_->enable_audio_codec; }

bool ZKNetCL::DecodeData(unsigned tag, char* data, int len, char* out, int* out_len)
{
    ZKLOG_W(id_, "DecodeData failed, ZKNETCL_ERROR_NOT_CONNECTED");
    return false;
}

int64_t ZKNetCL::GetTimeStamp(char** cursor)
{
    int64_t value;
    std::memcpy(&value, *cursor, sizeof(value));
    *cursor += sizeof(value);
    return value;
}

char* ZKNetCL::GetAudioData(char** cursor)
{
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

// Paths are made by a join over the relay transport, which this build does
// not have yet: no write, codec or path query ever finds one, so each answers
// as the client does without a path.
int ZKNetCL::WriteData(const char* operation, ZKNet::MESSAGE::TYPE type, char node, const char* data, int len,
                       bool record, bool dropable, int timeout_ms, unsigned* tags, int tag_count)
{
    ZKLOG_W(id_, "%s failed, ZKNETCL_ERROR_NOT_CONNECTED", operation);
    return ZKNETCL_ERROR_NOT_CONNECTED;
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
    ZKLOG_W(id_, "MagicWrite failed, there is no connection");
    return ZKNETCL_ERROR_NOT_CONNECTED;
}

// ---- paths ---------------------------------------------------------------------------

void ZKNetCL::SetQosLevel(ZKNet::QOS::LEVEL level) {}
int ZKNetCL::QosLevel() { return ZKNet::QOS::LEVEL_1; }
int ZKNetCL::GetConnectionType() { return 0; }
bool ZKNetCL::IsAlive() { return false; }
bool ZKNetCL::IsP2PEstablished() { return false; }

bool ZKNetCL::IsDisjoinOrIng()
{
    int state = join_state_.load();
    return state == kIdle || state == kDisjoining;
}

int ZKNetCL::ConnectionCount() { return 0; }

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

// ---- STUN list -------------------------------------------------------------------------

void ZKNetCL::SetStunServer(const char* host, int port)
{
    if (host == nullptr)
        return;
    std::lock_guard<std::mutex> lock(stun_mutex_);
    stun_servers_.assign(1, stun_addr_t{host, port});
}

void ZKNetCL::SetStunServers(const char** hosts, int* ports, int count)
{
    if (hosts == nullptr || count < 1)
        return;
    std::lock_guard<std::mutex> lock(stun_mutex_);
    stun_servers_.clear();
    for (int i = 0; i < count; ++i) {
        if (hosts[i] == nullptr)
            continue;
        std::string text = hosts[i];
        size_t colon = text.find(':');
        if (colon == std::string::npos) {
            if (ports != nullptr && ports[i] != 0)
                stun_servers_.push_back(stun_addr_t{text, ports[i]});
            continue;
        }
        std::string port_text = text.substr(colon + 1);
        int port = 0;
        if (!port_text.empty()) {
            try {
                port = std::stoi(port_text);
            } catch (const std::exception& e) {
                ZKLOG_W(id_, "SetStunServers error, Please check STUN address and number of STUNS parameter [%s]",
                        e.what());
                throw;
            }
        }
        stun_servers_.push_back(stun_addr_t{text.substr(0, colon), port});
    }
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
