// Dispatch of named calls to registered observers. An observer lists the call
// paths it listens to; its target offers operations by exact name (the
// stand-in for calling a method by its selector). A path matches an observer
// without regard to letter case, but only an operation of exactly that name
// is invoked; a target without it is skipped.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executors.h"
#include "platform/Semaphore.h"

// What an observer's target offers: operations by name, taking the call's
// argument.
class FunctionTarget {
public:
    using Operation = std::function<void(const std::any& argument)>;
    virtual ~FunctionTarget() = default;
    // The operation of exactly this name, or none.
    virtual std::optional<Operation> operationNamed(const std::string& name) = 0;
};

// A target whose operations are a table filled by its owner.
class FunctionTargetTable : public FunctionTarget {
public:
    void addOperation(const std::string& name, Operation operation);
    std::optional<Operation> operationNamed(const std::string& name) override;

private:
    std::mutex mutex_;
    std::map<std::string, Operation> operations_;
};

struct FunctionCall {
    std::string observerPath;
    std::any observerArg;        // copied when set
    std::int64_t queueType = 0;  // 0 serial, 1 concurrent (the caller waits), others: nothing
};

struct FunctionObserver {
    std::vector<std::string> observerPaths;
    FunctionTarget* target = nullptr;  // not owned
};

class FunctionQueue {
public:
    explicit FunctionQueue(const std::string& name = "global");
    ~FunctionQueue();
    FunctionQueue(const FunctionQueue&) = delete;
    FunctionQueue& operator=(const FunctionQueue&) = delete;

    void registObserver(const FunctionObserver& observer);
    void callObserverWithPath(const std::string& path, const std::any& arg, std::int64_t type);
    // Type 0: queued on the serial queue (at most 100 queued or running; the
    // next caller waits for one to end). Type 1: run on the concurrent queue
    // while the caller waits. Any other type: nothing.
    void callObserver(const FunctionCall& call);
    // The observers listening to `path`, compared without regard to case.
    std::vector<FunctionObserver> targetObserverList(const std::string& path);

private:
    void invoke(const FunctionCall& call);

    std::mutex mutex_;
    std::vector<FunctionObserver> observers_;
    curalis::platform::Semaphore slots_{100};
    std::unique_ptr<curalis::platform::SerialExecutor> serial_;
    std::unique_ptr<curalis::platform::ConcurrentExecutor> concurrent_;
};

class FunctionQueueManager {
public:
    static FunctionQueueManager& sharedInstance();
    FunctionQueueManager() = default;

    // Makes the global queue and the (empty) table of named queues, once.
    void initializeGlobalFunctionQueue();
    // Makes a queue under `name` unless one exists; without the global queue
    // there is no table yet and nothing happens.
    void generateCustomFunctionQueue(const std::string& name);
    std::shared_ptr<FunctionQueue> getCustomFunctionQueue(const std::string& name);
    std::shared_ptr<FunctionQueue> globalFunctionQueue();
    void setGlobalFunctionQueue(std::shared_ptr<FunctionQueue> queue);

private:
    std::mutex mutex_;
    std::shared_ptr<FunctionQueue> global_;
    std::optional<std::map<std::string, std::shared_ptr<FunctionQueue>>> named_;
};
