// The one worker thread of a diagnosis run. The window starts a run on it,
// asks it for cancellation at every stop poll, and can start the next run
// only after the previous thread has exited, so one sequencer never runs
// twice at once and nothing of an old run reaches a new one.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class DiagnosisWorker {
public:
    DiagnosisWorker() = default;
    // Waits for a running body to end (it sees the cancellation at its next
    // stop poll).
    ~DiagnosisWorker();
    DiagnosisWorker(const DiagnosisWorker&) = delete;
    DiagnosisWorker& operator=(const DiagnosisWorker&) = delete;

    // Starts `body` on a new thread. Refused (false) while the thread of the
    // previous run has not exited. `exited`, when given, is called on that
    // thread after the body has returned, when isRunning() is already false.
    bool start(std::function<void()> body, std::function<void()> exited = {});
    // Asks the running body to stop; it sees this at its next poll.
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    // True from start() until the body has returned.
    bool isRunning() const { return running_.load(); }
    // Waits for the current thread, if any.
    void join();

private:
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> running_{false};
};
