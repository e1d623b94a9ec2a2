// QosManager: quality bookkeeping of one path. It stamps outgoing video with
// the interval since the previous frame, measures incoming video (stamped
// intervals against arrival intervals over a 4000 ms window) and from that
// decides the quality level (1 best to 6) this client asks the server for.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "zknet_types.h"

struct _QosData {
    uint32_t level = ZKNet::QOS::LEVEL_4;
    uint32_t count = 0;
    uint64_t last_send_time = 0;  // ms, the previous outgoing video frame
    uint32_t send_sum = 0;        // ms, summed stamped intervals of received frames
    uint32_t receive_sum = 0;     // ms, summed arrival intervals
    uint64_t last_receive_time = 0;
};

class QosManager {
public:
    static constexpr int MAX_NODE_NUMBER = 255;
    static constexpr uint32_t kWindowMs = 4000;

    // now_ms gives the current time in ms (a steady clock unless a test
    // gives its own); it must never be 0.
    explicit QosManager(unsigned long id, std::function<uint64_t()> now_ms = {});

    // The interval since the node's previous call; 0 on the first call.
    uint32_t GetTimestamp(uint8_t node);
    // Records one received video frame.
    void AddQosData(uint8_t node, ZKNet::QOS::LEVEL level, uint32_t timestamp);
    // Closes a full window; true when a new level is to be requested.
    bool GetLevel(uint8_t node, ZKNet::QOS::LEVEL& level);
    void reset(uint8_t node);
    ZKNet::QOS::LEVEL Level(uint8_t node);

private:
    void ResetLocked(_QosData& d);

    // One lock for the table: the read thread measures node 0 while threads
    // writing video stamp it.
    std::mutex mutex_;
    _QosData data_[MAX_NODE_NUMBER];
    std::function<uint64_t()> now_ms_;
    unsigned long id_;
};
