/*
 * Gives C callers an opaque handle to a CZKNet4 session object, and each export passes its call
 * through to that object's method of the same name. GetPD4Net creates the handle and DeletePD4Net
 * destroys it. The exports that take a handle test it for null first; with a null handle they call
 * nothing and answer -1 or, for GetPeerName, a shared empty text. SetDelegate, GetRErrorCode and
 * SetLogBlankType ignore the handle and go to process-wide singletons instead.
 */
#include "PD45Exports.h"

#include "ErrorCodes.h"
#include "ZKDelegate.h"
#include "ZKNet4.h"

#include <new>

// Zero-initialised at load; exported under this plain C name, so its 256-byte size is part of the
// library's interface.
char ZKNET_VER[256] = {};

namespace {
// A plain cast back from void*: only a pointer GetPD4Net returned and DeletePD4Net has not yet
// freed gives a usable object; any other non-null value is not detected.
CZKNet4* session(void* handle) { return static_cast<CZKNet4*>(handle); }
// One zero byte, handed out as GetPeerName's answer for a null handle; it is not const because the
// export returns char*.
char emptyText[1] = {};
} // namespace

extern "C" {

// With nothrow, a failed allocation returns null instead of throwing, and every later call then
// sees the null handle.
void* GetPD4Net() { return new (std::nothrow) CZKNet4; }

// Deleting null does nothing, so a null handle is accepted here too; a freed handle must not be
// passed again.
void DeletePD4Net(void* handle) { delete session(handle); }

int MakeSession(void* handle, tagRNOpt option, _tagSERVERLOGININFO login, _tagNETWORKINFO network)
{
    return handle ? session(handle)->MakeSession(option, login, network) : -1;
}

int MakeSessionEx(void* handle, _tagSERVERLOGININFO_IN login, _tagNETWORKINFO_IN network)
{
    return handle ? session(handle)->MakeSessionEx(login, network) : -1;
}

int CloseSession(void* handle) { return handle ? session(handle)->CloseSession() : -1; }

int Write(void* handle, char* data, int length) { return handle ? session(handle)->Write(data, length) : -1; }

int WriteExact(void* handle, char* data, int length)
{
    return handle ? session(handle)->WriteExact(data, length) : -1;
}

int Read(void* handle, char* buffer, int length) { return handle ? session(handle)->Read(buffer, length) : -1; }

int ReadExact(void* handle, char* buffer, int length, int seconds, int microseconds)
{
    return handle ? session(handle)->ReadExact(buffer, length, seconds, microseconds) : -1;
}

int IsReadable(void* handle, int seconds, int microseconds)
{
    return handle ? session(handle)->IsReadable(seconds, microseconds) : -1;
}

int GetConnectPath(void* handle) { return handle ? session(handle)->GetConnectPath() : -1; }

int GetConnectType(void* handle) { return handle ? session(handle)->GetConnectType() : -1; }

int GetTunnelStatus(void* handle) { return handle ? session(handle)->GetTunnelStatus() : -1; }

void SetMsgHandle(void* handle, void* messageHandle, unsigned int message)
{
    if (handle)
        session(handle)->SetMsgHandle(messageHandle, message);
}

void SetLogFunction(void* handle, PD_LOG_FUNCTION fn, void* user)
{
    if (handle)
        session(handle)->SetLogFunction(fn, user);
}

void SetReConnectStateCallbackFunc(void* handle, PD_RECONNECT_STATE_CALLBACK callback)
{
    if (handle)
        session(handle)->SetReConnectStateCallbackFunc(callback);
}

void SetReConnectStateCallbackFuncEx(void* handle, PD_RECONNECT_STATE_CALLBACK_EX callback, void* user)
{
    if (handle)
        session(handle)->SetReConnectStateCallbackFuncEx(callback, user);
}

int GetThreadNumber(void* handle) { return handle ? session(handle)->GetThreadNumber() : -1; }

int GetListenIP(void* handle, char* buffer, int size)
{
    return handle ? session(handle)->GetListenIP(buffer, size) : -1;
}

int GetListenPort(void* handle) { return handle ? session(handle)->GetListenPort() : -1; }

void EnforceGateway(void* handle)
{
    if (handle)
        session(handle)->EnforceGateway();
}

char* GetPeerName(void* handle) { return handle ? session(handle)->GetPeerName() : emptyText; }

void SetEncKey(void* handle, char* key, int length)
{
    if (handle)
        session(handle)->SetEncKey(key, length);
}

int StartWait(void*, int) { return 0; }

int StopWait(void*) { return 0; }

int GetSocketFD(void* handle) { return handle ? session(handle)->GetSocketFD() : -1; }

int TSS(void*, int) { return -1; }

int SetOpt(void* handle, int level, int option, void* value, int length)
{
    return handle ? session(handle)->SetOpt(level, option, value, length) : -1;
}

int GetOpt(void* handle, int level, int option, void* value, int length)
{
    return handle ? session(handle)->GetOpt(level, option, value, length) : -1;
}

// The callback goes to one shared registry, so it applies to every session in the process, not
// just this handle's.
void SetDelegate(void*, PD_DELEGATE_CALLBACK callback) { ZKDelegate_c::GetInstance()->Regist(callback); }

int GetRErrorCode(void*) { return RErrorCode::GetInstance()->GetRErrorCode(); }

void SetLogBlankType(void*, BLANK_TYPE type) { BlankMessage::SetBlankType(type); }

} // extern "C"
