// Windows-named thread, event and socket helpers over POSIX threads.
//
// The library's classes are written against these names; nothing else in the
// library calls the thread functions of the platform directly. Waits return
// WAIT_OBJECT_0 (0), WAIT_TIMEOUT (258) or WAIT_FAILED (0xFFFFFFFF).
//
// Threads are never cancelled from outside: a thread that is cancelled while
// it holds a lock leaves the lock held for good, so every worker of the
// library ends by its own stop flag (and a socket shutdown that wakes it).
#pragma once

#include <cstdint>
#include <pthread.h>

#ifndef WAIT_OBJECT_0
#define WAIT_OBJECT_0 0UL
#define WAIT_TIMEOUT 258UL
#define WAIT_FAILED 0xFFFFFFFFUL
#endif
// The "wait for ever" value the library's callers pass.
#define PD45_INFINITE_WAIT 268435455UL

typedef pthread_mutex_t CRITICAL_SECTION;

enum QORVIT_ENUM : int32_t { QORVIT_THREAD = 0, QORVIT_EVENT = 1 };

// The handle record: the kind's object and the kind.
struct QorvitHandle {
    void* object;
    QORVIT_ENUM kind;
};

int InitializeCriticalSection(pthread_mutex_t* cs);
int DeleteCriticalSection(pthread_mutex_t* cs);
int EnterCriticalSection(pthread_mutex_t* cs);
int LeaveCriticalSection(pthread_mutex_t* cs);
bool TryEnterCriticalSection(pthread_mutex_t* cs);

int closesocket(int fd);
int GetLastError();
int WSAGetLastError();
void Sleep(int milliseconds);
int CopyMemory(char* destination, const char* source, int count);
void OutputDebugString(const char* text);

// Makes an empty handle of the kind (0 thread, 1 event) and stores it in
// *out; null (and *out untouched) for any other kind.
void* GetQorvitHandle(void** out, QORVIT_ENUM kind);
// Starts body(argument) on a new joinable thread; the handle is stored in
// `handle` before the thread starts, and a wait on it that comes before
// Create_Thread has returned still joins the thread. False when the thread
// did not start (the caller still frees the handle with CloseHandle).
bool Create_Thread(void*& handle, void* (*body)(void*), void* argument);
// A non-signalled event; manualReset 1 keeps it set until ResetEvent.
void* CreateEvent(void* attributes, int manualReset, int initialState, const char* name);
int SetEvent(void* handle);
int ResetEvent(void* handle);
// Events: 0 signalled, 258 time-out, 0xFFFFFFFF failure. Threads: joins
// (once; a later wait returns at once) and returns 0; the calling thread's
// own handle is not joined (0xFFFFFFFF) and stays joinable by another.
unsigned long WaitForSingleObject(void* handle, unsigned long milliseconds);
// True when the handle is the calling thread's own (a thread cannot wait
// for itself).
bool IsCurrentThread(void* handle);
// Does not stop the thread (see the note at the top); returns 0.
int TerminateThread(void* handle, unsigned long exitCode);
int CloseHandle(void* handle);
