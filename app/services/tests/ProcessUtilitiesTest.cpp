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

// Each step holds whatever the pace of the calls: a key held for an hour is
// still registered at the next call (a key that fires at once may already
// have fired), and a stopped key is checked once a timer due after its own
// has fired.
TEST(QXTimerManager, OneTimerPerKeyFiresOnceAndAStoppedKeyNever)
{
    Counter a, b;  // outlive the manager, whose last timers may still fire
    QXTimerManager timers;
    EXPECT_EQ(timers.registTimer(3600.5, "A", &a), 0);
    EXPECT_EQ(timers.registTimer(0, "A", &b), 1) << "a key already registered changes nothing";
    EXPECT_TRUE(timers.keyIsContain("A"));
    timers.stopTimer("A");
    EXPECT_FALSE(timers.keyIsContain("A"));

    // Stopped well before its two seconds are up; the next key's timer is
    // due a second after it.
    EXPECT_EQ(timers.registTimer(2.0, "B", &b), 0);
    timers.stopTimer("B");
    EXPECT_EQ(timers.registTimer(3.9, "C", &a), 0);  // 3 whole seconds
    for (int i = 0; i < 1000 && a.fired == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(a.fired, 1);
    {
        std::lock_guard lock(a.m);
        EXPECT_EQ(a.lastKey, "C");
    }
    EXPECT_FALSE(timers.keyIsContain("C")) << "a key that fired is free again";
    EXPECT_EQ(b.fired, 0) << "a stopped key is not reported, nor a registration that changed nothing";

    EXPECT_EQ(timers.registTimer(0.9, "B", &b), 0) << "a stopped key can be registered anew";  // 0 s: at once
    for (int i = 0; i < 1000 && b.fired == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(b.fired, 1);
    EXPECT_EQ(a.fired, 1);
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
