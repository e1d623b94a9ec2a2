/*
 * Dispatches named calls to observers. A call's path is matched case-insensitively against each
 * registered observer's paths, and each match's target is then asked for the operation named
 * exactly by the path, which receives the call's argument. Serial calls go to a one-thread
 * executor gated by a 100-slot semaphore; concurrent calls run on a four-thread executor while the
 * caller waits. The manager keeps one global queue plus a table of named queues, and that table
 * exists only after initializeGlobalFunctionQueue.
 */
#include "util/FunctionQueue.h"

#include <strings.h>

void FunctionTargetTable::addOperation(const std::string& name, Operation operation)
{
    std::lock_guard lock(mutex_);
    // A second operation under the same name replaces the first.
    operations_[name] = std::move(operation);
}

std::optional<FunctionTarget::Operation> FunctionTargetTable::operationNamed(const std::string& name)
{
    std::lock_guard lock(mutex_);
    auto it = operations_.find(name);
    if (it == operations_.end())
        return std::nullopt;
    // Returns a copy of the operation, so the caller runs it after this table's lock is released.
    return it->second;
}

FunctionQueue::FunctionQueue(const std::string& name)
    : serial_(std::make_unique<curalis::platform::SerialExecutor>("com.talmoro.function.serial." + name)),
      concurrent_(std::make_unique<curalis::platform::ConcurrentExecutor>(4, "com.talmoro.function.concurrent." + name))
{
}

// Queued calls finish before the queues go away.
FunctionQueue::~FunctionQueue() = default;

void FunctionQueue::registObserver(const FunctionObserver& observer)
{
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
}

void FunctionQueue::callObserverWithPath(const std::string& path, const std::any& arg, std::int64_t type)
{
    callObserver(FunctionCall{path, arg, type});
}

std::vector<FunctionObserver> FunctionQueue::targetObserverList(const std::string& path)
{
    std::lock_guard lock(mutex_);
    std::vector<FunctionObserver> found;
    for (const auto& observer : observers_) {
        for (const auto& p : observer.observerPaths) {
            // The size test rejects most paths cheaply; strcasecmp ignores ASCII letter case, so
            // "Reload" matches a listed "reload".
            if (p.size() == path.size() && ::strcasecmp(p.c_str(), path.c_str()) == 0) {
                found.push_back(observer);
                // An observer that lists the same path twice is still collected only once.
                break;
            }
        }
    }
    // The observers are returned as copies, so invoke runs targets without holding mutex_ and an
    // operation may itself call registObserver.
    return found;
}

void FunctionQueue::invoke(const FunctionCall& call)
{
    for (const auto& observer : targetObserverList(call.observerPath)) {
        if (observer.target == nullptr)
            continue;
        // The lookup uses the call's path in its exact case: a listed path "reload" matches a call
        // "Reload", but the target then needs an operation named "Reload".
        if (auto operation = observer.target->operationNamed(call.observerPath))
            (*operation)(call.observerArg);
    }
}

void FunctionQueue::callObserver(const FunctionCall& call)
{
    if (call.queueType == 0) {
        // Blocks while 100 serial calls are queued or running; the slot is given back inside the
        // task after invoke, so the count covers both.
        slots_.wait();
        // The call is captured by value because this method returns before the task runs.
        serial_->post([this, call] {
            invoke(call);
            slots_.signal();
        });
    } else if (call.queueType == 1) {
        // Capturing the call by reference holds because sync returns only after the task has
        // finished.
        concurrent_->sync([this, &call] { invoke(call); });
    }
}

FunctionQueueManager& FunctionQueueManager::sharedInstance()
{
    // The heap instance is never deleted, so no destructor runs for it at exit.
    static FunctionQueueManager* const instance = new FunctionQueueManager();
    return *instance;
}

void FunctionQueueManager::initializeGlobalFunctionQueue()
{
    std::lock_guard lock(mutex_);
    if (global_)
        return;
    global_ = std::make_shared<FunctionQueue>("global");
    // An engaged but empty table; until this runs, generateCustomFunctionQueue does nothing and
    // getCustomFunctionQueue returns null.
    named_.emplace();
}

void FunctionQueueManager::generateCustomFunctionQueue(const std::string& name)
{
    std::lock_guard lock(mutex_);
    // A name that is already taken keeps its existing queue.
    if (!named_ || named_->count(name))
        return;
    (*named_)[name] = std::make_shared<FunctionQueue>(name);
}

std::shared_ptr<FunctionQueue> FunctionQueueManager::getCustomFunctionQueue(const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (!named_)
        return nullptr;
    auto it = named_->find(name);
    // Null for an unknown name.
    return it == named_->end() ? nullptr : it->second;
}

std::shared_ptr<FunctionQueue> FunctionQueueManager::globalFunctionQueue()
{
    std::lock_guard lock(mutex_);
    return global_;
}

void FunctionQueueManager::setGlobalFunctionQueue(std::shared_ptr<FunctionQueue> queue)
{
    std::lock_guard lock(mutex_);
    // Accepts null and leaves the named table untouched.
    global_ = std::move(queue);
}
