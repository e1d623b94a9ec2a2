#include "Win32Compat.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

namespace {

struct ThreadObject {
    pthread_t id{};
    bool started = false;
    bool joined = false;
    // The id is written (under joinLock) before this is set: from then on
    // a thread can tell its own handle without the lock, which a thread
    // joining it holds until it has ended.
    std::atomic<bool> known{false};
    pthread_mutex_t joinLock = PTHREAD_MUTEX_INITIALIZER;
};

// True when the handle's thread is the calling one. Before its id is known
// (Create_Thread still under way) the answer waits for the start to settle.
bool ownThread(ThreadObject* thread)
{
    if (!thread->known.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&thread->joinLock);
        pthread_mutex_unlock(&thread->joinLock);
    }
    return thread->known.load(std::memory_order_acquire) && pthread_equal(thread->id, pthread_self());
}

struct EventObject {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t signalled;
    int32_t manualReset;
};

timespec monotonicDeadline(unsigned long milliseconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(milliseconds % 1000) * 1000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

unsigned long waitEvent(EventObject* event, unsigned long milliseconds)
{
    if (pthread_mutex_lock(&event->mutex) != 0)
        return WAIT_FAILED;
    const timespec deadline = monotonicDeadline(milliseconds);
    unsigned long result = WAIT_OBJECT_0;
    // Loop on the flag: a wake-up without a signal is not a signal, and a
    // waiter that times out leaves a signal that came in the meantime alone.
    while (event->signalled == 0) {
        if (milliseconds == 0) {
            result = WAIT_TIMEOUT;
            break;
        }
        const int rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            result = event->signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            break;
        }
        if (rc != 0 && rc != EINTR) {
            result = WAIT_FAILED;
            break;
        }
    }
    // An auto-reset event is consumed only by the waiter that got it.
    if (result == WAIT_OBJECT_0 && event->manualReset != 1)
        event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return result;
}

} // namespace

int InitializeCriticalSection(pthread_mutex_t* cs) { return pthread_mutex_init(cs, nullptr); }
int DeleteCriticalSection(pthread_mutex_t* cs) { return pthread_mutex_destroy(cs); }
int EnterCriticalSection(pthread_mutex_t* cs) { return pthread_mutex_lock(cs); }
int LeaveCriticalSection(pthread_mutex_t* cs) { return pthread_mutex_unlock(cs); }
bool TryEnterCriticalSection(pthread_mutex_t* cs) { return pthread_mutex_trylock(cs) == 0; }

int closesocket(int fd) { return close(fd); }
int GetLastError() { return errno; }
int WSAGetLastError() { return errno; }

void Sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int CopyMemory(char* destination, const char* source, int count)
{
    if (count > 0)
        std::memmove(destination, source, static_cast<size_t>(count));
    return 0;
}

void OutputDebugString(const char*) {}

void* GetQorvitHandle(void** out, QORVIT_ENUM kind)
{
    if (kind != QORVIT_THREAD && kind != QORVIT_EVENT)
        return nullptr;
    auto* handle = new (std::nothrow) QorvitHandle{nullptr, kind};
    if (!handle)
        return nullptr;
    if (kind == QORVIT_THREAD)
        handle->object = new (std::nothrow) ThreadObject;
    else
        handle->object = new (std::nothrow) EventObject{};
    if (!handle->object) {
        delete handle;
        return nullptr;
    }
    if (out)
        *out = handle;
    return handle;
}

// The handle is published (and the thread started) while its join lock is
// held: a thread that meets the handle early, the new thread included,
// waits in WaitForSingleObject until the start is settled and then joins.
bool Create_Thread(void*& handle, void* (*body)(void*), void* argument)
{
    void* made = GetQorvitHandle(nullptr, QORVIT_THREAD);
    if (!made)
        return false;
    auto* thread = static_cast<ThreadObject*>(static_cast<QorvitHandle*>(made)->object);
    pthread_mutex_lock(&thread->joinLock);
    handle = made;
    thread->started = pthread_create(&thread->id, nullptr, body, argument) == 0;
    const bool started = thread->started;
    if (started)
        thread->known.store(true, std::memory_order_release);
    pthread_mutex_unlock(&thread->joinLock);
    return started;
}

void* CreateEvent(void*, int manualReset, int, const char*)
{
    void* made = GetQorvitHandle(nullptr, QORVIT_EVENT);
    if (!made)
        return nullptr;
    auto* handle = static_cast<QorvitHandle*>(made);
    auto* event = static_cast<EventObject*>(handle->object);
    event->signalled = 0;
    event->manualReset = manualReset;
    pthread_condattr_t attr;
    bool ok = pthread_mutex_init(&event->mutex, nullptr) == 0;
    if (ok) {
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        ok = pthread_cond_init(&event->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
        if (!ok)
            pthread_mutex_destroy(&event->mutex);
    }
    if (!ok) {
        delete event;
        delete handle;
        return nullptr;
    }
    return handle;
}

int SetEvent(void* handle)
{
    auto* h = static_cast<QorvitHandle*>(handle);
    if (!h || h->kind != QORVIT_EVENT)
        return 0;
    auto* event = static_cast<EventObject*>(h->object);
    pthread_mutex_lock(&event->mutex);
    event->signalled = 1;
    const int rc = event->manualReset == 1 ? pthread_cond_broadcast(&event->cond)
                                           : pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return rc == 0 ? 1 : 0;
}

int ResetEvent(void* handle)
{
    auto* h = static_cast<QorvitHandle*>(handle);
    if (!h || h->kind != QORVIT_EVENT)
        return 0;
    auto* event = static_cast<EventObject*>(h->object);
    pthread_mutex_lock(&event->mutex);
    event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return 1;
}

unsigned long WaitForSingleObject(void* handle, unsigned long milliseconds)
{
    auto* h = static_cast<QorvitHandle*>(handle);
    if (!h)
        return WAIT_FAILED;
    if (h->kind == QORVIT_THREAD) {
        auto* thread = static_cast<ThreadObject*>(h->object);
        // A thread never waits for itself: the join would fail (EDEADLK),
        // and a handle taken for joined would be freed under the running
        // thread. It stays to be joined by another thread, which may be
        // holding the join lock for that already.
        if (ownThread(thread))
            return WAIT_FAILED;
        pthread_mutex_lock(&thread->joinLock);
        unsigned long result = WAIT_OBJECT_0;
        if (thread->started && !thread->joined) {
            if (pthread_join(thread->id, nullptr) == 0)
                thread->joined = true;
            else
                result = WAIT_FAILED;
        }
        pthread_mutex_unlock(&thread->joinLock);
        return result;
    }
    if (h->kind == QORVIT_EVENT)
        return waitEvent(static_cast<EventObject*>(h->object), milliseconds);
    return WAIT_FAILED;
}

bool IsCurrentThread(void* handle)
{
    auto* h = static_cast<QorvitHandle*>(handle);
    if (!h || h->kind != QORVIT_THREAD)
        return false;
    return ownThread(static_cast<ThreadObject*>(h->object));
}

int TerminateThread(void*, unsigned long) { return 0; }

int CloseHandle(void* handle)
{
    auto* h = static_cast<QorvitHandle*>(handle);
    if (!h)
        return 0;
    if (h->kind == QORVIT_EVENT) {
        auto* event = static_cast<EventObject*>(h->object);
        pthread_cond_destroy(&event->cond);
        pthread_mutex_destroy(&event->mutex);
        delete event;
    } else if (h->kind == QORVIT_THREAD) {
        auto* thread = static_cast<ThreadObject*>(h->object);
        // A thread nobody waited for is detached so that it does not linger
        // as a zombie once it ends.
        pthread_mutex_lock(&thread->joinLock);
        if (thread->started && !thread->joined)
            pthread_detach(thread->id);
        pthread_mutex_unlock(&thread->joinLock);
        pthread_mutex_destroy(&thread->joinLock);
        delete thread;
    } else {
        return 0;
    }
    delete h;
    return 1;
}
