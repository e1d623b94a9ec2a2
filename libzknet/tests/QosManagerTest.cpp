// The quality bookkeeping of a path on a clock of the test's own: the stamps
// of outgoing video, the 4000 ms window of received video and the level it
// asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "qos_manager.h"

namespace {

struct TestClock {
    uint64_t now = 1000000;
    std::function<uint64_t()> Fn()
    {
        return [this] { return now; };
    }
};

TEST(QosManagerTest, OutgoingStamps)
{
    TestClock clock;
    QosManager qos(1, clock.Fn());
    // The first frame carries 0, every later one the interval since the one before.
    EXPECT_EQ(qos.GetTimestamp(0), 0u);
    clock.now += 40;
    EXPECT_EQ(qos.GetTimestamp(0), 40u);
    clock.now += 25;
    EXPECT_EQ(qos.GetTimestamp(0), 25u);
    // Nodes keep their own stamps; node 255 has no record.
    EXPECT_EQ(qos.GetTimestamp(7), 0u);
    EXPECT_EQ(qos.GetTimestamp(255), 0u);
    clock.now += 10;
    EXPECT_EQ(qos.GetTimestamp(255), 0u);
    // A window reset (also a level change of received video) restarts them.
    qos.reset(0);
    clock.now += 40;
    EXPECT_EQ(qos.GetTimestamp(0), 0u);
    qos.AddQosData(0, ZKNet::QOS::LEVEL_2, 40);
    clock.now += 40;
    EXPECT_EQ(qos.GetTimestamp(0), 0u) << "the level change reset the window";
}

// Received video stamped every `stamp` ms and arriving every `arrival` ms at
// `level`: nothing is asked for until 4000 ms of arrivals are summed; then
// the level asked for, if any, and a fresh window.
TEST(QosManagerTest, WindowAndLevels)
{
    struct Row {
        int level;  // in the received headers
        uint32_t stamp, arrival;
        int asked;  // 0: nothing
        int kept;   // the node's level afterwards
    };
    const Row rows[] = {
        {3, 40, 40, 2, 3},   // as fast as sent: one step better
        {1, 40, 40, 0, 1},   // the best already
        {6, 200, 30, 5, 6},  // faster than sent
        {4, 33, 45, 3, 4},   // slower: by the arrival interval, 40 to 50 ms
        {3, 33, 45, 0, 3},   // that level already
        {2, 20, 33, 1, 2},   // up to 33.3 ms
        {1, 20, 38, 2, 1},   // up to 40 ms
        {1, 20, 60, 4, 1},   // up to 66.6 ms
        {1, 20, 90, 5, 1},   // up to 100 ms
        {1, 33, 120, 6, 1},  // above 100 ms
        // Four bits that are no level leave the node at 4 (15 asked for 14).
        {15, 40, 40, 3, 4},
        {0, 40, 40, 3, 4},
        {7, 33, 45, 3, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.level) + ", stamped " + std::to_string(row.stamp) +
                     " ms, arriving every " + std::to_string(row.arrival) + " ms");
        TestClock clock;
        QosManager qos(1, clock.Fn());
        ZKNet::QOS::LEVEL asked = ZKNet::QOS::LEVEL_4;
        uint32_t summed = 0;
        bool first = true;
        while (summed < QosManager::kWindowMs) {
            if (!first) {
                clock.now += row.arrival;
                summed += row.arrival;
            }
            first = false;
            qos.AddQosData(0, static_cast<ZKNet::QOS::LEVEL>(row.level), row.stamp);
            if (summed < QosManager::kWindowMs)
                ASSERT_FALSE(qos.GetLevel(0, asked)) << "the window closed early, at " << summed << " ms";
        }
        EXPECT_EQ(qos.GetLevel(0, asked), row.asked != 0);
        if (row.asked != 0)
            EXPECT_EQ(asked, row.asked);
        EXPECT_EQ(qos.Level(0), row.kept) << "the node's level follows the received headers only";
        EXPECT_FALSE(qos.GetLevel(0, asked)) << "the window starts again";
    }
}

}  // namespace
