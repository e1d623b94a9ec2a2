// A scoped hold on a critical section (a plain, non-recursive mutex).
#pragma once

#include "Win32Compat.h"

class IFSyncCS {
public:
    IFSyncCS() = default;
    explicit IFSyncCS(pthread_mutex_t* cs) { EnterCS(cs); }
    ~IFSyncCS() { ReleaseCS(); }
    IFSyncCS(const IFSyncCS&) = delete;
    IFSyncCS& operator=(const IFSyncCS&) = delete;

    void EnterCS(pthread_mutex_t* cs)
    {
        if (!cs)
            return;
        ReleaseCS();
        held = cs;
        EnterCriticalSection(cs);
    }
    void ReleaseCS()
    {
        if (held) {
            LeaveCriticalSection(held);
            held = nullptr;
        }
    }
    // Takes over a section the caller already holds.
    void SetCS(pthread_mutex_t* cs)
    {
        if (cs)
            held = cs;
    }
    static int init_cs(pthread_mutex_t* cs) { return InitializeCriticalSection(cs); }
    static int delete_cs(pthread_mutex_t* cs) { return DeleteCriticalSection(cs); }

private:
    pthread_mutex_t* held = nullptr;
};
