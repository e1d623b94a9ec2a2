// A stand-in libpd45 for the binding's tests: it exports the session
// functions under their C names (variants leave some out), records every
// call in order, keeps the bytes of the records MakeSessionEx receives, and
// serves Read/Write from a scripted byte stream. Tests reach its state
// through the stub_* functions. Not a session library: nothing connects.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/PD45Types.h"

// C names with default visibility, so a loader that looks the functions up by name finds them
// whatever the build's default symbol visibility is.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One lock guards all the state below. Every export and stub_* function holds it for its whole
// body, except TSS, which touches no state, and MakeSessionEx, which drops it around the callbacks
// it raises.
std::mutex g_mutex;
// Only its address matters: GetPD4Net hands it out, and the other exports compare their handle
// with it, either recording ":bad-handle" or failing.
int g_session;  // the address is the session handle
// One line per call in call order, e.g. "GetPD4Net\nSetLogFunction\nMakeSessionEx\n", read back
// through stub_calls.
std::string g_calls;
// Raw bytes of the records from the last MakeSessionEx, zeroed by stub_reset, for byte-wise
// comparison through stub_records.
unsigned char g_login[sizeof(_tagSERVERLOGININFO_IN)];
unsigned char g_network[sizeof(_tagNETWORKINFO_IN)];
int g_makeResult = 0;
int g_makeDelayMs = 0;
// Stays -1 until the host's log function has been called since the last reset.
int g_logResult = -1;  // what the host's log function returned (1 true, 0 false)
PD_LOG_FUNCTION g_log = nullptr;
void* g_logUser = nullptr;
PD_RECONNECT_STATE_CALLBACK g_reconnect = nullptr;
PD_RECONNECT_STATE_CALLBACK_EX g_reconnectEx = nullptr;
void* g_reconnectUser = nullptr;

// Scripted stream: Read and ReadExact take from g_input, WriteExact appends.
std::string g_input;
// Offset of the next unread byte of g_input. Read and ReadExact both advance it, so they consume
// one shared stream.
std::size_t g_inputPos = 0;
std::string g_written;
std::string g_io;  // "W<n> " per WriteExact, "R<asked> " per Read, "X<n> " per ReadExact
int g_writeCalls = 0;
// When WriteExact's running call count equals this, that call returns -1 and appends nothing; e.g.
// stub_fail_write(2) fails the second write.
int g_failWriteAt = 0;  // 1-based; 0 never

// SetOpt/GetOpt record: "S<level>/<id>/<length>[=<text or int>] " and "G<level>/<id>/<length> ".
std::string g_options;
int g_setOptCalls = 0;
int g_failSetOptAt = 0;
// What the SetOpt call chosen by g_failSetOptAt returns.
int g_failSetOptValue = 1;
int g_getOptCalls = 0;
int g_failGetOptAt = 0;
// Written by GetOpt into 4- or 8-byte buffers, truncated to 32 bits for the former.
std::int64_t g_getOptValue = 0;

// The caller already holds g_mutex.
void note(const char* name, void* handle)
{
    g_calls += name;
    if (handle != &g_session) g_calls += ":bad-handle";
    g_calls += '\n';
}

}  // namespace

// ---- the library's exports ---------------------------------------------

STUB_EXPORT void* GetPD4Net()
{
    std::lock_guard lock(g_mutex);
    g_calls += "GetPD4Net\n";
#ifdef STUB_NO_SESSION
    return nullptr;
#else
    return &g_session;
#endif
}

STUB_EXPORT void DeletePD4Net(void* h)
{
    std::lock_guard lock(g_mutex);
    note("DeletePD4Net", h);
}

STUB_EXPORT int MakeSession(void* h, tagRNOpt, _tagSERVERLOGININFO, _tagNETWORKINFO)
{
    std::lock_guard lock(g_mutex);
    note("MakeSession", h);
    return g_makeResult;
}

STUB_EXPORT int MakeSessionEx(void* h, _tagSERVERLOGININFO_IN login, _tagNETWORKINFO_IN network)
{
    // Snapshot taken under the lock, so the callbacks below run without it. std::mutex is not
    // recursive, so a callback that re-entered an export would otherwise deadlock.
    PD_LOG_FUNCTION log;
    void* user;
    int delay;
    {
        std::lock_guard lock(g_mutex);
        note("MakeSessionEx", h);
        std::memcpy(g_login, &login, sizeof g_login);
        std::memcpy(g_network, &network, sizeof g_network);
        log = g_log;
        user = g_logUser;
        delay = g_makeDelayMs;
    }
    // The library logs through the host's function and raises its reconnect
    // callbacks from its own threads; once here is enough to show they are live.
    if (log) {
        // The log function's answer is kept so a test can read through stub_log_result whether the
        // host accepted the message.
        const bool kept = log(user, 101, "%s", "stub login");
        std::lock_guard lock(g_mutex);
        g_logResult = kept ? 1 : 0;
    }
    if (g_reconnect) g_reconnect(0, 1);
    if (g_reconnectEx) g_reconnectEx(0, 1, g_reconnectUser);
    // The sleep runs outside the lock, so other threads can still call the stub while a session
    // set-up is slow.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(g_mutex);
    return g_makeResult;
}

STUB_EXPORT int CloseSession(void* h)
{
    std::lock_guard lock(g_mutex);
    note("CloseSession", h);
    return 0;
}

// The "W<n> " entry is recorded even for a failing call. The scheduled failure is checked before
// appending, so a failed write leaves g_written unchanged. A bad handle still appends but returns
// -1.
STUB_EXPORT int WriteExact(void* h, char* data, int length)
{
    std::lock_guard lock(g_mutex);
    ++g_writeCalls;
    g_io += "W" + std::to_string(length) + " ";
    if (g_failWriteAt == g_writeCalls) return -1;
    g_written.append(data, static_cast<std::size_t>(length));
    return h == &g_session ? 0 : -1;
}

STUB_EXPORT int Write(void* h, char* data, int length) { return WriteExact(h, data, length); }

// Returns up to length bytes and 0 once the input is used up or the handle is wrong; e.g. with 10
// bytes queued, three Read(h, b, 4) calls return 4, 4, 2, then 0.
STUB_EXPORT int Read(void* h, char* buffer, int length)
{
    std::lock_guard lock(g_mutex);
    g_io += "R" + std::to_string(length) + " ";
    // g_inputPos never passes g_input.size(): Read advances by at most what is left, ReadExact
    // only when enough is left, and both stub_set_input and stub_reset set it back to 0.
    const std::size_t left = g_input.size() - g_inputPos;
    const std::size_t n = std::min(left, static_cast<std::size_t>(length));
    if (n == 0 || h != &g_session) return 0;
    std::memcpy(buffer, g_input.data() + g_inputPos, n);
    g_inputPos += n;
    return static_cast<int>(n);
}

// All or nothing: with 3 bytes left, ReadExact for 4 returns -3 and leaves those 3 bytes unread.
STUB_EXPORT int ReadExact(void* h, char* buffer, int length, int, int)
{
    std::lock_guard lock(g_mutex);
    g_io += "X" + std::to_string(length) + " ";
    if (g_input.size() - g_inputPos < static_cast<std::size_t>(length) || h != &g_session) return -3;
    std::memcpy(buffer, g_input.data() + g_inputPos, static_cast<std::size_t>(length));
    g_inputPos += static_cast<std::size_t>(length);
    return 0;
}

STUB_EXPORT int IsReadable(void* h, int, int)
{
    std::lock_guard lock(g_mutex);
    note("IsReadable", h);
    return g_inputPos < g_input.size() ? 1 : 0;
}

#define STUB_GETTER(name, value)                                                                                      \
    STUB_EXPORT int name(void* h)                                                                                     \
    {                                                                                                                 \
        std::lock_guard lock(g_mutex);                                                                                \
        note(#name, h);                                                                                               \
        return value;                                                                                                 \
    }
// Fixed values handed back unchanged for each getter.
STUB_GETTER(GetConnectPath, 43001)
STUB_GETTER(GetConnectType, 3)
STUB_GETTER(GetTunnelStatus, 40404)
STUB_GETTER(GetThreadNumber, 5)
STUB_GETTER(GetListenPort, 0)
STUB_GETTER(GetRErrorCode, 30000)
#ifndef STUB_NO_GET_SOCKET_FD
STUB_GETTER(GetSocketFD, 7)
#endif

STUB_EXPORT void SetMsgHandle(void* h, void*, unsigned)
{
    std::lock_guard lock(g_mutex);
    note("SetMsgHandle", h);
}

STUB_EXPORT void SetLogFunction(void* h, PD_LOG_FUNCTION fn, void* user)
{
    std::lock_guard lock(g_mutex);
    note("SetLogFunction", h);
    g_log = fn;
    g_logUser = user;
}

STUB_EXPORT void SetReConnectStateCallbackFunc(void* h, PD_RECONNECT_STATE_CALLBACK fn)
{
    std::lock_guard lock(g_mutex);
    note("SetReConnectStateCallbackFunc", h);
    g_reconnect = fn;
}

STUB_EXPORT void SetReConnectStateCallbackFuncEx(void* h, PD_RECONNECT_STATE_CALLBACK_EX fn, void* user)
{
    std::lock_guard lock(g_mutex);
    note("SetReConnectStateCallbackFuncEx", h);
    g_reconnectEx = fn;
    g_reconnectUser = user;
}

// Always leaves an empty string, when there is room for one, and returns -1.
STUB_EXPORT int GetListenIP(void* h, char* buffer, int length)
{
    std::lock_guard lock(g_mutex);
    note("GetListenIP", h);
    if (length > 0) buffer[0] = '\0';
    return -1;
}

STUB_EXPORT void EnforceGateway(void* h)
{
    std::lock_guard lock(g_mutex);
    note("EnforceGateway", h);
}

STUB_EXPORT void SetEncKey(void* h, char*, int)
{
    std::lock_guard lock(g_mutex);
    note("SetEncKey", h);
}

#ifndef STUB_NO_OPTIONAL
// The name lives in static storage for the library's lifetime; callers get a pointer into it.
STUB_EXPORT char* GetPeerName(void* h)
{
    static char name[] = "gateway mode";
    std::lock_guard lock(g_mutex);
    note("GetPeerName", h);
    return name;
}

STUB_EXPORT int StartWait(void* h, int)
{
    std::lock_guard lock(g_mutex);
    note("StartWait", h);
    return 0;
}

STUB_EXPORT int StopWait(void* h)
{
    std::lock_guard lock(g_mutex);
    note("StopWait", h);
    return 0;
}
#endif

// Neither recorded nor checked; always -1.
STUB_EXPORT int TSS(void*, int) { return -1; }

// Records the call and its value; e.g. SetOpt(h, 8000, 5, "abc", 3) appends "S8000/5/3=abc ". At
// other levels, length 8 is read as int64, length 4 as int32, and other lengths get no value.
STUB_EXPORT int SetOpt(void* h, int level, int id, void* value, int length)
{
    std::lock_guard lock(g_mutex);
    ++g_setOptCalls;
    g_options += "S" + std::to_string(level) + "/" + std::to_string(id) + "/" + std::to_string(length);
    if (value && length > 0) {
        if (level == 8000 || level == 1000 || level == 2000) {
            // At levels 1000 and 2000, the listed ids hold a 32-bit integer. Every other id at the
            // three levels is taken as text of exactly length bytes.
            const bool text = !((level == 1000 && (id == 1008 || id == 1010)) || (level == 2000 && id == 2015));
            if (text) g_options += "=" + std::string(static_cast<const char*>(value), static_cast<std::size_t>(length));
            else g_options += "=" + std::to_string(*static_cast<const std::int32_t*>(value));
        } else if (length == 8) {
            g_options += "=" + std::to_string(*static_cast<const std::int64_t*>(value));
        } else if (length == 4) {
            g_options += "=" + std::to_string(*static_cast<const std::int32_t*>(value));
        }
    }
    g_options += " ";
    // A bad handle returns 3 before the scheduled failure is checked, but the call is still
    // counted and recorded.
    if (h != &g_session) return 3;
    return g_failSetOptAt == g_setOptCalls ? g_failSetOptValue : 0;
}

STUB_EXPORT int GetOpt(void* h, int level, int id, void* buffer, int length)
{
    std::lock_guard lock(g_mutex);
    ++g_getOptCalls;
    g_options += "G" + std::to_string(level) + "/" + std::to_string(id) + "/" + std::to_string(length) + " ";
    if (h != &g_session) return 3;
    if (g_failGetOptAt == g_getOptCalls) return -1;
    // Buffers whose length is neither 4 nor 8 are left untouched.
    if (buffer && length == 4) *static_cast<std::int32_t*>(buffer) = static_cast<std::int32_t>(g_getOptValue);
    if (buffer && length == 8) *static_cast<std::int64_t*>(buffer) = g_getOptValue;
    return 0;
}

#ifndef STUB_NO_SET_DELEGATE
// Takes no session handle, so there is nothing to check it against.
STUB_EXPORT void SetDelegate(void*, PD_DELEGATE_CALLBACK)
{
    std::lock_guard lock(g_mutex);
    g_calls += "SetDelegate\n";
}
#endif

STUB_EXPORT void SetLogBlankType(void* h, BLANK_TYPE)
{
    std::lock_guard lock(g_mutex);
    note("SetLogBlankType", h);
}

// ---- what the tests use ------------------------------------------------

STUB_EXPORT void stub_reset()
{
    std::lock_guard lock(g_mutex);
    g_calls.clear();
    std::memset(g_login, 0, sizeof g_login);
    std::memset(g_network, 0, sizeof g_network);
    g_makeResult = 0;
    g_makeDelayMs = 0;
    g_logResult = -1;
    g_log = nullptr;
    g_reconnect = nullptr;
    g_reconnectEx = nullptr;
    g_input.clear();
    g_inputPos = 0;
    g_written.clear();
    g_io.clear();
    g_writeCalls = 0;
    g_failWriteAt = 0;
    g_options.clear();
    g_setOptCalls = g_getOptCalls = 0;
    g_failSetOptAt = g_failGetOptAt = 0;
    g_failSetOptValue = 1;
    g_getOptValue = 0;
}

// Copies a text of the stub's state into out (at most size - 1 bytes and a
// terminator); returns its full length.
static int copyOut(const std::string& text, char* out, int size)
{
    // With size 0 or less nothing is written. The full length is returned so the caller can detect
    // truncation; e.g. a 10-byte text with size 4 gives the first three bytes, a terminator, and
    // returns 10.
    if (size > 0) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return static_cast<int>(text.size());
}

STUB_EXPORT int stub_calls(char* out, int size)
{
    std::lock_guard lock(g_mutex);
    return copyOut(g_calls, out, size);
}

// Each buffer must hold the full size of its record.
STUB_EXPORT void stub_records(unsigned char* login, unsigned char* network)
{
    std::lock_guard lock(g_mutex);
    std::memcpy(login, g_login, sizeof g_login);
    std::memcpy(network, g_network, sizeof g_network);
}

STUB_EXPORT void stub_make_session(int result, int delayMs)
{
    std::lock_guard lock(g_mutex);
    g_makeResult = result;
    g_makeDelayMs = delayMs;
}

STUB_EXPORT int stub_log_result()
{
    std::lock_guard lock(g_mutex);
    return g_logResult;
}

STUB_EXPORT void stub_set_input(const char* data, int length)
{
    std::lock_guard lock(g_mutex);
    g_input.assign(data, static_cast<std::size_t>(length));
    g_inputPos = 0;
}

STUB_EXPORT int stub_written(char* out, int size)
{
    std::lock_guard lock(g_mutex);
    // Copies raw bytes with no terminator, since the written data may contain zero bytes; the full
    // length is returned either way.
    if (size > 0) std::memcpy(out, g_written.data(), std::min(g_written.size(), static_cast<std::size_t>(size)));
    return static_cast<int>(g_written.size());
}

STUB_EXPORT int stub_io(char* out, int size)
{
    std::lock_guard lock(g_mutex);
    return copyOut(g_io, out, size);
}

STUB_EXPORT void stub_fail_write(int call)
{
    std::lock_guard lock(g_mutex);
    g_failWriteAt = call;
}

STUB_EXPORT int stub_options(char* out, int size)
{
    std::lock_guard lock(g_mutex);
    return copyOut(g_options, out, size);
}

STUB_EXPORT void stub_fail_set_opt(int call, int value)
{
    std::lock_guard lock(g_mutex);
    g_failSetOptAt = call;
    g_failSetOptValue = value;
}

// Sets the value GetOpt returns and the 1-based GetOpt call that fails; 0 means none fails.
STUB_EXPORT void stub_get_opt(std::int64_t value, int failCall)
{
    std::lock_guard lock(g_mutex);
    g_getOptValue = value;
    g_failGetOptAt = failCall;
}
