// Keyed timers, the receiver registry and the option table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/ProcessUtilities.h"

using namespace std::chrono_literals;

namespace {
struct Counter : QXTimerManagerDelegate {
    std::atomic<int> fired{0};
    std::string lastKey;
    std::mutex m;
    void onProcessWithKey(const std::string& key) override
    {
        std::lock_guard lock(m);
        lastKey = key;
        ++fired;
    }
};
}  // namespace

TEST(QXTimerManager, OneTimerPerKeyFiresOnceAndAStoppedKeyNever)
{
    QXTimerManager timers;
    Counter a, b;
    EXPECT_EQ(timers.registTimer(0.9, "A", &a), 0);  // 0 whole seconds: at once
    EXPECT_EQ(timers.registTimer(0.9, "A", &a), 1);
    EXPECT_EQ(timers.registTimer(1.0, "B", &b), 0);
    EXPECT_TRUE(timers.keyIsContain("B"));
    timers.stopTimer("B");
    EXPECT_FALSE(timers.keyIsContain("B"));
    for (int i = 0; i < 500 && a.fired == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(a.fired, 1);
    EXPECT_EQ(a.lastKey, "A");
    EXPECT_FALSE(timers.keyIsContain("A"));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(b.fired, 0) << "a stopped key is not reported";
    EXPECT_EQ(a.fired, 1);
    EXPECT_EQ(timers.registTimer(0, "B", &b), 0) << "a stopped key can be registered anew";
}

TEST(GlobalDelegateModule, TheFirstReceiverOfAKeyStays)
{
    GlobalDelegateModule registry;
    int first = 1, second = 2;
    EXPECT_TRUE(registry.registReceiver(&first, "k"));
    EXPECT_FALSE(registry.registReceiver(&second, "k"));
    EXPECT_EQ(registry.getReceiver("k"), &first);
    EXPECT_EQ(registry.getAllKeys(), std::vector<std::string>{"k"});
    EXPECT_TRUE(registry.removeRecevier("k"));
    EXPECT_FALSE(registry.removeRecevier("k"));
    EXPECT_EQ(registry.getReceiver("k"), nullptr);
}

TEST(ApplicationArgumentsManager, OptionsTakeTheNextArgument)
{
    struct Case {
        std::vector<std::string> argv;
        std::map<std::string, std::optional<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {{"/bin/app", "-mode", "test", "-v"}, {{"mode", "test"}, {"v", std::nullopt}}},
        {{"/bin/app", "-a", "-b", "c"}, {{"a", "-b"}, {"b", std::nullopt}}},
        {{"/bin/app", "-x", "1", "-x", "2"}, {{"x", "2"}}},
        {{"-self", "p"}, {{"self", "p"}}},
    };
    for (const auto& c : cases) {
        ApplicationArgumentsManager args(c.argv);
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(args.getValueWithOption(name), value) << name;
        }
    }
}
