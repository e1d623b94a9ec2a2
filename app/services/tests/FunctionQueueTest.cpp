// Named calls reach the observers that listen to their path, in order for
// serial calls, and the property dump's layout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/DescriptionPropertyModule.h"
#include "util/FunctionQueue.h"

// Registers the path in three spellings and checks that fifty serial calls reach the single real
// operation in the order they were made.
TEST(FunctionQueue, SerialCallsRunInOrderOnObserversOfThePath)
{
    // Targets outlive the queue, whose destruction waits for queued calls.
    FunctionTargetTable target;
    FunctionTargetTable other;  // listens to the path but has no such operation
    std::mutex m;
    std::vector<int> seen;
    FunctionQueue queue("test");
    // The operation runs on the queue's thread, so seen is guarded by m.
    target.addOperation("onValue:", [&](const std::any& arg) {
        std::lock_guard lock(m);
        seen.push_back(std::any_cast<int>(arg));
    });
    queue.registObserver({{"ONVALUE:"}, &target});
    queue.registObserver({{"onvalue:"}, &other});
    queue.registObserver({{"somethingElse:"}, &target});

    // Path lookup ignores case, so the ONVALUE: and onvalue: entries match and somethingElse: does
    // not.
    EXPECT_EQ(queue.targetObserverList("OnValue:").size(), 2u);
    // Call type 0 queues serially, so these fifty values must arrive in order.
    for (int i = 0; i < 50; ++i)
        queue.callObserverWithPath("onValue:", i, 0);
    queue.callObserverWithPath("onValue:", 99, 1);  // concurrent: runs while the caller waits
    // Polls for up to ten seconds until all 51 values arrive, holding the lock only while reading
    // the count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(m);
            if (seen.size() == 51 || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 51u);
    // The concurrent call may land anywhere, so it is filtered out before the serial order is
    // checked.
    std::vector<int> serial;
    for (int v : seen)
        if (v != 99)
            serial.push_back(v);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(serial[static_cast<std::size_t>(i)], i);
}

// The path match ignores case, but the target's operation name must match exactly, and an unknown
// call type invokes nothing, so only the second call counts.
TEST(FunctionQueue, OnlyTheExactOperationNameIsInvoked)
{
    FunctionTargetTable target;
    std::atomic<int> calls{0};
    FunctionQueue queue("exact");
    target.addOperation("onValue:", [&](const std::any&) { ++calls; });
    queue.registObserver({{"onValue:"}, &target});
    queue.callObserverWithPath("ONVALUE:", 1, 1);  // path matches, no operation of that name
    queue.callObserverWithPath("onValue:", 1, 1);
    queue.callObserverWithPath("onValue:", 1, 7);  // unknown type: nothing
    EXPECT_EQ(calls.load(), 1);
}

// generateCustomFunctionQueue does nothing before the global queue exists. Afterwards, repeating
// either initializeGlobalFunctionQueue or generateCustomFunctionQueue keeps the first queue.
TEST(FunctionQueueManager, NamedQueuesNeedTheGlobalQueueFirst)
{
    FunctionQueueManager manager;
    manager.generateCustomFunctionQueue("a");
    EXPECT_EQ(manager.getCustomFunctionQueue("a"), nullptr);
    manager.initializeGlobalFunctionQueue();
    auto global = manager.globalFunctionQueue();
    ASSERT_NE(global, nullptr);
    manager.initializeGlobalFunctionQueue();
    EXPECT_EQ(manager.globalFunctionQueue(), global);
    manager.generateCustomFunctionQueue("a");
    auto a = manager.getCustomFunctionQueue("a");
    ASSERT_NE(a, nullptr);
    manager.generateCustomFunctionQueue("a");
    EXPECT_EQ(manager.getCustomFunctionQueue("a"), a);
}

namespace {

// Its single property has the type code "Tq", which the dump prints as "q".
struct Inner : Describable {
    std::string className() const override { return "Inner"; }
    std::vector<DescribedProperty> declaredProperties() const override { return {{"port", "Tq", "443", nullptr}}; }
};

struct Outer : Describable {
    Inner inner;
    std::string className() const override { return "Outer"; }
    std::vector<DescribedProperty> declaredProperties() const override
    {
        // The second entry has an empty type and points at inner, which privateDescriptionProperty
        // descends into when Inner's class is listed.
        return {{"name", "T@\"NSString\"", "box", nullptr}, {"inner", "", "<Inner>", &inner}};
    }
};

}  // namespace

TEST(DescriptionPropertyModule, DumpsOwnPropertiesAndDescendsIntoListedClasses)
{
    Outer outer;
    // The top-level dump frames the property lines with a header and a footer naming the class,
    // and prints a nested object's value text followed by its class name.
    EXPECT_EQ(DescriptionPropertyModule::descriptionAllProperty(outer),
              "\n----------------- object(Outer) property -----------------\n"
              "name: box (@\"NSString\")\n"
              "inner: <Inner> (Inner)\n"
              "--------------- object(Outer) property end ---------------");
    // With Inner listed, its properties appear inside doubled braces, indented one tab, in place
    // of its value text; both forms drop the leading 'T' of the type.
    EXPECT_EQ(DescriptionPropertyModule::privateDescriptionProperty(outer, {"Inner"}, 0),
              "name: box (@\"NSString\")\n"
              "inner: {{\n"
              "\tport: 443 (q)\n"
              "}} (Inner)\n");
}
