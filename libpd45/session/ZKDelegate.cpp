/*
 * Formats session events and hands them to the host's callback through one delegate made on first
 * use, and holds a session's make error, locking each read and write once sync mode is on.
 * `_zkinstance` points at the most recently constructed delegate, and only that delegate's
 * destructor clears it.
 */
#include "ZKDelegate.h"

#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

ZKDelegate_c* _zkinstance = nullptr;

ZKDelegate_c::ZKDelegate_c()
{
    std::snprintf(version_, sizeof version_, "ver 1.0 %s %s", __DATE__, __TIME__);
    _zkinstance = this;
}

ZKDelegate_c::~ZKDelegate_c()
{
    if (_zkinstance == this)
        _zkinstance = nullptr;
}

ZKDelegate_c* ZKDelegate_c::GetInstance()
{
    // Function-local static initialization runs this lambda once, so first calls made at the same
    // time still build a single delegate.
    static ZKDelegate_c* instance = [] {
        auto* made = new ZKDelegate_c;
        made->SetAllocated();
        return made;
    }();
    return instance;
}

void ZKDelegate_c::Call(int event, const char* format, ...)
{
    char text[2048];
    // Zeroing first leaves an empty string when format is null, so the callback still receives
    // valid text.
    std::memset(text, 0, sizeof text);
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    // Loading once keeps a concurrent Regist from changing the pointer between the test and the
    // call.
    if (PD_DELEGATE_CALLBACK callback = callback_.load()) {
        // Marks this thread as inside a host callback while it runs, which CloseSession checks
        // with HostCallback::active.
        HostCallback inside;
        callback(event, text);
    }
}

ErrorNumber::~ErrorNumber()
{
    if (sync_ == 1)
        DeleteCriticalSection(&lock_);
}

void ErrorNumber::SetSyncMode()
{
    if (sync_ == 1)
        return;
    InitializeCriticalSection(&lock_);
    sync_ = 1;
}

void ErrorNumber::set_error_number(int value)
{
    if (sync_ == 1)
        EnterCriticalSection(&lock_);
    value_ = value;
    if (sync_ == 1)
        LeaveCriticalSection(&lock_);
}

int ErrorNumber::get_error_number()
{
    if (sync_ == 1)
        EnterCriticalSection(&lock_);
    const int value = value_;
    if (sync_ == 1)
        LeaveCriticalSection(&lock_);
    return value;
}
