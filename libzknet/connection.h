// Connection: one transport path of a joined client (the relay path of a
// join, or the direct path of the upgrade). It owns the transport, the ring
// of outgoing packets, a queue of control packets, and its own message
// handlers with their member table and quality manager. Two threads run per
// path: the write thread sends the control packets, then the ring; the read
// thread reads messages, answers keep-alive requests and events, hands data
// to the data handler and keeps a quiet path alive with requests of its own.
//
// A path stops in one of three ways (ZKNet::DISJOIN::TYPE); a relay path then
// tells the server with DISCONNECT. No thread ever joins itself: a path
// released or stopped on one of its own threads lets that thread end alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_buf.h"
#include "connection_config.h"
#include "data_message_handler.h"
#include "event_message_handler.h"
#include "magic_ring_buffer.h"
#include "network.h"
#include "phase_space_manager.h"
#include "qos_manager.h"
#include "safe_queue.h"
#include "zknet_types.h"

class ClientLink;
class EventHandler;
struct PathThread;
class ZKVoiceNet;
namespace ZKPSnet {
class DataHeaderPacker;
class TextPacker;
}

bool IsDataMessage(int type);
bool IsSuccess(int result);
const char* EventToString(int result);
int ErrorNumber();

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static constexpr int kEncodedFrameSize = 50;
    static constexpr int kEncodedFrames = 15;
    static constexpr int kAudioFrameSize = 320;
    // The coded-frame message is packed in a buffer of this size.
    static constexpr int kEncodedPacketSize = 1024;
    // A control packet (keep-alive, acknowledgement) may take this long to write.
    static constexpr int kControlWriteTimeoutMs = 3000;
    // Control packets the write thread writes at most before the ring's
    // packets get their turn.
    static constexpr int kControlPerTurn = 8;
    // After a relay took everything up to DISCONNECT, the stop waits this
    // long for the relay to end the connection before it ends it itself.
    static constexpr int kRelayEndWaitMs = 1000;
    // A direct path handed back to the relay path: once the peer has taken
    // everything and nothing more moved for this long, the stop no longer
    // waits for the peer's end.
    static constexpr int kPeerEndWaitMs = 1000;
    // A stop with a time-out ends within it and this margin (DISCONNECT and
    // the end of the connection after the flushing).
    static constexpr int kStopMarginMs = 1000;
    // Unsent bytes a path's socket holds at most (beyond them a write waits).
    static constexpr int kUnsentBound = 16384;
    // Of what the socket holds when a flush begins, at most this much counts
    // towards the flush's ceiling.
    static constexpr long long kCountedSocketBytes = 256 * 1024;

    Connection(std::shared_ptr<ConnectionConfig> config, std::shared_ptr<EventHandler> events,
               std::shared_ptr<Network> network, unsigned long id, std::shared_ptr<ClientLink> link);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Start();
    // read_to_peers_end: a direct path's flush for the client's return to
    // the relay path (DisconnectP2P); its read thread goes on delivering
    // until the peer's end (see Stop).
    int Stop(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet, bool read_to_peers_end = false);
    void JoinWorkThread();
    // The client (its id) of the path whose read or write thread this is;
    // 0 on any other thread.
    static unsigned long ClientOfThisThread();
    bool IsAlive();
    // A stop is under way (see Stop): a lookup passes over the path and
    // leaves it to that stop, which may wait long (a hand-over).
    bool IsStopping();
    // A direct path whose write side has ended while its read thread, not
    // told to stop, reads on to the peer's end (see ReadHandler): a lookup
    // passes over it too, until that end or the reading's ceiling.
    bool ReadsOn();
    // The stop handed the direct transport to the read thread, which closes
    // it at its own end: the hole-punching instance's socket is still in use.
    bool LeftToReader() const { return left_to_reader_.load(); }
    NETWORK_TYPE ConnectionType() const { return type_; }

    // Packs and queues one data message (see the write side below): 0, or
    // -1 when it could not be queued whole.
    int WriteData(int message_type, char node, bool use_record, const char* data, int len, bool dropable, int unused,
                  int timeout, const unsigned* tags, int ntags);
    int SetEnableAudioCodec(bool on, int bits_per_sample, int sample_rate);
    bool DecodeData(unsigned tag, char* data, int len, char* out, int* out_len);
    void SetQosLevel(ZKNet::QOS::LEVEL level) { qos_level_.store(static_cast<uint32_t>(level)); }
    ZKNet::QOS::LEVEL QosLevel() const { return static_cast<ZKNet::QOS::LEVEL>(qos_level_.load()); }
    // Queues one packed packet as it is: the ring's result.
    int MagicWrite(const char* packet, int len, int timeout);
    void SetTimeout(int write_timeout_ms, int read_timeout_ms);
    // Asks the read thread to drop every message being put together.
    void ResetBuffer() { reset_buffer_.store(true); }
    void TryStopReadHandler();
    void TryStopWriteHandler();
    // Writes one DISCONNECT (relay paths) with that limit (0: none): true
    // when it was taken whole.
    bool SendDisconnectPacket(int timeout_ms);
    void ExceptionCallbackHandler(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data,
                                  int length);
    bool IsDisjoinOrIng();
    int ReadData(ByteBuf& buf, FixedPacker& header, int timeout) { return network_->ReadData(buf, header, timeout); }
    // Handles one whole message the read thread read (it lies in buf from
    // index 0): data to the data handler, keep-alive answered, events to the
    // event handler with the answers they leave queued for the write thread.
    // The handler's result; the path goes on reading when IsSuccess holds.
    int HandleMessage(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    std::shared_ptr<Network> network() const { return network_; }
    // Whether a full ring drops packets (the voice codec is on), and how
    // many packets a full ring dropped.
    bool RingClearing() const { return ring_.IsClearing(); }
    // Received messages being put together right now.
    size_t PendingMessages() const { return data_handler_.PendingMessages(); }
    // Writers asleep on this path's full ring.
    int SleepingWriters() const { return ring_.SleepingWriters(); }
    uint64_t DroppedPackets() const { return dropped_packets_.load(); }
    // Control packets waiting for the write thread right now.
    size_t ControlQueued() { return control_.size(); }

private:
    using Clock = std::chrono::steady_clock;

    void WriteHandler();
    // Whether the stop under way drops the rest of the write thread's batch.
    bool DropsRest() const;
    // How long the whole stop may take, from its beginning.
    long long StopCeilingMs(ZKNet::DISJOIN::TYPE type, int limit_ms);
    bool WriteLoopEnded(int limit_ms, Clock::time_point deadline);
    void ReadHandler();
    void EndOfThread();
    // Joins a thread taken out of its slot, or lets it go on itself.
    void JoinTaken(std::shared_ptr<PathThread>& thread, bool writer, int type);
    bool WriteFragments(ZKPSnet::DataHeaderPacker& packer, const char* data, int len, int timeout);
    bool WriteTextPieces(ZKPSnet::TextPacker& packer, const char* data, int len, int timeout);
    bool WriteEncodeData(ZKPSnet::DataHeaderPacker& packer, const char* data, int len, int timeout);
    void PushControl(const char* data, size_t len, ControlKind kind);
    int Cap(const ZKPSnet::DataHeaderPacker& packer) const;

    std::shared_ptr<ConnectionConfig> config_;
    std::shared_ptr<EventHandler> events_;
    NETWORK_TYPE type_;
    PhaseSpaceManager members_;
    QosManager qos_;
    EventMessageHandler event_handler_;
    DataMessageHandler data_handler_;
    std::atomic<uint32_t> qos_level_{ZKNet::QOS::LEVEL_4};
    std::shared_ptr<Network> network_;
    const uint32_t bucket_size_;
    MagicRingBuffer ring_;
    SafeQueue<char> control_;
    std::shared_ptr<PathThread> write_thread_;
    std::shared_ptr<PathThread> read_thread_;
    std::atomic<uint64_t> dropped_packets_{0};
    std::atomic<uint64_t> refused_answers_{0};
    std::mutex encoded_lock_;  // writers of several threads may send audio
    char encoded_audio_[kEncodedFrameSize * kEncodedFrames] = {0};
    uint32_t encoded_count_ = 0;
    ByteBuf ping_req_;
    ByteBuf ping_resp_;
    // The disconnect callback was called (by the first of the two threads
    // to end; the second does not wait for it).
    std::atomic<bool> disconnect_called_{false};
    // The path's end was reported to the host (one READ or WRITE exception
    // per run of the path, whichever thread fails first).
    std::atomic<bool> end_reported_{false};
    // The read thread read the peer's end where a message would begin (a
    // direct path's peer that went back to the relay path).
    std::atomic<bool> peer_ended_{false};
    // A direct path's read thread reads on after the write side ended, until
    // this time at the latest (the epoch: it does not read on).
    std::atomic<Clock::time_point> read_on_until_{Clock::time_point{}};
    // Sets the time above unless it was set.
    void ReadOnUntil(Clock::time_point until);
    // Who closes a direct path's transport: the stopper (as on every path),
    // the read thread at its end (a stop left it reading on), or the stopper
    // again once the read thread has ended.
    enum TransportOwner { kStopper, kLeftToReader, kReaderEnded };
    std::atomic<int> transport_owner_{kStopper};
    std::atomic<bool> left_to_reader_{false};
    std::mutex thread_lock_;
    // A thread taken out of its slot under thread_lock_ and being joined
    // outside it (guarded by thread_lock_): any other caller that wants it
    // joined waits on joined_ until it is, except the path's own threads,
    // which that joiner may be waiting for.
    bool joining_write_ = false;
    bool joining_read_ = false;
    std::condition_variable joined_;
    std::atomic<bool> read_running_{false};
    std::atomic<bool> write_running_{false};
    std::atomic<bool> write_loop_running_{false};
    // The write thread has ended (or was never started): a stop waits for
    // this, not for the loop flag, which a thread just started has not set yet.
    std::atomic<bool> write_ended_{true};
    // The stop asks for DISCONNECT; whoever takes it (the write thread as
    // its last write, or the stop itself) sends it once.
    std::atomic<bool> disconnect_wanted_{false};
    std::atomic<bool> disconnect_written_{false};
    // The write loop ended as the stop asked (everything it let through was
    // written), not on a failure.
    std::atomic<bool> flushed_{false};
    std::atomic<int> stop_type_{ZKNet::DISJOIN::IMMEDIATE};
    std::atomic<int> stop_timeout_{0};
    std::atomic<Clock::time_point> stop_started_{Clock::time_point{}};
    // Bytes of packets in the ring or the write thread's batch, not yet
    // handed to the transport (what a flush still has to send).
    std::atomic<int64_t> ring_bytes_{0};
    // A stop runs once; a second one waits for it to finish (see Stop).
    enum StopState { kRunning, kStopping, kStopped };
    std::mutex stop_mutex_;
    std::condition_variable stop_done_;
    StopState stop_state_ = kRunning;
    std::thread::id stopper_;
    std::atomic<bool> reset_buffer_{false};
    // The client's voice codec (kept in the link, shared by its paths).
    std::shared_ptr<ZKVoiceNet> VoiceCodec() const;
    unsigned long thiz_;
    std::shared_ptr<ClientLink> link_;
};
