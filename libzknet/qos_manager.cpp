/*
 * Keeps per-node video timing under one mutex. The sending side stamps each frame with the
 * interval since that node's previous stamp. The receiving side sums those stamps against measured
 * arrival gaps. Once the arrival gaps cover a 4000 ms window, GetLevel compares the two averages
 * to pick the level to ask for. A level change, a closed window and a reset all clear the sums and
 * both last times, so each window measures frames of one level only.
 */
#include "qos_manager.h"

#include <chrono>

#include "log.h"

namespace {

// Steady time cannot step backwards, so now - last never wraps.
uint64_t SteadyMs()
{
    using namespace std::chrono;
    // Offset by one so that the first reading is never 0 ("no time yet").
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}

}  // namespace

QosManager::QosManager(unsigned long id, std::function<uint64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : SteadyMs), id_(id)
{
}

uint32_t QosManager::GetTimestamp(uint8_t node)
{
    if (node >= MAX_NODE_NUMBER)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    _QosData& d = data_[node];
    uint64_t now = now_ms_();
    // 0 means no earlier stamp since creation or reset, so the first frame after a reset carries
    // 0.
    if (d.last_send_time == 0) {
        d.last_send_time = now;
        return 0;
    }
    uint32_t interval = static_cast<uint32_t>(now - d.last_send_time);
    d.last_send_time = now;
    return interval;
}

void QosManager::AddQosData(uint8_t node, ZKNet::QOS::LEVEL level, uint32_t timestamp)
{
    if (node >= MAX_NODE_NUMBER)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    _QosData& d = data_[node];
    // A header's four bits can also say 0 or 7 to 15, which are no levels:
    // such a frame is measured but leaves the node's level, from which the
    // level asked for next is derived (15 would have asked for 14).
    const bool isLevel = level >= ZKNet::QOS::LEVEL_1 && level <= ZKNet::QOS::LEVEL_6;
    if (isLevel && static_cast<uint32_t>(level) != d.level) {
        ZKLOG_D(id_, "change qos: %d / %d\n", static_cast<int>(d.level), static_cast<int>(level));
        d.level = static_cast<uint32_t>(level);
        // This also clears last_send_time, so the node's next GetTimestamp returns 0 again.
        ResetLocked(d);
    }
    ++d.count;
    d.send_sum += timestamp;
    uint64_t now = now_ms_();
    // The first arrival of a window only sets the mark, so receive_sum holds count-1 gaps while
    // send_sum holds count stamps.
    if (d.last_receive_time != 0)
        d.receive_sum += static_cast<uint32_t>(now - d.last_receive_time);
    d.last_receive_time = now;
}

bool QosManager::GetLevel(uint8_t node, ZKNet::QOS::LEVEL& level)
{
    if (node >= MAX_NODE_NUMBER)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    _QosData& d = data_[node];
    // Until 4000 ms of arrival gaps are summed, nothing is cleared and false is returned.
    if (d.receive_sum < kWindowMs || d.count == 0)
        return false;
    // The sums are divided as integers first, so averages are whole ms: a send_sum of 4100 over
    // 123 frames gives 33.
    double send = static_cast<double>(d.send_sum / d.count);
    double receive = static_cast<double>(d.receive_sum / d.count);
    ZKLOG_D(id_, "average timestamp: send %f / receive %f\n", send, receive);
    bool request = false;
    int requested = static_cast<int>(d.level);
    // Frames that arrive no slower than they were sent ask for one level better (a lower number),
    // unless the level is already 1.
    if (send >= receive) {
        if (d.level >= 2) {
            requested = static_cast<int>(d.level) - 1;
            request = true;
        }
    } else {
        // The level is picked from the arrival gap alone: 45 ms gives 3 and 120 ms gives 6. A
        // request is made only when this differs from the current level.
        if (receive <= 33.3)
            requested = 1;
        else if (receive <= 40)
            requested = 2;
        else if (receive <= 50)
            requested = 3;
        else if (receive <= 66.6)
            requested = 4;
        else if (receive <= 100)
            requested = 5;
        else
            requested = 6;
        request = requested != static_cast<int>(d.level);
    }
    // d.level stays unchanged until a frame of the new level arrives in AddQosData.
    ResetLocked(d);
    if (request) {
        level = static_cast<ZKNet::QOS::LEVEL>(requested);
        ZKLOG_I(id_, "Request QoS Level%d", requested);
    }
    return request;
}

void QosManager::reset(uint8_t node)
{
    if (node >= MAX_NODE_NUMBER)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked(data_[node]);
}

void QosManager::ResetLocked(_QosData& d)
{
    d.count = 0;
    d.last_send_time = 0;
    d.send_sum = 0;
    d.receive_sum = 0;
    d.last_receive_time = 0;
}

ZKNet::QOS::LEVEL QosManager::Level(uint8_t node)
{
    // Out-of-range nodes report level 4, the default _QosData starts with.
    if (node >= MAX_NODE_NUMBER)
        return ZKNet::QOS::LEVEL_4;
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<ZKNet::QOS::LEVEL>(data_[node].level);
}
