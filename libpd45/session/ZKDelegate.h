// The process-wide delegate that passes session events (tunnel status
// changes, reconnection progress) to the host's callback, and the
// make-session error holder of a session object.
#pragma once

#include "PD45Types.h"
#include "Win32Compat.h"

#include <atomic>

#define PD45_API __attribute__((visibility("default")))

class ZKDelegate_c {
public:
    // The instance, made on first use and kept until the process ends
    // (library threads may raise events while the process exits).
    static ZKDelegate_c* GetInstance();

    // Replaces the host callback (null: events are dropped).
    void Regist(PD_DELEGATE_CALLBACK callback) { callback_.store(callback); }
    // Formats the text (at most 2047 characters) and calls the host
    // callback on the calling thread, when one is registered.
    virtual void Call(int event, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* Version() const { return version_; }
    bool Isallocated() const { return allocated_; }
    void SetAllocated() { allocated_ = true; }

private:
    ZKDelegate_c();
    ~ZKDelegate_c();

    std::atomic<PD_DELEGATE_CALLBACK> callback_{nullptr};
    bool allocated_ = false;
    char version_[72] = {};
};

extern "C" {
// The delegate instance; null until the first use.
extern PD45_API ZKDelegate_c* _zkinstance;
}

// The error number of the last MakeSession(Ex) of one session object
// (700001-700008; 0 when none). Locked once SetSyncMode has run.
class ErrorNumber {
public:
    ErrorNumber() = default;
    ~ErrorNumber();
    ErrorNumber(const ErrorNumber&) = delete;
    ErrorNumber& operator=(const ErrorNumber&) = delete;

    void set_error_number(int value);
    int get_error_number();
    // Switches locking on, once.
    void SetSyncMode();

private:
    int32_t value_ = 0;
    int32_t sync_ = 0;
    CRITICAL_SECTION lock_;
};
