/*
 * Runs each diagnosis body on its own std::thread, one at a time. start refuses while a body runs,
 * joins a finished thread first, and then launches the next; the mutex keeps start and join off
 * the thread object together.
 */
#include "DiagnosisWorker.h"

DiagnosisWorker::~DiagnosisWorker()
{
    cancel();
    join();
}

bool DiagnosisWorker::start(std::function<void()> body, std::function<void()> exited)
{
    std::lock_guard lock(mutex_);
    if (running_.load())
        return false;
    // The previous body has returned; its thread is about to end.
    if (thread_.joinable())
        thread_.join();
    cancelled_.store(false);
    running_.store(true);
    // The lambda captures this, so the worker must outlive the thread, which the destructor's
    // cancel and join ensure.
    thread_ = std::thread([this, body = std::move(body), exited = std::move(exited)] {
        body();
        running_.store(false);
        if (exited)
            exited();
    });
    return true;
}

void DiagnosisWorker::join()
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        thread_.join();
}
