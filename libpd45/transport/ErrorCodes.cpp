/*
 * Keeps one process-wide error number behind a lock, composed from a transport and path base plus
 * a step, and maps the negative results of the library's operations to fixed texts. Set and Add go
 * through the lock, and the composed overloads compute their base with CalcRErrorCode first. Each
 * text lookup scans a small table, and the returned pointer is a string literal that stays valid
 * for the whole process.
 */
#include "ErrorCodes.h"

#include "Win32Compat.h"

#include <cstdlib>
#include <initializer_list>

// Start out null; this file never sets them.
TalmErrorNo* checkerror = nullptr;
TalmErrorNo* ErrorCheck = nullptr;
TalmErrorNo* TalmError = nullptr;

RErrorCode::RErrorCode() { InitializeCriticalSection(&lock_); }

RErrorCode* RErrorCode::GetInstance()
{
    static RErrorCode* instance = new RErrorCode;
    return instance;
}

void RErrorCode::SetRErrorCode(int value)
{
    EnterCriticalSection(&lock_);
    value_ = value;
    LeaveCriticalSection(&lock_);
}

void RErrorCode::SetRErrorCode(int commMode, bool proxy, int ipVersion, int step)
{
    SetRErrorCode(CalcRErrorCode(commMode, proxy, ipVersion) + step);
}

void RErrorCode::AddRErrorCode(int value)
{
    EnterCriticalSection(&lock_);
    value_ += value;
    LeaveCriticalSection(&lock_);
}

void RErrorCode::AddRErrorCode(int commMode, bool proxy, int ipVersion)
{
    AddRErrorCode(CalcRErrorCode(commMode, proxy, ipVersion));
}

// Bit 1 of commMode is tested before bit 4, and a mode with neither gives base 0. Any ipVersion
// other than 4 counts as 200. Example: commMode 1, proxy, IPv4 gives 3100; SetRErrorCode with step
// 7 stores 3107, which GetRErrorCode reports as 33107.
int RErrorCode::CalcRErrorCode(int commMode, bool proxy, int ipVersion)
{
    int base = 0;
    if (commMode & 1)
        base = proxy ? 3000 : 4000;
    else if (commMode & 4)
        base = proxy ? 5000 : 6000;
    return base + (ipVersion == 4 ? 100 : 200);
}

int RErrorCode::GetRErrorCode()
{
    EnterCriticalSection(&lock_);
    const int value = value_;
    LeaveCriticalSection(&lock_);
    // The sign is dropped, so a stored -5 and a stored 5 both read as 30005.
    return std::abs(value) + 30000;
}

namespace {

const char* const NotFound = "Error Check Not Found.";

struct Entry {
    std::initializer_list<int> codes;
    const char* text;
};

// The first entry that lists the code wins, and entries are tried in table order; a code found in
// no entry gives NotFound.
const char* lookup(int code, std::initializer_list<Entry> table)
{
    for (const Entry& entry : table)
        for (int c : entry.codes)
            if (c == code)
                return entry.text;
    return NotFound;
}

const char* const HandShakeRead = "DAZI HandShake ReadError.";
const char* const HandShakeLength = "DAZI HandShake Data Length Fail.";
const char* const HandShakeNotDazi = "Not DAZI HandShake Data.";
const char* const HandShakeTimeOut = "DAZI ServerHello TimeOut.";

} // namespace

TalmErrorNo* TalmErrorNo::Getinstance()
{
    static TalmErrorNo* instance = new TalmErrorNo;
    return instance;
}

// Does nothing: the instance from Getinstance is never freed.
void TalmErrorNo::DeleteInsance() {}

const char* TalmErrorNo::GetReadError(int code)
{
    return lookup(code, {
        {{-1}, "Read(socket) Length is Minus or Zero. GetLastError Check."},
        {{-2}, "IsReadable(Socket) Select Timeout."},
        {{-3}, "IsReadable(Socket) Socket error."},
        {{-10}, "REALSSL Socket Handshake Fail."},
        {{-101}, "DAZI Header Recv Fail."},
        {{-102}, "DAZI Socket Read Fail."},
        {{-103}, "DAZI Header Check Fail."},
    });
}

const char* TalmErrorNo::GetWriteError(int code)
{
    return lookup(code, {
        {{-1}, "IsWriteable(Socket) Max retry-count(3)."},
        {{-4, -10}, "Send(socket) fail. Network Status Check."},
        {{-1009}, "Send(socket) error Max retry-count(25 try)."},
    });
}

const char* TalmErrorNo::GetServerConnectError(int code)
{
    return lookup(code, {
        {{-1}, "Translate DNS->IP error."},
        {{-2000}, "Socket Connect Error."},
        {{-3000}, "Translate DNS->IP socket connect error."},
        {{-4000}, "SSL ServerInfo Setting Error."},
        {{-5000}, "SSL ClientInfo Setting Error."},
        {{-6000}, "Default Cert Setting Error."},
        {{-7000}, "Talmoro-SSL HandShake Fail."},
    });
}

const char* TalmErrorNo::GetP2PConnectError(int code)
{
    return lookup(code, {
        {{-24, -13}, "Changing Block mode failed."},
        {{-22, -12}, "Invalid socket return. socket()-function."},
        {{-11}, "Connect IP Length Error."},
        {{-7, -5}, "Connect fail - socket error return"},
        {{-4}, "Select Timeout."},
    });
}

const char* TalmErrorNo::GetListenError(int code)
{
    return lookup(code, {
        {{-1}, "Invalid_socket Error."},
        {{-2}, "Socket Bind Error."},
        {{-3}, "Socket Listen Function Error."},
    });
}

// Several step-specific codes share one text, so the text says what failed but not at which step.
const char* TalmErrorNo::GetDAZIAcceptError(int code)
{
    return lookup(code, {
        {{-83, -73, -63, -13}, HandShakeLength},
        {{-82, -72, -62, -52, -12}, HandShakeNotDazi},
        {{-81, -74, -71, -64, -61, -14, -11}, HandShakeRead},
        {{-9, -5}, "DAZI HandShake WriteError."},
        {{-1}, HandShakeTimeOut},
    });
}

const char* TalmErrorNo::GetDAZIHandShakeError(int code)
{
    return lookup(code, {
        {{-74, -71, -64, -61, -54, -51, -44, -41, -34, -31, -24, -21, -14, -11}, HandShakeRead},
        {{-73, -63, -53, -43, -33, -23, -13}, HandShakeLength},
        {{-72, -62, -52, -42, -32, -22, -12}, HandShakeNotDazi},
        {{-1}, HandShakeTimeOut},
    });
}

const char* TalmErrorNo::GetMakeSessionError(int code)
{
    return lookup(code, {
        {{-2}, "Product Setting Fail."},
        {{-4}, "MakeSession Socket Connect fail."},
        {{-5}, "User information send Fail."},
        {{-6}, "Server Login Fail."},
    });
}
