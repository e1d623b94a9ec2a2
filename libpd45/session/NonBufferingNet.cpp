/*
 * Drives one session net: it logs in to a gateway through a server session, then lets a direct
 * session race for a path between host and viewer, settles one path (gateway, host-to-viewer or
 * viewer-to-host) and installs that path's read, write and readable functions. A viewer thread or
 * a host thread settles the path. It runs the version, reconnect-time and recording handshake over
 * the path, and on a host it hands the settled socket to a pass-through net. The login and network
 * records sit under recordLock_, and the sub-session pointers sit under subLock_ with a count of
 * closes under way. Thread handles and the closed flag sit under threadLock_, and the first
 * handshake's values under settledLock_. The calls run in this order: ConnectToServer, init,
 * checkInitValue, makeServerSession, then make3wayConnetion, which starts the path thread.
 * CloseSession marks the net closed, wakes its waits, closes the sub-sessions, joins the threads
 * and closes once more.
 */
#include "NonBufferingNet.h"

#include "SessionText.h"
#include "ZKDelegate.h"
#include "ZKNet4.h"

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mbedtls/platform_util.h>
#include <mutex>
#include <string>

namespace {

// The version this side sends in the path handshake; a peer that reports a lower one gets the
// fixed key in installCipherKey.
constexpr int kOwnVersion = 5;

// Shared by every net in the process. Path and keep-alive threads read it once when they start, so
// a change reaches only threads started later.
std::atomic<int> echoIntervalMs{10000};

// Installed by the constructor and objectCreate, and handed out by the getters when no path or
// pass-through net exists, so any I/O before a path is settled fails with -99.
int nullRead(void*, char*, int) { return -99; }
int nullWrite(void*, char*, int) { return -99; }
int nullReadable(void*, int, int) { return -99; }

// Gives log lines a masked form of a fixed-size field; the GUIDs, user IDs, addresses and host
// names logged here all go through it.
template <size_t N>
std::string maskedField(const char (&field)[N])
{
    return pd45Masked(pd45FieldText(field));
}

// Copies a text of `min`..`max` characters; anything else leaves the field
// empty.
template <size_t D, size_t S>
void copyBounded(char (&dst)[D], const char (&src)[S], size_t min, size_t max)
{
    // Zero-filling first keeps the field terminated; the n < D test leaves room for the
    // terminator.
    std::memset(dst, 0, D);
    // Bounded by the source's size, so an unterminated source is not read past its end. Example
    // with min 1 and max 15: a 15-character address is copied, while a 16-character one or an
    // empty one leaves the field empty.
    const size_t n = strnlen(src, S);
    if (n >= min && n <= max && n < D)
        std::memcpy(dst, src, n);
}

// A non-empty text up to the field's size less one.
template <size_t D, size_t S>
void copyText(char (&dst)[D], const char (&src)[S])
{
    pd45CopyField(dst, D, src, S);
}

// The text handed to the delegate with a status; a status not named here gets an empty text.
const char* statusName(int status)
{
    switch (status) {
    case ZKNET_NORMAL_END:
        return "ZKNET_NORMAL_END";
    case ZKNET_ANOTHER_END:
        return "ZKNET_ANOTHER_END";
    case ZKNET_SELF_END:
        return "ZKNET_SELF_END";
    case ZKNET_NORMAL_TUNNEL:
        return "ZKNET_NORMAL_TUNNEL";
    default:
        return "";
    }
}

// Used only in ConnectToServer's log line; channel 3, 99 and any other value give "Other Channel".
const char* channelName(int channel)
{
    switch (channel) {
    case 0:
        return "Data Channel";
    case 1:
        return "Screen Channel";
    case 2:
        return "FTP Channel";
    case 4:
        return "VOICE Channel";
    default:
        return "Other Channel";
    }
}

// Reconnect times are held as 64-bit options but go on the wire as 32-bit fields, so a large
// option saturates: 3000000000 becomes 2147483647 instead of wrapping.
int32_t clampToInt32(int64_t v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The reconnect times a viewer hands its host, in the order of the
// message: options 9003, 9004, 9008, 9009, 9005, 9010, 9011.
constexpr int kSentTimes[7] = {PD45_RT_HOST_WAIT,          PD45_RT_HOST_RECOVER_WAIT,  PD45_RT_HOST_FIRST_CONNECT_WAIT,
                               PD45_RT_HOST_FAIL_CONNECT_WAIT, PD45_RT_CHECK_LINE_WAIT, PD45_RT_CHECK_LINE_WAIT_EX,
                               PD45_RT_CHECK_LINE_SLOW_NET};

} // namespace

// A zero or negative interval falls back to 10000 ms: SetEchoIntervalMs(0) and
// SetEchoIntervalMs(-5) both store 10000.
void CNonBufferingNet::SetEchoIntervalMs(int ms) { echoIntervalMs.store(ms > 0 ? ms : 10000); }

int CNonBufferingNet::EchoIntervalMs() { return echoIntervalMs.load(); }

// ------------------------------------------------------------ life cycle

CNonBufferingNet::CNonBufferingNet()
{
    // The LOG is owned here and deleted last in the destructor, after the destroy lines are sent.
    log_ = new LOG;
    // Every line of this net goes through forwardLog, so it reaches whichever registration is
    // current when the line is handed over.
    log_->SetLogFunction(forwardLog, this);
    pathRead_.store(nullRead);
    pathWrite_.store(nullWrite);
    pathReadable_.store(nullReadable);
    // The net starts waiting for the other end, which daemonwait reports as 0.
    SetTunnelStatus(ZKNET_ANOTHER_END);
    // The exported pointer is set once for the process: nets made on
    // several threads at once each wrote it (a data race, the same value).
    static std::once_flag errorTexts;
    std::call_once(errorTexts, [] { ErrorCheck = TalmErrorNo::Getinstance(); });
    // Resets the records, makes the comm-type and keep-alive events and clears every path field.
    objectCreate();
    // Made manual-reset and unsignaled, so once CloseSession sets it, every later pause returns at
    // once.
    closeWake_ = CreateEvent(nullptr, 1, 0, nullptr);
}

CNonBufferingNet::~CNonBufferingNet()
{
    // A net already closed returns at once here, since CloseSession only runs its steps on the
    // first call.
    CloseSession(PDDLL_SELF, true);
    // A CloseSession made on one of this net's own threads could not wait
    // for that thread; one made inside a callback ran on the closer.
    joinCloser();
    // Threads are joined before objectDelete frees the sessions they use.
    joinThreads();
    log_->Send(LOG_STEP, "Step : ServerSession destroy Start");
    // Waits out the closes under way, deletes both sub-sessions and wipes the proxy passwords.
    objectDelete();
    // The pass-through net goes after the sub-sessions; it never closes the settled descriptor,
    // which its owner closes.
    delete bypass_;
    bypass_ = nullptr;
    CloseHandle(closeWake_);
    // closerHandle_ is set only if CloseFromCallback started a closer thread.
    CloseHandle(closerHandle_);
    log_->Send(LOG_STEP, "Step : ServerSession destroy End");
    delete log_;
}

void CNonBufferingNet::objectCreate()
{
    {
        // Under recordLock_, because GetNetInfo, GetServerInfo and the listen getters copy these
        // records.
        std::lock_guard<std::mutex> hold(recordLock_);
        login_ = {};
        network_ = {};
    }
    // Both events are auto-reset (second argument 0). keepAliveStop_ stops the keep-alive wait in
    // CloseSession.
    commTypeEvent_ = CreateEvent(nullptr, 0, 0, nullptr);
    keepAliveStop_ = CreateEvent(nullptr, 0, 0, nullptr);
    pathRead_.store(nullRead);
    pathWrite_.store(nullWrite);
    pathReadable_.store(nullReadable);
    connectPath_.store(0);
    commMode_.store(0);
    {
        // The count and the closed flag are reset together under threadLock_, the lock that
        // startThread checks the flag under.
        std::lock_guard<std::mutex> hold(threadLock_);
        threadCount_ = 0;
        closed_.store(0);
    }
    gatewayOnly_.store(0);
    settledFd_.store(-1);
    settledTransport_.store(nullptr);
    // The test covers the constructor's call, which comes before closeWake_ is made.
    if (closeWake_)
        ResetEvent(closeWake_);
}

void CNonBufferingNet::objectDelete()
{
    CServerSession* server;
    CP2PSession* direct;
    {
        // No close still uses the pointers it snapshotted when they are taken and deleted.
        std::unique_lock<std::mutex> hold(subLock_);
        waitSubCloses(hold);
        server = serverSession_;
        direct = p2p_;
        serverSession_ = nullptr;
        p2p_ = nullptr;
    }
    // Deleted outside subLock_, as the sub-session closes are run outside it.
    delete direct;
    delete server;
    // mbedtls_platform_zeroize is not optimized away; the passwords stay in network_ until this
    // point.
    mbedtls_platform_zeroize(network_.proxyPWD, sizeof network_.proxyPWD);
    mbedtls_platform_zeroize(network_.proxyPWDIPv6, sizeof network_.proxyPWDIPv6);
    CloseHandle(commTypeEvent_);
    CloseHandle(keepAliveStop_);
    commTypeEvent_ = nullptr;
    keepAliveStop_ = nullptr;
}

void CNonBufferingNet::set_packet_total_size(_tagPacketTotalSize* gateway, _tagPacketTotalSize* direct)
{
    // Not owned. init hands them to the sub-sessions it makes, and the host thread hands the
    // direct one to the pass-through net.
    gatewaySizes_ = gateway;
    directSizes_ = direct;
}

void CNonBufferingNet::SetMsgHandle(void* handle, unsigned int message)
{
    {
        // Held so that handRegistrations reads a handle and message number that belong together.
        std::lock_guard<std::mutex> registered(registrationLock_);
        msgHandle_ = handle;
        msgNumber_ = message;
    }
    log_->SetMsgHandle(handle, message);
}

void CNonBufferingNet::ShareLogRegistration(LogRegistration* registration)
{
    // A null registration falls back to this net's own.
    logRegistration_.store(registration ? registration : &ownLog_);
}

// The sub-sessions' LOGs keep forwardLog: the replacement reaches their
// lines, those still queued too, without handing them anything. When it
// returns, no call of an earlier function is under way or to come (the
// host may free what the earlier user pointer names); called from inside a
// log function it does not wait for calls under way on other threads, one
// of which may be waiting for this one. With the session object's
// registration, the object has replaced the function already.
void CNonBufferingNet::SetLogFunction(PD_LOG_FUNCTION fn, void* user)
{
    if (logRegistration_.load() == &ownLog_)
        ownLog_.Set(fn, user);
    // Which sub-sessions exist is read under subLock_; the lines below are sent after it is let
    // go.
    bool server, direct, pass;
    {
        std::lock_guard<std::mutex> hold(subLock_);
        server = serverSession_ != nullptr;
        direct = p2p_ != nullptr;
        pass = bypass_ != nullptr;
    }
    // Logged outside every lock: the line may go to the host's function on
    // this thread, and that function may call in again.
    if (server)
        log_->Send(LOG_INFO, "serverSession Log Function Change ========= [%p] [%p]", reinterpret_cast<void*>(fn),
                   user);
    if (direct)
        log_->Send(LOG_INFO, "p2pSession Log Function Change ========= [%p] [%p]", reinterpret_cast<void*>(fn), user);
    if (pass)
        log_->Send(LOG_INFO, "passNet Log Function Change ========= [%p] [%p]", reinterpret_cast<void*>(fn), user);
}

// Formats the line locally and passes the finished text to the registration current at this
// moment; a null format is treated as empty.
bool CNonBufferingNet::forwardLog(void* net, int level, const char* format, ...)
{
    auto* self = static_cast<CNonBufferingNet*>(net);
    // A LOG hands "%s" and its line, which fits a line of its own.
    char line[LOG::HeadMax + LOG::LineMax + 8];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates a longer line to the buffer and keeps it terminated.
    std::vsnprintf(line, sizeof line, format ? format : "", args);
    va_end(args);
    // Loaded on each line, so a ShareLogRegistration takes effect from the next line on.
    return self->logRegistration_.load()->Hand(level, line);
}

// Sub-sessions never get the host's log function itself: they log through forwardLog with this net
// as context, and the message handle is copied under registrationLock_.
template <typename Sub>
void CNonBufferingNet::handRegistrations(Sub& sub)
{
    void* handle;
    unsigned int message;
    {
        std::lock_guard<std::mutex> registered(registrationLock_);
        handle = msgHandle_;
        message = msgNumber_;
    }
    sub.SetMsgHandle(handle, message);
    sub.SetLogFunction(forwardLog, this);
}

void CNonBufferingNet::SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK callback)
{
    // A plain store with no lock.
    reconnectCallback_ = callback;
    log_->Send(LOG_INFO, "SetReConnectStateCallbackFunc=[%p]", reinterpret_cast<void*>(callback));
}

void CNonBufferingNet::SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX callback, void* user)
{
    reconnectCallbackEx_ = callback;
    reconnectUser_ = user;
    log_->Send(LOG_INFO, "SetReConnectStateCallbackFuncEx=[%p]", reinterpret_cast<void*>(callback));
}

// The buffer must hold 128 bytes, as init's does; the result is 2 whether or not a buffer is
// given.
int CNonBufferingNet::GetZKNetVersion(char* buffer)
{
    if (buffer)
        std::snprintf(buffer, 128, "There isn't defined the version on Linux (Windows Ver : %s)", "3.7.7.1");
    return 2;
}

// Bit 0 asks whether no mode bit is set. With mode 5, isCommMode(4) is 1 and isCommMode(0) is 0;
// with mode 0, isCommMode(0) is 1.
int CNonBufferingNet::isCommMode(int bit) const
{
    const int mode = commMode_.load();
    return bit == 0 ? mode == 0 : (mode & bit) != 0;
}

void CNonBufferingNet::GetNetInfo(_tagNETWORKINFO_EX* out)
{
    // A null target is ignored; the copy is taken under recordLock_.
    if (!out)
        return;
    std::lock_guard<std::mutex> hold(recordLock_);
    *out = network_;
}

void CNonBufferingNet::GetServerInfo(_tagSERVERLOGINFO_EX* out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> hold(recordLock_);
    *out = login_;
}

void CNonBufferingNet::CallCommTypeEvent() { SetEvent(commTypeEvent_); }

// Needs at least 40 bytes, which it zero-fills first. A viewer reports viewerIP and any other
// product hostIP; the result is the number of characters copied.
int CNonBufferingNet::GetListenIP(char* buffer, int size)
{
    if (!buffer || size < 40)
        return -1;
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::lock_guard<std::mutex> hold(recordLock_);
    const char* ip = login_.product == PD45_PRODUCT_VIEWER ? network_.viewerIP : network_.hostIP;
    const size_t n = strnlen(ip, sizeof network_.viewerIP);
    std::memcpy(buffer, ip, n);
    return static_cast<int>(n);
}

int CNonBufferingNet::GetListenPort()
{
    std::lock_guard<std::mutex> hold(recordLock_);
    // Same choice of record as GetListenIP: a viewer reports viewerPort, any other product
    // hostPort.
    return login_.product == PD45_PRODUCT_VIEWER ? network_.viewerPort : network_.hostPort;
}

// Logs and returns -2; this net runs no reconnect of its own.
int CNonBufferingNet::RunReConnect()
{
    log_->Send(LOG_STEP, "Step: Run Reconnect.");
    return -2;
}

// Logs and returns -1.
int CNonBufferingNet::GetTunnelSpeed()
{
    log_->Send(LOG_STEP, "Step: Tunnel Speed Check.");
    return -1;
}

// Logs and returns 0; called by the viewer path thread unless the reconnect bit is set.
int CNonBufferingNet::do_viewer_speeeedcheck()
{
    log_->Send(LOG_STEP, "Step: Viewer Speed Check.");
    return 0;
}

// Logs and returns 0; called by the host thread once the pass-through net is installed.
int CNonBufferingNet::do_host_speeeedcheck()
{
    log_->Send(LOG_STEP, "Step: Host Speed Check.");
    return 0;
}

// ZKNET_ANOTHER_END gives 0 (still waiting), ZKNET_SELF_END gives -1 and ZKNET_NORMAL_TUNNEL gives
// 1. ZKNET_NORMAL_END and any other status also give 0.
int CNonBufferingNet::daemonwait()
{
    switch (tunnelStatus_.load()) {
    case ZKNET_ANOTHER_END:
        return 0;
    case ZKNET_SELF_END:
        return -1;
    case ZKNET_NORMAL_TUNNEL:
        return 1;
    default:
        return 0;
    }
}

// A host reads and writes through its pass-through net; a viewer through
// the path it installed.
PD_IO_READ CNonBufferingNet::GetrfPtr()
{
    // Any non-viewer product, or a viewer in reconnect mode, gets the pass-through net's function,
    // or the failing stub before that net exists; a plain viewer gets the function its path thread
    // installed.
    if (login_.product != PD45_PRODUCT_VIEWER || reconnectMode_.load() != 0)
        return bypass_ ? CByPassNet::bypass_read : nullRead;
    return pathRead_.load();
}

PD_IO_READABLE CNonBufferingNet::GetisPtr()
{
    if (login_.product != PD45_PRODUCT_VIEWER || reconnectMode_.load() != 0)
        return bypass_ ? CByPassNet::bypass_isreadable : nullReadable;
    return pathReadable_.load();
}

PD_IO_WRITE CNonBufferingNet::GetwfPtr()
{
    if (login_.product != PD45_PRODUCT_VIEWER || reconnectMode_.load() != 0)
        return bypass_ ? CByPassNet::bypass_write : nullWrite;
    return pathWrite_.load();
}

// ------------------------------------------------------------ paths, status

const char* CNonBufferingNet::pathName(int path) const
{
    switch (path) {
    case PD45_PATH_GATEWAY:
        return "Gateway_only";
    case PD45_PATH_HOST_TO_VIEWER:
        return "Host->Viewer";
    case PD45_PATH_VIEWER_TO_HOST:
        return "Viewer->Host";
    default:
        return "None";
    }
}

const char* CNonBufferingNet::pathTag(int path) const
{
    switch (path) {
    case PD45_PATH_GATEWAY:
        return "SS";
    case PD45_PATH_HOST_TO_VIEWER:
        return "OP";
    case PD45_PATH_VIEWER_TO_HOST:
        return "NP";
    default:
        return "";
    }
}

// The first path stored wins. If the accept side stored host-to-viewer first, the viewer thread's
// later SetConnectPath(gateway) leaves host-to-viewer in place.
void CNonBufferingNet::SetConnectPath(int path)
{
    int stored;
    {
        std::lock_guard<std::mutex> hold(pathLock_);
        if (connectPath_.load() == 0)
            connectPath_.store(path);
        stored = connectPath_.load();
    }
    // Logs both the path asked for and the one that holds, which differ when an earlier request
    // won.
    log_->Send(LOG_INFO, "Info: Request comm path - %s   Determined comm path - %s", pathName(path), pathName(stored));
}

int CNonBufferingNet::GetConnectPath()
{
    const int path = connectPath_.load();
    log_->Send(LOG_INFO, "Info: Connect Path Value = [%d]", path);
    return path;
}

int CNonBufferingNet::SetTunnelStatus(int status) { return applyStatus(status, false); }

// Status changes are serialized by statusLock_; with unlessClosed the change is dropped once the
// net is closed. An unchanged status does nothing.
int CNonBufferingNet::applyStatus(int status, bool unlessClosed)
{
    int old;
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        if (unlessClosed && closed())
            return 0;
        // tunnelStatusCopy_ follows every change made here; ConnectToServer also sets the copy
        // alone, with no log and no delegate call.
        old = tunnelStatus_.exchange(status);
        tunnelStatusCopy_.store(status);
    }
    if (old == status)
        return 0;
    log_->Send(LOG_STEP, "Step: Tunnel status : %d ==> %d", old, status);
    // A status outside the known range is logged but neither sent to the delegate nor acted on.
    if (status < ZKNET_NORMAL_END || status > ZKNET_NORMAL_TUNNEL)
        return 0;
    // The delegate is called outside statusLock_.
    ZKDelegate_c::GetInstance()->Call(status, "%s", statusName(status));
    // Ending a running tunnel closes both sub-sessions, as does a self end while waiting or
    // tunnelling. Example: NORMAL_TUNNEL to NORMAL_END closes them, while ANOTHER_END to
    // NORMAL_END does not.
    if (((status == ZKNET_NORMAL_END || status == ZKNET_ANOTHER_END) && old == ZKNET_NORMAL_TUNNEL) ||
        (status == ZKNET_SELF_END && (old == ZKNET_ANOTHER_END || old == ZKNET_NORMAL_TUNNEL))) {
        closeDirectSession();
        closeGatewaySession();
    }
    return 0;
}

// 40404 only while the net is open: a CloseSession that came first keeps
// its 40403.
void CNonBufferingNet::setStatusUnlessClosed(int status) { applyStatus(status, true); }

// ------------------------------------------------------------ threads

void CNonBufferingNet::IncreaseThreadNumber(const char* name)
{
    int n;
    {
        std::lock_guard<std::mutex> hold(threadLock_);
        // The count is taken under threadLock_ and logged after it is let go.
        n = ++threadCount_;
    }
    log_->Send(LOG_INFO, "Info: %s Thread increased Num - [%d]", name ? name : "", n);
}

// The caller holds the thread lock.
void CNonBufferingNet::DecreaseThreadNumber2(const char* name)
{
    // Only the counter changes here; the name and the new count are not used.
    const int n = --threadCount_;
    (void)name;
    (void)n;
}

// The count drops only for a non-null handle. The path threads pass a pointer to this net, so each
// of their exits counts once.
void CNonBufferingNet::ResetThreadHandle(void** handle, const char* name)
{
    int n = -1;
    {
        std::lock_guard<std::mutex> hold(threadLock_);
        if (handle && *handle) {
            DecreaseThreadNumber2(name);
            n = threadCount_;
        }
    }
    if (n >= 0)
        log_->Send(LOG_INFO, "Info: %s Thread decreased Num - [%d]", name ? name : "", n);
}

// Waits with no limit for the thread to end; the handle is neither closed nor cleared.
void CNonBufferingNet::KillThread(void** handle, const char* name)
{
    if (!handle || !*handle)
        return;
    log_->Send(LOG_WARN, "Info: %s: waiting for the thread to end", name ? name : "");
    WaitForSingleObject(*handle, PD45_INFINITE_WAIT);
}

int CNonBufferingNet::GetThreadNumber()
{
    std::lock_guard<std::mutex> hold(threadLock_);
    return threadCount_;
}

// Checked under threadLock_, the lock CloseSession sets the closed flag under, so no thread starts
// once closing has begun. A slot that already holds a handle is not started again.
bool CNonBufferingNet::startThread(void*& handle, void* (*body)(void*))
{
    std::lock_guard<std::mutex> hold(threadLock_);
    if (closed() || handle)
        return false;
    // A failed creation closes and clears the handle, so the slot can be used again.
    if (!Create_Thread(handle, body, this)) {
        CloseHandle(handle);
        handle = nullptr;
        return false;
    }
    return true;
}

bool CNonBufferingNet::onOwnThread()
{
    // Covers the keep-alive and both path threads; the closer thread is not among them.
    std::lock_guard<std::mutex> hold(threadLock_);
    for (void* h : {keepAliveHandle_, viewerHandle_, hostHandle_})
        if (h && IsCurrentThread(h))
            return true;
    return false;
}

// Joins the keep-alive and path threads, skipping the calling thread.
void CNonBufferingNet::joinThreads()
{
    // Each handle is read under threadLock_ and waited for outside it, since the thread itself
    // takes that lock to change the count.
    for (void** slot : {&keepAliveHandle_, &viewerHandle_, &hostHandle_}) {
        void* h;
        {
            std::lock_guard<std::mutex> hold(threadLock_);
            h = *slot;
        }
        if (!h || IsCurrentThread(h))
            continue;
        WaitForSingleObject(h, PD45_INFINITE_WAIT);
        std::lock_guard<std::mutex> hold(threadLock_);
        // Closed only if the slot still holds the handle that was waited for; the calling thread's
        // own handle is left in place.
        if (*slot == h) {
            CloseHandle(h);
            *slot = nullptr;
        }
    }
}

void* CNonBufferingNet::closerThread(void* self)
{
    // Runs the close with its lock. This thread is not one onOwnThread checks, so it takes
    // closeLock_.
    static_cast<CNonBufferingNet*>(self)->CloseSession(PDDLL_HOST, true);
    return nullptr;
}

// The callback's thread may be one this net's close waits for (a path,
// accept or tunnel thread), or one such a thread waits for (a log function
// whose call a SetLogFunction waits to end): it only starts the closer.
// The closing flag the session object set first already keeps the net
// from settling a path or logging in again.
int CNonBufferingNet::CloseFromCallback()
{
    // Only the first call creates a closer. A later call returns 0 without starting another,
    // unless creation failed, which clears the handle so the next call tries again.
    bool first = false;
    bool started = false;
    {
        std::lock_guard<std::mutex> hold(threadLock_);
        if (!closerHandle_) {
            first = true;
            started = Create_Thread(closerHandle_, closerThread, this);
            if (!started) {
                CloseHandle(closerHandle_);
                closerHandle_ = nullptr;
            }
        }
    }
    if (!first)
        return 0;
    if (!started) {
        log_->Send(LOG_ERROR, "Step: CloseSession from a callback refused: no thread to close the session on");
        return -1;
    }
    log_->Send(LOG_STEP, "Step: CloseSession from a callback: the session closes on a thread of its own");
    return 0;
}

// Waits for the closer but leaves its handle to the destructor; from the closer itself it returns
// at once.
void CNonBufferingNet::joinCloser()
{
    void* h;
    {
        std::lock_guard<std::mutex> hold(threadLock_);
        h = closerHandle_;
    }
    if (!h || IsCurrentThread(h))
        return;
    WaitForSingleObject(h, PD45_INFINITE_WAIT);
}

// Returns false if the net was closed before the pause or during it; setting closeWake_ ends the
// wait early.
bool CNonBufferingNet::pauseUnlessClosed(int ms)
{
    if (closed())
        return false;
    WaitForSingleObject(closeWake_, static_cast<unsigned long>(ms));
    return !closed();
}

// ------------------------------------------------------------ closing

CNonBufferingNet::SubSessions CNonBufferingNet::beginSubClose()
{
    // Counts a close under way and snapshots the pointers. init, objectDelete and the host thread
    // wait for the count to reach zero before they replace or delete, so the snapshot stays valid
    // until endSubClose.
    std::lock_guard<std::mutex> hold(subLock_);
    ++subClosers_;
    return {serverSession_, p2p_, bypass_};
}

void CNonBufferingNet::endSubClose()
{
    {
        std::lock_guard<std::mutex> hold(subLock_);
        --subClosers_;
    }
    // Notified after the lock is let go.
    subClosed_.notify_all();
}

void CNonBufferingNet::waitSubCloses(std::unique_lock<std::mutex>& hold)
{
    subClosed_.wait(hold, [&] { return subClosers_ == 0; });
}

// Each close runs outside subLock_: the direct session's close joins its
// accept threads and the pass-through net's release waits for its readers,
// and their last lines may reach a log function whose SetLogFunction takes
// that lock.
void CNonBufferingNet::closeGatewaySession()
{
    const SubSessions sub = beginSubClose();
    // The gateway close releases the pass-through net only when that net is the installed path and
    // the path is the gateway.
    if (sub.pass && pathObject_.load() == sub.pass && connectPath_.load() == PD45_PATH_GATEWAY)
        sub.pass->Release();
    if (sub.server)
        sub.server->Close();
    endSubClose();
}

void CNonBufferingNet::closeDirectSession()
{
    const SubSessions sub = beginSubClose();
    // The other half: the direct close releases the pass-through net only when the path is a
    // direct one.
    if (sub.pass && pathObject_.load() == sub.pass && connectPath_.load() != PD45_PATH_GATEWAY)
        sub.pass->Release();
    if (sub.direct)
        sub.direct->Close();
    endSubClose();
}

// Stops only the accepting; an established direct connection stays.
void CNonBufferingNet::closeListeners()
{
    const SubSessions sub = beginSubClose();
    if (sub.direct)
        sub.direct->CloseAccept();
    endSubClose();
}

void CNonBufferingNet::closeSubSessions()
{
    // The direct session closes before the gateway session.
    closeDirectSession();
    closeGatewaySession();
}

// Returns the number of threads still counted after the joins, or 0 on a repeated call.
int CNonBufferingNet::CloseSession(CLOSE_CALLER caller, bool lock)
{
    // From a callback on this net's own thread (the delegate, for one) the
    // close lock may be held by a closer that waits for this very thread.
    const bool own = onOwnThread();
    std::unique_lock<std::recursive_mutex> hold(closeLock_, std::defer_lock);
    // Without the lock argument, or on the net's own thread, the close runs without closeLock_.
    if (lock && !own)
        hold.lock();
    int wasClosed;
    {
        std::lock_guard<std::mutex> threads(threadLock_);
        // Set under threadLock_ so startThread, which checks it under that lock, starts nothing
        // afterwards.
        wasClosed = closed_.exchange(1);
    }
    _tagSERVERLOGINFO_EX login;
    GetServerInfo(&login);
    const std::string guid = maskedField(login.GUID);
    if (wasClosed) {
        log_->Send(LOG_STEP, "Step: ==============>> Already closeSesson called: %s [caller: %s]", guid.c_str(),
                   pd45CallerName(caller));
        return 0;
    }
    log_->Send(LOG_STEP, "Step: ==============>> CloseSesson Called: %s [caller: %s]", guid.c_str(),
               pd45CallerName(caller));
    // Wakes any pause of the login retry loop first.
    SetEvent(closeWake_);
    // Closing the sub-sessions makes the path threads' blocked reads and waits return, so the join
    // below can end.
    closeSubSessions();
    // Stops the keep-alive thread's interval wait.
    SetEvent(keepAliveStop_);
    joinThreads();
    // What a thread opened while it was being closed.
    closeSubSessions();
    const int left = GetThreadNumber();
    log_->Send(LOG_STEP, "Step: CloseSession End. Currrent Thread Count: [%d]", left);
    // The self end comes last. From ZKNET_ANOTHER_END or ZKNET_NORMAL_TUNNEL it calls
    // closeSubSessions once more and notifies the delegate.
    SetTunnelStatus(ZKNET_SELF_END);
    return left;
}

// ------------------------------------------------------------ login

int CNonBufferingNet::init(tagRNOpt option, _tagSERVERLOGINFO_EX in, _tagNETWORKINFO_EX net)
{
    // Sized to the 128 bytes GetZKNetVersion writes.
    char version[128] = {};
    GetZKNetVersion(version);
    log_->Send(LOG_INFO, "Info : %s", version);
    // The new server session is made before recordLock_ is taken; it is given that lock for its
    // own reads of the records.
    auto* server = new CServerSession;
    server->set_pd45option(option_);
    if (gatewaySizes_)
        server->set_packet_total_size(gatewaySizes_);
    server->SetRecordLock(&recordLock_);

    // Held while the records are rebuilt, so the getters see either the old records or the new
    // ones.
    std::unique_lock<std::mutex> records(recordLock_);
    login_ = {};
    network_ = {};
    commMode_.store(in.commMode);
    char head[64];
    // The head uses the GUID without its first character, at most 10 characters of it, then the
    // channel: GUID "X1234567890AB" on channel 2 gives "ZKNet45 NB - 1234567890:2".
    std::snprintf(head, sizeof head, "ZKNet45 NB - %.10s:%d", in.GUID[0] ? in.GUID + 1 : "", in.channelType);
    // Cuts the head at 29 characters whatever the channel number adds.
    head[29] = '\0';
    log_->SetHead(head);

    _tagSERVERLOGINFO_EX& l = login_;
    l.product = in.product;
    // IDs take 1 to 127 characters, IPv4 addresses 1 to 15, host names 1 to 63 and the login data
    // 1 to 799. A value out of range leaves its field empty, and checkInitValue refuses an empty
    // GUID, user ID or viewer company ID.
    copyBounded(l.GUID, in.GUID, 1, 127);
    copyBounded(l.userID, in.userID, 1, 127);
    copyBounded(l.companyID, in.companyID, 1, 127);
    l.loginParam1 = in.loginParam1;
    l.loginParam2 = in.loginParam2;
    copyBounded(l.gatewayIP, in.gatewayIP, 1, 15);
    copyBounded(l.gatewayHost, in.gatewayHost, 1, 63);
    l.gatewayPort = in.gatewayPort;
    // Out of range falls back to 5: a time-out of 20 becomes 5, while 12 stays 12.
    l.vhubTimeout = in.vhubTimeout >= 5 && in.vhubTimeout <= 15 ? in.vhubTimeout : 5;
    copyBounded(l.secondIP, in.secondIP, 1, 15);
    copyBounded(l.secondHost, in.secondHost, 1, 63);
    l.secondPort = in.secondPort;
    copyBounded(l.loginData, in.loginData, 1, 799);
    // The first two extra values take 1 to 10 and the third 0 to 4; out of range each becomes 2.
    l.extraValue1 = in.extraValue1 >= 1 && in.extraValue1 <= 10 ? in.extraValue1 : 2;
    l.extraValue2 = in.extraValue2 >= 1 && in.extraValue2 <= 10 ? in.extraValue2 : 2;
    l.extraValue3 = in.extraValue3 >= 0 && in.extraValue3 <= 4 ? in.extraValue3 : 2;
    l.commMode = in.commMode;
    l.channelType = in.channelType;
    l.moduleVersion = in.moduleVersion;
    l.serverRec = in.serverRec;
    // The recording texts are copied only when server recording is on; otherwise they stay zero
    // from the reset above.
    if (in.serverRec) {
        copyText(l.recUserName, in.recUserName);
        copyText(l.recPCName, in.recPCName);
        copyText(l.recComIP, in.recComIP);
        copyText(l.recComMac, in.recComMac);
        copyText(l.webCallPage, in.webCallPage);
        copyText(l.webCallData, in.webCallData);
        copyText(l.mobileName, in.mobileName);
    }
    l.mobileType = in.mobileType;
    l.mobileEngineVersion = in.mobileEngineVersion;
    l.ipVersionMode = in.ipVersionMode;
    copyBounded(l.gatewayIPv6, in.gatewayIPv6, 1, 127);
    l.gatewayPortIPv6 = in.gatewayPortIPv6;
    l.realSslFlag = in.realSslFlag;
    _tagNETWORKINFO_EX& n = network_;
    copyText(n.hostIP, net.hostIP);
    n.hostPort = net.hostPort;
    copyText(n.viewerIP, net.viewerIP);
    n.viewerPort = net.viewerPort;
    copyText(n.proxyIP, net.proxyIP);
    n.proxyPort = net.proxyPort;
    copyText(n.proxyID, net.proxyID);
    copyText(n.proxyPWD, net.proxyPWD);
    // Out of range falls back to 10 seconds: 1 or 200 becomes 10. PathHandshake applies the same
    // bounds again.
    n.connectTimeout = net.connectTimeout >= 2 && net.connectTimeout <= 120 ? net.connectTimeout : 10;
    copyText(n.hostIPv6, net.hostIPv6);
    n.hostPortIPv6 = net.hostPortIPv6;
    copyText(n.viewerIPv6, net.viewerIPv6);
    n.viewerPortIPv6 = net.viewerPortIPv6;
    copyText(n.proxyIPv6, net.proxyIPv6);
    n.proxyPortIPv6 = net.proxyPortIPv6;
    copyText(n.proxyIDIPv6, net.proxyIDIPv6);
    copyText(n.proxyPWDIPv6, net.proxyPWDIPv6);
    // These wipe the by-value copies; network_ keeps its own until objectDelete.
    mbedtls_platform_zeroize(net.proxyPWD, sizeof net.proxyPWD);
    mbedtls_platform_zeroize(net.proxyPWDIPv6, sizeof net.proxyPWDIPv6);

    rnOption_ = option;
    // The lines are logged once the records are let go: the host's log
    // function may call GetListenIP or GetListenPort, which read them.
    const std::string guid = maskedField(l.GUID), user = maskedField(l.userID);
    const std::string gatewayHost = maskedField(l.gatewayHost), gatewayIP = maskedField(l.gatewayIP),
                      gatewayIPv6 = maskedField(l.gatewayIPv6);
    const std::string proxyIP = n.proxyIP[0] ? maskedField(n.proxyIP) : std::string(),
                      proxyIPv6 = n.proxyIPv6[0] ? maskedField(n.proxyIPv6) : std::string();
    const int gatewayPort = l.gatewayPort, gatewayPortIPv6 = l.gatewayPortIPv6, vhubTimeout = l.vhubTimeout;
    const int product = l.product;
    // The values logged below were copied out first, so nothing reads login_ or network_ unlocked
    // here.
    records.unlock();
    log_->Send(LOG_INFO, "Step : Init GUID=[%s] USERID=[%s]", guid.c_str(), user.c_str());
    log_->Send(LOG_INFO, "Info : Gateway address: [%s][%s][%s] port: [%d][%d] VhubTimeout: [%d]", gatewayHost.c_str(),
               gatewayIP.c_str(), gatewayIPv6.c_str(), gatewayPort, gatewayPortIPv6, vhubTimeout);
    if (!proxyIP.empty())
        log_->Send(LOG_INFO, "PROXY IP: %s", proxyIP.c_str());
    if (!proxyIPv6.empty())
        log_->Send(LOG_INFO, "PROXY IPv6: %s", proxyIPv6.c_str());

    CP2PSession* direct;
    // A viewer gets the viewer variant of the direct session; every other product gets the host
    // variant.
    if (product == PD45_PRODUCT_VIEWER) {
        log_->Send(LOG_INFO, "Info: Product - Tessarin_Viewer");
        direct = new CP2PSessionViewer;
    } else {
        log_->Send(LOG_INFO, "Info: Product - Tessarin_Host");
        direct = new CP2PSessionActiveX;
    }
    direct->set_pd45option(option_);
    if (directSizes_)
        direct->set_packet_total_size(directSizes_);

    // Both sessions are swapped under subLock_ once no close is under way; the old ones, if any,
    // are deleted outside the lock.
    CServerSession* oldServer;
    CP2PSession* oldDirect;
    {
        std::unique_lock<std::mutex> hold(subLock_);
        waitSubCloses(hold);
        oldServer = serverSession_;
        oldDirect = p2p_;
        serverSession_ = server;
        p2p_ = direct;
    }
    delete oldDirect;
    delete oldServer;
    return 0;
}

int CNonBufferingNet::checkInitValue()
{
    _tagSERVERLOGINFO_EX l;
    GetServerInfo(&l);
    log_->Send(LOG_INFO, "Info : GUID=[%s], USERID=[%s], product=[%d], companyID=[%s]", maskedField(l.GUID).c_str(),
               maskedField(l.userID).c_str(), l.product, maskedField(l.companyID).c_str());
    // Logs the text, records the error number and returns the given result.
    auto refuse = [&](const char* text, int value, int result) {
        log_->Send(LOG_ERROR, "%s", text);
        RErrorCode::GetInstance()->SetRErrorCode(value);
        return result;
    };
    // The checks come in this order: GUID (-1), user ID (-2), company ID for a viewer only (-3),
    // then product 0 (-4). A re-login whose prefixed GUID did not fit arrives here empty and gets
    // -1.
    if (!l.GUID[0])
        return refuse("Result : Instant ID Not Found.", 2061, -1);
    if (!l.userID[0])
        return refuse("Result : UserID Not Found.", 2062, -2);
    if (l.product == PD45_PRODUCT_VIEWER && !l.companyID[0])
        return refuse("Result : CompanyID Not Found.", 2063, -3);
    if (l.product == 0)
        return refuse("Result : Product Value Not Found.", 2064, -4);
    return 0;
}

int CNonBufferingNet::makeServerSession(int reconnect)
{
    log_->Send(LOG_STEP, "Step : Make Server Session");
    // Uses the server session init just made.
    CServerSession* server = serverSession_;
    handRegistrations(*server);
    // No attempt limit while the login data are set up.
    server->SetAttemptEnd(Pd45Deadline::Clock::time_point::max());
    server->SetCommMode(commMode_.load());
    auto setError = [&](int number) {
        if (errorNumber_)
            errorNumber_->set_error_number(number);
    };
    // Login data the server session will not take give -2 before any connect.
    if (server->SetServerLoginInfo(&login_) != 0) {
        setError(PD45_MAKE_LOGIN_INFO);
        return -2;
    }
    int port4, port6;
    {
        std::lock_guard<std::mutex> hold(recordLock_);
        // The results are the usable direct ports for each family, logged at the end; a value
        // below 1 is only warned about.
        port4 = server->SetNetworkInfo(&network_);
        port6 = server->SetNetworkInfoIPv6(&network_);
    }
    if (port4 < 1)
        log_->Send(LOG_WARN, "Result : IPv4 Network Info Setting fail :%d", port4);
    if (port6 < 1)
        log_->Send(LOG_WARN, "Result : IPv6 Network Info Setting fail:%d", port6);
    // Only modes 4 (IPv4), 6 (IPv6) and 10 (both) try to connect; any other mode leaves the loop
    // at once and ends in -4.
    const int mode = login_.ipVersionMode;
    if (mode == 4)
        log_->Send(LOG_STEP, "Step : Make Server Session IPVersionMode [IPv4]");
    else if (mode == 6)
        log_->Send(LOG_STEP, "Step : Make Server Session IPVersionMode [IPv6]");
    else if (mode == 10)
        log_->Send(LOG_STEP, "Step : Make Server Session IPVersionMode [ALL IP Version]");

    // The whole login ends at its ceiling (a re-login also by what its
    // caller has left), each attempt (one family's connect and, once
    // connected, the login exchange) at its own; every wait inside keeps its
    // own limit.
    const Pd45Ceilings ceilings = pd45Ceilings();
    // The login ends at the sooner of its ceiling and loginEnd_, which a re-login's caller may
    // have set. loginEnd_ is then reset so the next login does not inherit it.
    const Pd45Deadline loginEnd = Pd45Deadline(ceilings.loginMs).sooner(Pd45Deadline::at(loginEnd_));
    loginEnd_ = Pd45Deadline::Clock::time_point::max();
    // Each family's try is limited to the sooner of the attempt ceiling and the login's end; once
    // the login's end has passed, the try is skipped.
    auto startAttempt = [&] {
        server->SetAttemptEnd(Pd45Deadline(ceilings.loginAttemptMs).sooner(loginEnd).end());
        return !loginEnd.passed();
    };
    // Says which limit ended the try, the whole login's or the attempt's; with neither passed it
    // logs nothing.
    auto logLimit = [&](const char* what) {
        if (loginEnd.passed())
            log_->Send(LOG_ERROR, "Result : the login ended at its time limit (%s)", what);
        else if (server->AttemptEndPassed())
            log_->Send(LOG_ERROR, "Result : the login attempt ended at its time limit (%s)", what);
    };

    bool connected = false;
    // Up to three passes. Mode 10 tries IPv6 first and IPv4 only if IPv6 did not connect. A
    // failure through a proxy clears that proxy and starts the next pass at once, without the
    // other family. Example, mode 10 with a failing IPv6 proxy: pass 0 tries only IPv6 through the
    // proxy, pass 1 tries IPv6 directly and then IPv4.
    for (int pass = 0; pass < 3 && !closed() && !loginEnd.passed(); ++pass) {
        if (mode != 4 && mode != 6 && mode != 10)
            break;
        if ((mode == 6 || mode == 10) && startAttempt()) {
            ipVersion_.store(6);
            // The proxy counts only with both an address and a positive port; the flag is later
            // passed to the error codes.
            const bool viaProxy = network_.proxyIPv6[0] && network_.proxyPortIPv6 > 0;
            proxyFlag_.store(viaProxy);
            const int rc = server->ConnectToServerIPv6(reconnect);
            if (rc == 0) {
                connected = true;
            } else {
                // A pass that connected and then failed (a handshake, the
                // no-delay switch) leaves nothing open.
                server->Close();
                log_->Send(LOG_ERROR, "Result : Server Connect fail (IPv6) : %d [%s][%d]", rc,
                           maskedField(login_.gatewayIPv6).c_str(), login_.gatewayPortIPv6);
                logLimit("connect");
                if (viaProxy) {
                    // The next pass goes without the proxy, at once.
                    std::lock_guard<std::mutex> hold(recordLock_);
                    std::memset(network_.proxyIPv6, 0, sizeof network_.proxyIPv6);
                    network_.proxyPortIPv6 = 0;
                    continue;
                }
            }
        }
        if (!connected && (mode == 4 || mode == 10) && startAttempt()) {
            ipVersion_.store(4);
            const bool viaProxy = network_.proxyIP[0] && network_.proxyPort > 0;
            proxyFlag_.store(viaProxy);
            const int rc = server->ConnectToServer(reconnect);
            if (rc == 0) {
                connected = true;
            } else {
                server->Close();
                log_->Send(LOG_ERROR, "Result : Server Connect fail (IPv4) : %d [%s][%s][%d]", rc,
                           maskedField(login_.gatewayHost).c_str(), maskedField(login_.gatewayIP).c_str(),
                           login_.gatewayPort);
                logLimit("connect");
                if (viaProxy) {
                    std::lock_guard<std::mutex> hold(recordLock_);
                    std::memset(network_.proxyIP, 0, sizeof network_.proxyIP);
                    network_.proxyPort = 0;
                    continue;
                }
            }
        }
        // A re-login gets a single pass (besides proxy skips); a connection ends the loop.
        if (connected || reconnect >= 1)
            break;
        // Between passes, not after the last, it waits 2000 ms or whatever the login has left if
        // less; a close ends the wait and the loop.
        if (pass != 2 && !loginEnd.passed()) {
            log_->Send(LOG_INFO, "Make ServerSession - Connect to Server (Retry Count): %d", pass + 1);
            if (!pauseUnlessClosed(loginEnd.within(2000)))
                break;
        }
    }
    // A close during the login gives -4 even if the connect succeeded.
    if (closed()) {
        log_->Send(LOG_ERROR, "Result : Session closed while logging in");
        return -4;
    }
    if (!connected) {
        if (loginEnd.passed())
            log_->Send(LOG_ERROR, "Result : the login ended at its time limit (%s)", "no connection");
        setError(PD45_MAKE_GATEWAY_CONNECT);
        return -4;
    }
    // From here the comm mode is the one the gateway connection ended up with, which the path
    // threads test.
    commMode_.store(server->GetConnectType());
    if (server->SendLoginInfo() != 0) {
        RErrorCode::GetInstance()->SetRErrorCode(commMode_.load(), proxyFlag_.load(), ipVersion_.load(), 71);
        log_->Send(LOG_ERROR, "Result  : Server login-info send fail : %d/%d", -1, errno);
        setError(PD45_MAKE_LOGIN_SEND);
        // A login that failed keeps no connection to the gateway.
        server->Close();
        return -5;
    }
    // -1 records a failed read of the result; -3, or a refusal by the gateway, records an unknown
    // viewer GUID; any other code is only logged. All give -6 and close the connection.
    const int rc = server->RecvLoginResult();
    if (rc != 0) {
        RErrorCode::GetInstance()->AddRErrorCode(commMode_.load(), proxyFlag_.load(), ipVersion_.load());
        log_->Send(LOG_ERROR, "Result  : Login Result recv fail : %d/%d", rc, errno);
        logLimit("login result");
        if (rc == -1) {
            setError(PD45_MAKE_LOGIN_RESULT);
            log_->Send(LOG_ERROR, "====>> PD45 Explanation : %s", "Server login-result recv fail.");
        } else if (rc == -3 || server->RefusedByGateway()) {
            // Over real TLS too: the gateway does not know this session's
            // viewer.
            setError(PD45_MAKE_VIEWER_GUID_UNKNOWN);
            log_->Send(LOG_ERROR, "====>> PD45 Explanation : %s", "Viewer GUID Not Found.");
        }
        server->Close();
        return -6;
    }
    // Logged in: what the session does on this connection from now on has
    // its own limits.
    server->SetAttemptEnd(Pd45Deadline::Clock::time_point::max());
    server->GetRealSslVerifyResult();
    server->GetCertInfo();
    log_->Send(LOG_INFO, "Result: Usable P2P Port: %d / %d", port4, port6);
    return 0;
}

int CNonBufferingNet::ConnectToServer(tagRNOpt option, _tagSERVERLOGINFO_EX login, _tagNETWORKINFO_EX network,
                                      int reconnect)
{
    // "ABC" becomes "[re]-ABC". A GUID with five or fewer free places left in its field empties it
    // instead.
    if (reconnect) {
        // The gateway learns that this login re-establishes the session. A
        // GUID too long for the prefix leaves the field empty, which the
        // check below refuses.
        char prefixed[sizeof login.GUID + 8];
        std::snprintf(prefixed, sizeof prefixed, "[re]-%.*s", static_cast<int>(strnlen(login.GUID, sizeof login.GUID)),
                      login.GUID);
        if (std::strlen(prefixed) < sizeof login.GUID)
            pd45CopyText(login.GUID, sizeof login.GUID, prefixed);
        else
            std::memset(login.GUID, 0, sizeof login.GUID);
    }
    // init rebuilds the records and sub-sessions from the by-value copies; its result is always 0.
    init(option, login, network);
    mbedtls_platform_zeroize(network.proxyPWD, sizeof network.proxyPWD);
    mbedtls_platform_zeroize(network.proxyPWDIPv6, sizeof network.proxyPWDIPv6);
    log_->Send(LOG_STEP, "step : Conntect To Server : [%s][%d][%d]", channelName(login_.channelType),
               login_.channelType, reconnect);
    if (reconnect && login_.channelType != 1)
        EnforceGateway();
    // Missing login values give -101 before any connection.
    if (checkInitValue() != 0) {
        if (errorNumber_)
            errorNumber_->set_error_number(PD45_MAKE_LOGIN_VALUES);
        return -101;
    }
    const int rc = makeServerSession(reconnect);
    // Checked before rc, so a close wins over any login result.
    if (closed()) {
        // Closed from another thread while logging in: whatever the login
        // opened after that close goes now.
        closeSubSessions();
        return -1;
    }
    if (rc < 0) {
        log_->Send(LOG_ERROR, "====>> PD45 Explanation : [%s]",
                   TalmErrorNo::GetMakeSessionError(errorNumber_ ? errorNumber_->get_error_number() : 0));
        return -1;
    }
    log_->Send(LOG_STEP, "Result : GateWay Connect Success(MakeSession Complete)");
    // Only the copy is set: no log line and no delegate call.
    tunnelStatusCopy_.store(ZKNET_ANOTHER_END);
    if (make3wayConnetion() != 0) {
        // No path thread: nothing will settle the path.
        SetTunnelStatus(ZKNET_SELF_END);
        closeSubSessions();
        return -1;
    }
    return 0;
}

int CNonBufferingNet::make3wayConnetion()
{
    log_->Send(LOG_STEP, "Step : 3-Way(P2P) Connection Start");
    // The direct session gets this net's registrations, comm mode, login record and network record
    // before the path thread starts.
    CP2PSession* direct = p2p_;
    handRegistrations(*direct);
    direct->SetCommMode(commMode_.load());
    direct->SetServerLoginInfo(&login_);
    int rc;
    {
        std::lock_guard<std::mutex> hold(recordLock_);
        rc = direct->SetNetworkInfo(&network_);
    }
    // Without network settings no path thread starts and the caller ends the session.
    if (rc < 0) {
        log_->Send(LOG_ERROR, "Result: Network Info Setting error: %d", rc);
        return -1;
    }
    // A viewer and a host each start their own path thread; any other product starts none and
    // still returns 0.
    if (login_.product == PD45_PRODUCT_VIEWER)
        return startThread(viewerHandle_, viewerPathThread) ? 0 : -1;
    if (login_.product == PD45_PRODUCT_HOST)
        return startThread(hostHandle_, hostPathThread) ? 0 : -1;
    return 0;
}

// ------------------------------------------------------------ path threads

void* CNonBufferingNet::viewerPathThread(void* self)
{
    static_cast<CNonBufferingNet*>(self)->waitP2pConnectionForViewer();
    return nullptr;
}

void* CNonBufferingNet::hostPathThread(void* self)
{
    static_cast<CNonBufferingNet*>(self)->waitP2pConnectionForActiveX();
    return nullptr;
}

void* CNonBufferingNet::keepAliveThread(void* self)
{
    static_cast<CNonBufferingNet*>(self)->doKeepaliveSession();
    return nullptr;
}

// Every path-thread failure ends here: self end, sub-sessions closed, a line with two numbers and
// the thread's count dropped. Each caller's format takes two %d.
void CNonBufferingNet::endPath(const char* exit, const char* format, int a, int b)
{
    SetTunnelStatus(ZKNET_SELF_END);
    closeSubSessions();
    log_->Send(LOG_ERROR, format, a, b);
    void* registered = this;
    // A non-null handle, so the thread count always drops.
    ResetThreadHandle(&registered, exit);
}

// Stores the path's function triple, its object, and the descriptor and transport a pass-through
// net takes over, then closes what lost. The gateway path closes the direct session. A direct path
// stops the listeners, and on a host also closes the gateway; the viewer keeps the gateway for
// now. Any other path value installs nothing.
void CNonBufferingNet::installPath(int path, bool host)
{
    CServerSession* server = serverSession_;
    CP2PSession* direct = p2p_;
    switch (path) {
    case PD45_PATH_GATEWAY:
        pathRead_.store(CServerSession::rcnt_read);
        pathWrite_.store(CServerSession::rcnt_write);
        pathReadable_.store(CServerSession::rcnt_isreadable);
        pathObject_.store(server);
        settledFd_.store(server->GetSocketFDRcnt());
        settledTransport_.store(server->GetSocketClassRcnt());
        closeDirectSession();
        break;
    case PD45_PATH_HOST_TO_VIEWER:
        pathRead_.store(CP2PSession::org_talm_read);
        pathWrite_.store(CP2PSession::org_talm_write);
        pathReadable_.store(CP2PSession::org_talm_isreadable);
        pathObject_.store(direct);
        settledFd_.store(direct->GetSocketFDOrgTalm());
        settledTransport_.store(direct->GetSocketClassOrgTalm());
        if (host)
            closeGatewaySession();
        closeListeners();
        break;
    case PD45_PATH_VIEWER_TO_HOST:
        pathRead_.store(CP2PSession::new_talm_read);
        pathWrite_.store(CP2PSession::new_talm_write);
        pathReadable_.store(CP2PSession::new_talm_isreadable);
        pathObject_.store(direct);
        settledFd_.store(direct->GetSocketFDNewTalm());
        settledTransport_.store(direct->GetSocketClassNewTalm());
        if (host)
            closeGatewaySession();
        closeListeners();
        break;
    default:
        break;
    }
}

// Peers older than version 5 expect the fixed key; over real TLS the
// cipher is still made when the gateway encrypts for the session. Without
// the key (its setting missing or unreadable) no peer could read the
// stream: the session is refused.
bool CNonBufferingNet::installCipherKey()
{
    // No key is set without the ZKNet4 object, for a peer of version 5 or more, on channel 1, or
    // when its key flags are off.
    if (!zknet4_ || peerVersion_.load() >= kOwnVersion || login_.channelType == 1 || !zknet4_->keyFlagsOn())
        return true;
    // 32 key bytes and a terminator, wiped once handed over.
    char key[33];
    if (!pd45LegacySessionKey(key)) {
        RErrorCode::GetInstance()->SetRErrorCode(PD45_ERR_NO_LEGACY_KEY);
        log_->Send(LOG_ERROR, "Peer version %d needs the fixed key for old peers, which is not available: session refused",
                   peerVersion_.load());
        return false;
    }
    log_->Send(LOG_WARN, "Peer version %d: the fixed key for old peers is in use", peerVersion_.load());
    zknet4_->SetEncKey(key, 32);
    mbedtls_platform_zeroize(key, sizeof key);
    // The cipher is made in mode 1 when the gateway does the encryption for the session, otherwise
    // in mode 0.
    zknet4_->CreateAes(serverSession_->get_realssl_server_enc_dec() == 1 ? 1 : 0);
    return true;
}

void CNonBufferingNet::waitP2pConnectionForViewer()
{
    log_->Send(LOG_STEP, "Step: P2P thread Created (Viewer)");
    // Counted on entry; every endPath and the final ResetThreadHandle drop the count.
    IncreaseThreadNumber("waitP2pConnectionForViewer()");
    CServerSession* server = serverSession_;
    CP2PSession* direct = p2p_;
    const bool gatewayOnly = gatewayOnly_.load() != 0;
    // Accepting starts before the host's addresses arrive, so the host can reach this side
    // meanwhile.
    if (!gatewayOnly)
        direct->AcceptForOpposite(this);

    // The host's addresses; the gateway is kept talking meanwhile. One echo
    // at a time, answered before the path goes on: an answer left unread
    // (a second echo sent while a slow gateway had not answered the first)
    // would be taken for the host's part of the path handshake.
    const int intervalMs = EchoIntervalMs();
    bool addresses = false;
    bool echoOutstanding = false;
    // Leaves only with the addresses in and no echo unanswered. With a 2500 ms interval each wait
    // is IsReadable(2, 500000).
    while (!addresses || echoOutstanding) {
        if (closed())
            return endPath("waitP2pConnectionForViewer() #1", "step: closed while waiting: %d / %d", 0, 0);
        const int ready = server->IsReadable(intervalMs / 1000, (intervalMs % 1000) * 1000);
        // A silent interval sends an echo unless one is unanswered; with one unanswered it simply
        // waits again.
        if (ready == 0) {
            if (!echoOutstanding && server->SendEcho() != 0)
                return endPath("waitP2pConnectionForViewer() #2", "step: echo send fail: %d / %d", -1, errno);
            echoOutstanding = true;
            continue;
        }
        if (ready < 0)
            return endPath("waitP2pConnectionForViewer() #3", "step: gateway wait fail: %d / %d", ready, errno);
        int type = 0;
        const int length = server->RecvProtocolHead(&type);
        if (length < 0)
            return endPath("waitP2pConnectionForViewer() #4", "step: protocol head recv fail: %d / %d", length, errno);
        // Only an echo answer or the host's addresses may arrive here; any other type ends the
        // path.
        if (type == PD45_MSG_ECHO_ANSWER) {
            char body[CServerSession::FrameBodyMax];
            if (server->RecvProtocolBody(body, length) != 0)
                return endPath("waitP2pConnectionForViewer() #5", "step: echo body recv fail: %d / %d", length, errno);
            echoOutstanding = false;
        } else if (type == PD45_MSG_HOST_INFO) {
            if (server->RecvActiveXInfoBody(length) != 0)
                return endPath("waitP2pConnectionForViewer() #6", "step: host info recv fail: %d / %d", length, errno);
            addresses = true;
        } else {
            return endPath("waitP2pConnectionForViewer() #7", "step: invalid protocol head received: %d / %d", type,
                           length);
        }
    }

    _tagNETWORKINFO_EX received;
    GetNetInfo(&received);
    // Placeholders for both families mean the host gave no address, so no direct connect is tried.
    const bool placeholders =
        !std::strcmp(received.hostIP, kPd45NoIPv4) && !std::strcmp(received.hostIPv6, kPd45NoIPv6);
    if (!placeholders) {
        // With the gateway doing the encryption no direct path is tried; the session stays on the
        // gateway.
        if (server->get_realssl_server_enc_dec()) {
            log_->Send(LOG_STEP, "Step: No P2P Connection (RealSsl Server Enc/Dec Mode On)");
        } else {
            if (!gatewayOnly)
                direct->ConnectToOpposite(this);
            log_->Send(LOG_STEP, "Step: Wait P2P completion[%d]", connectPath_.load());
        }
    }
    // A connector our accept thread is still checking (the host reached us
    // and waits for its answer to arrive here) is given a moment to settle.
    for (int waited = 0; waited < AcceptGraceMs && connectPath_.load() == 0 && direct->CheckingConnector() &&
                         !closed();
         waited += 10)
        Sleep(10);
    // The gateway is the fallback. Since the first stored path wins, a direct path settled
    // meanwhile stays.
    SetConnectPath(PD45_PATH_GATEWAY);
    const int path = connectPath_.load();
    if (closed())
        return endPath("waitP2pConnectionForViewer() #8", "step: closed before the path was sent: %d / %d", path, 0);
    // The host learns the path from this message and checks that it holds that connection.
    if (server->SendServerMode(path) != 0)
        return endPath("waitP2pConnectionForViewer() #9", "Step: send comm path fail :%d / %d", path, errno);
    log_->Send(LOG_STEP, "Step: send comm path :%d", path);
    installPath(path, false);

    // A host port at or above the mark turns on server encryption; it is read from the received
    // records.
    if (received.hostPort >= kPd45PortMark)
        server->set_realssl_server_enc_dec(1);
    log_->Send(LOG_INFO, "Real Ssl Re Handshake Info: Server Enc/Dec=[%d]", server->get_realssl_server_enc_dec());
    // Also records the gateway's current encryption, which the first handshake settles.
    if (!keepsGatewayEncryption(*server))
        return endPath("waitP2pConnectionForViewer() #13", "Result: the re-login's encryption differs: %d / %d",
                       server->get_realssl_server_enc_dec(), 0);
    // The real TLS re-handshake is needed only on the gateway path without server encryption; the
    // viewer passes 1 and the host 0.
    if (isCommMode(PD45_COMM_REALSSL) && path == PD45_PATH_GATEWAY && server->get_realssl_server_enc_dec() == 0) {
        const int rc = server->RealSslReHandshake(1);
        if (rc != 0)
            return endPath("waitP2pConnectionForViewer() #10", "Real Ssl Re Handshake Error: %d / %d", rc, errno);
        log_->Send(LOG_STEP, "RealSSL Re-Handshake Complete.");
    }
    // Runs over the path just installed, through its own functions and object.
    const int handshake =
        PathHandshake(false, pathRead_.load(), pathWrite_.load(), pathReadable_.load(), pathObject_.load());
    if (handshake != 0)
        return endPath("waitP2pConnectionForViewer() #11", "Result: path handshake fail: %d / %d", handshake, errno);
    if (!installCipherKey())
        return endPath("waitP2pConnectionForViewer() #12", "Result: no key for the peer: %d / %d",
                       peerVersion_.load(), 0);
    if (!isCommMode(PD45_COMM_RECONNECT))
        do_viewer_speeeedcheck();
    if (zknet4_)
        zknet4_->SetFuncPtr();
    setStatusUnlessClosed(ZKNET_NORMAL_TUNNEL);
    // On a direct path, channels 0 and 99 keep the gateway alive with echoes; other channels close
    // it after 500 ms. On the gateway path the server session is the path and stays open.
    if (path != PD45_PATH_GATEWAY) {
        if (login_.channelType == 0 || login_.channelType == 99) {
            startThread(keepAliveHandle_, keepAliveThread);
        } else {
            Sleep(500);
            closeGatewaySession();
        }
    }
    log_->Send(LOG_STEP, "Step: Connection Established: [%s], [%d]", pathName(path), peerVersion_.load());
    void* registered = this;
    // Drops the count on the way out; the handle itself stays until joinThreads.
    ResetThreadHandle(&registered, "waitP2pConnectionForViewer()");
}

void CNonBufferingNet::waitP2pConnectionForActiveX()
{
    log_->Send(LOG_STEP, "Step: P2P thread Created(Host)");
    IncreaseThreadNumber("waitP2pConnectionForActiveX()");
    CServerSession* server = serverSession_;
    CP2PSession* direct = p2p_;
    const bool gatewayOnly = gatewayOnly_.load() != 0;
    // With the gateway doing the encryption no direct connect is tried.
    if (server->get_realssl_server_enc_dec())
        log_->Send(LOG_STEP, "Step: No P2P Connection (RealSsl Server Enc/Dec Mode On)");
    else if (!gatewayOnly)
        direct->ConnectToOpposite(this);
    // If this side's connect already settled host-to-viewer, the addresses go with flag 1 and no
    // accepting starts; otherwise accepting starts first.
    if (connectPath_.load() == PD45_PATH_HOST_TO_VIEWER) {
        const int rc = server->SendActiveXInfo(1);
        if (rc != 0)
            return endPath("waitP2pConnectionForActiveX() #1", "res: Host NetworkInfo send fail#2: %d / %d", rc, errno);
    } else {
        if (!gatewayOnly)
            direct->AcceptForOpposite(this);
        const int rc = server->SendActiveXInfo();
        if (rc != 0)
            return endPath("waitP2pConnectionForActiveX() #2", "Result: Host NetworkInfo send fail #1: %d/%d", rc,
                           errno);
    }

    // The viewer's choice arrives over the gateway.
    const int path = server->RecvServerMode();
    // The viewer's word decides, and the connection it names must exist on
    // this side.
    const bool direct43002 = path == PD45_PATH_HOST_TO_VIEWER && direct->GetSocketFDOrgTalm() >= 0;
    const bool direct43003 = path == PD45_PATH_VIEWER_TO_HOST && direct->GetSocketFDNewTalm() >= 0;
    // A close, an unknown path, or a direct path whose socket this side lacks stops the listeners
    // and ends the path.
    if (closed() || !(path == PD45_PATH_GATEWAY || direct43002 || direct43003)) {
        closeListeners();
        return endPath("waitP2pConnectionForActiveX() #3", "step: connect path: %d / %d (self end)", path, errno);
    }
    {
        // Stored outright, not first-wins as in SetConnectPath, since the viewer's choice decides.
        std::lock_guard<std::mutex> hold(pathLock_);
        connectPath_.store(path);
    }
    log_->Send(LOG_INFO, "Info: Request comm path - %s   Determined comm path - %s", pathName(path), pathName(path));
    installPath(path, true);

    log_->Send(LOG_INFO, "Real Ssl Re Handshake Info: Server Enc/Dec=[%d]", server->get_realssl_server_enc_dec());
    // A viewer module version at or above the mark turns on server encryption; the line above logs
    // the value from before this step.
    if (server->GetViewerModuleVersion() >= kPd45PortMark)
        server->set_realssl_server_enc_dec(1);
    if (!keepsGatewayEncryption(*server))
        return endPath("waitP2pConnectionForActiveX() #8", "Result: the re-login's encryption differs: %d / %d",
                       server->get_realssl_server_enc_dec(), 0);
    if (isCommMode(PD45_COMM_REALSSL) && path == PD45_PATH_GATEWAY && server->get_realssl_server_enc_dec() == 0) {
        const int rc = server->RealSslReHandshake(0);
        if (rc != 0)
            return endPath("waitP2pConnectionForActiveX() #4", "Real SSL Re-Handshake Error: %d/%d", rc, errno);
        log_->Send(LOG_STEP, "Real SSL Re-Handshake OK");
    }
    const int handshake =
        PathHandshake(true, pathRead_.load(), pathWrite_.load(), pathReadable_.load(), pathObject_.load());
    if (handshake != 0)
        return endPath("waitP2pConnectionForActiveX() #5", "Result: path handshake fail: %d / %d", handshake, errno);
    if (!installCipherKey())
        return endPath("waitP2pConnectionForActiveX() #7", "Result: no key for the peer: %d / %d",
                       peerVersion_.load(), 0);

    // A viewer that asks for reconnection needs the tunnel to run here; otherwise a pass-through
    // net takes the settled socket.
    if (reconnectMode_.load() != 0) {
        log_->Send(LOG_STEP, "------------------ MODE: ReconnectNet  ----------------");
        if (!runsTunnel())
            return endPath("waitP2pConnectionForActiveX() #6",
                           "Result: the viewer asks for the reconnecting tunnel, not run here: %d / %d",
                           reconnectMode_.load(), 0);
    } else {
        log_->Send(LOG_STEP, "------------------ MODE: ByPassNet  ----------------");
        // The new net gets the direct sizes, the comm mode with the settled transport, the
        // registrations, and the path's tag and descriptor.
        auto* made = new CByPassNet;
        made->set_packet_total_size(directSizes_);
        made->SetCommMode(commMode_.load(), settledTransport_.load());
        handRegistrations(*made);
        made->Init(this, pathTag(path), settledFd_.load());
        CByPassNet* old;
        {
            // Swapped once no close is under way, so a close holding the old pointer has finished.
            std::unique_lock<std::mutex> hold(subLock_);
            waitSubCloses(hold);
            old = bypass_;
            bypass_ = made;
        }
        // Destroyed outside the lock: its log waits for a line being handed
        // over, whose log function may call SetLogFunction, which takes it.
        delete old;
        // From now on the closes release this net, since they compare pathObject_ with the
        // pass-through net.
        pathObject_.store(made);
        do_host_speeeedcheck();
    }
    SetReconnectMode(reconnectMode_.load());
    if (zknet4_)
        zknet4_->SetFuncPtr();
    setStatusUnlessClosed(ZKNET_NORMAL_TUNNEL);
    log_->Send(LOG_STEP, "Step: Connection Established: [%s], [%d]", pathName(path), peerVersion_.load());
    void* registered = this;
    ResetThreadHandle(&registered, "waitP2pConnectionForActiveX()");
}

// ------------------------------------------------------------ path handshake

int CNonBufferingNet::PathHandshake(bool hostSide, PD_IO_READ read, PD_IO_WRITE write, PD_IO_READABLE readable,
                                    void* context)
{
    // A path with any function missing fails at once with -1.
    if (!read || !write || !readable)
        return -1;
    // The peer's part comes within the connect time-out, or the path is
    // given up (a peer that stays silent would hold the path thread).
    int seconds;
    {
        std::lock_guard<std::mutex> hold(recordLock_);
        // The same bounds as init: out of range means 10 seconds.
        seconds = network_.connectTimeout >= 2 && network_.connectTimeout <= 120 ? network_.connectTimeout : 10;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Reads exactly length bytes before the deadline. readable gets the milliseconds left split
    // up, so 2345 ms left gives (2, 345000). A peer that closes gives -1, a failing read or wait
    // gives its own negative value and the deadline gives -2.
    auto readAll = [&](char* buffer, int length) {
        for (int done = 0; done < length;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) {
                log_->Send(LOG_ERROR, "Path handshake: nothing from the peer within %d s", seconds);
                return -2;
            }
            const int ready = readable(context, static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
            if (ready < 0)
                return ready;
            if (ready == 0)
                continue;
            const int n = read(context, buffer + done, length - done);
            if (n <= 0)
                return n == 0 ? -1 : n;
            done += n;
        }
        return 0;
    };
    const int channel = login_.channelType;
    // The recording message goes only with version 2 or more on channel 1, or version 4 or more on
    // channel 9. Version 3 on channel 9 sends none; version 4 on channel 9 sends it.
    auto recordingRule = [&](int version) { return version >= 2 && (channel == 1 || (channel == 9 && version >= 4)); };
    // A later handshake (a re-login's) names what the first one did, or
    // it is refused before any of it is taken.
    Settled first;
    {
        // The first handshake's values, if one was made; a re-login's values must match them.
        std::lock_guard<std::mutex> hold(settledLock_);
        first = settled_;
    }
    Settled now;
    // Only a later handshake can differ. A mismatch logs, marks the handshake refused and makes
    // the caller return HandshakeRefused before anything is stored.
    auto differs = [&](const char* what, int32_t named, int32_t made) {
        if (!first.made || named == made)
            return false;
        log_->Send(LOG_ERROR, "Path handshake: the re-login names %s %d, the session was made with %d: re-login refused",
                   what, named, made);
        handshakeRefused_.store(true);
        return true;
    };
    // Only the first handshake is kept, together with the gateway encryption that
    // keepsGatewayEncryption left pending.
    auto settle = [&] {
        if (first.made)
            return;
        now.made = true;
        std::lock_guard<std::mutex> hold(settledLock_);
        now.serverEncDec = pendingEncDec_;
        now.keySwitch = pendingKeySwitch_;
        settled_ = now;
    };
    if (hostSide) {
        char hello[12];
        // A 12-byte message: length 4, type, then this side's version.
        pd45PutInt(hello, 4);
        pd45PutInt(hello + 4, PD45_MSG_HOST_VERSION);
        pd45PutInt(hello + 8, kOwnVersion);
        write(context, hello, sizeof hello);
        char answer[16];
        // A 16-byte answer; only the reconnect mode at offset 8 and the version at offset 12 are
        // used.
        int rc = readAll(answer, sizeof answer);
        if (rc != 0) {
            log_->Send(LOG_ERROR, "err: Recv Connect Type: %d", rc);
            return -1;
        }
        now.mode = pd45GetInt(answer + 8);
        now.version = pd45GetInt(answer + 12);
        log_->Send(LOG_INFO, "Info: Viewer Version Info = [%d]", now.version);
        if (differs("reconnect mode", now.mode, first.mode) || differs("version", now.version, first.version))
            return HandshakeRefused;
        reconnectMode_.store(now.mode);
        peerVersion_.store(now.version);
        // A 36-byte message follows from version 1 on: seven 4-byte times from offset 8, in the
        // order of kSentTimes.
        if (now.version >= 1) {
            char times[36];
            rc = readAll(times, sizeof times);
            if (rc != 0) {
                log_->Send(LOG_ERROR, "Reconnect Time Recv Error : %d/%d", rc, errno);
                return -2;
            }
            int32_t* v = now.times;
            for (int i = 0; i < 7; ++i)
                v[i] = pd45GetInt(times + 8 + 4 * i);
            log_->Send(LOG_INFO, "Recv Reconnect Time Info : [%d], [%d], [%d], [%d], [%d], [%d], [%d]", v[0], v[1],
                       v[2], v[3], v[4], v[5], v[6]);
            for (int i = 0; i < 7; ++i)
                if (differs("a reconnect time", v[i], first.times[i]))
                    return HandshakeRefused;
            // Kept within the range the tunnel uses its times in.
            if (option_)
                for (int i = 0; i < 7; ++i)
                    std::atomic_ref<int64_t>(option_->reconnectTimes[kSentTimes[i]]).store(pd45SaneReconnectTime(v[i]));
        }
        if (recordingRule(now.version)) {
            char recording[12];
            rc = readAll(recording, sizeof recording);
            if (rc != 0) {
                log_->Send(LOG_ERROR, "Server Recording Option Recv Error: %d/%d", rc, errno);
                return -3;
            }
            // The recording flag at offset 8 replaces the login record's, under recordLock_.
            now.serverRec = pd45GetInt(recording + 8);
            log_->Send(LOG_INFO, "Server Recording Option Recv Info: [%d]", now.serverRec);
            if (differs("server recording", now.serverRec, first.serverRec))
                return HandshakeRefused;
            std::lock_guard<std::mutex> hold(recordLock_);
            login_.serverRec = now.serverRec;
        }
        settle();
        return 0;
    }
    char hello[12];
    // A 12-byte message whose version sits at offset 8.
    int rc = readAll(hello, sizeof hello);
    if (rc != 0) {
        log_->Send(LOG_ERROR, "Result: send comm mode(echo rcv): %d / %d", rc, errno);
        return -1;
    }
    const int version = pd45GetInt(hello + 8);
    now.version = version;
    log_->Send(LOG_INFO, "Host Version Info = [%d]", version);
    if (differs("version", version, first.version))
        return HandshakeRefused;
    peerVersion_.store(version);
    char mode[16];
    // The reply holds length 8, type, this side's reconnect mode and its version.
    pd45PutInt(mode, 8);
    pd45PutInt(mode + 4, PD45_MSG_COMM_MODE);
    pd45PutInt(mode + 8, reconnectMode_.load());
    pd45PutInt(mode + 12, kOwnVersion);
    rc = write(context, mode, sizeof mode);
    if (rc != 0) {
        log_->Send(LOG_ERROR, "Result: send comm mode: %d / %d", rc, errno);
        return -2;
    }
    log_->Send(LOG_INFO, "COMM MODE: %d", reconnectMode_.load());
    if (version >= 1) {
        char times[36];
        // Length 32 for the seven 4-byte times after the 8-byte head.
        pd45PutInt(times, 32);
        pd45PutInt(times + 4, PD45_MSG_RECONNECT_TIMES);
        // A re-login names the times the first handshake settled: the host
        // refuses other ones (it keeps what the session was built on), and
        // the program may have changed the options since (SetOpt takes them
        // while the session runs; this side's tunnel uses them).
        int32_t* v = now.times;
        bool changed = false;
        for (int i = 0; i < 7; ++i) {
            // Read through atomic_ref and clamped to 32 bits. The value sent is the first
            // handshake's once there was one; changed logs that the options moved since.
            const int32_t option =
                option_ ? clampToInt32(std::atomic_ref<int64_t>(option_->reconnectTimes[kSentTimes[i]]).load()) : 0;
            v[i] = first.made ? first.times[i] : option;
            changed = changed || v[i] != option;
            pd45PutInt(times + 8 + 4 * i, v[i]);
        }
        log_->Send(LOG_INFO, "Reconnect Time Send Info: [%d], [%d], [%d], [%d], [%d], [%d], [%d]", v[0], v[1], v[2],
                   v[3], v[4], v[5], v[6]);
        if (changed)
            log_->Send(LOG_INFO, "Reconnect Time Send Info: the first login's times again (the options changed since)");
        rc = write(context, times, sizeof times);
        if (rc != 0) {
            log_->Send(LOG_ERROR, "Reconnect Time Send Error: %d / %d", rc, errno);
            return -3;
        }
    }
    if (recordingRule(version)) {
        char recording[12];
        pd45PutInt(recording, 8);
        // Sends the login record's recording flag, which the host stores in its own record.
        pd45PutInt(recording + 4, PD45_MSG_SERVER_REC);
        pd45PutInt(recording + 8, login_.serverRec);
        log_->Send(LOG_INFO, "Server Recording Option Info Send: [%d]", login_.serverRec);
        rc = write(context, recording, sizeof recording);
        if (rc != 0) {
            log_->Send(LOG_ERROR, "Server Recording Option Send Error: %d / %d", rc, errno);
            return -4;
        }
    }
    settle();
    return 0;
}

bool CNonBufferingNet::keepsGatewayEncryption(CServerSession& server)
{
    // Left pending on every call, the first too, so that settle can store them.
    const int32_t encDec = server.get_realssl_server_enc_dec();
    const bool keySwitch = server.KeySwitchAsked();
    Settled first;
    {
        std::lock_guard<std::mutex> hold(settledLock_);
        first = settled_;
        pendingEncDec_ = encDec;
        pendingKeySwitch_ = keySwitch;
    }
    // The first login, or a session without real TLS, passes. After that, server encryption is
    // compared first, then the block-cipher request. Example: settled with 0 and now 1 refuses
    // with "server encryption 1 ... made with 0".
    if (!first.made || !isCommMode(PD45_COMM_REALSSL))
        return true;
    const char* what = nullptr;
    int32_t named = 0, made = 0;
    if (encDec != first.serverEncDec) {
        what = "server encryption";
        named = encDec;
        made = first.serverEncDec;
    } else if (keySwitch != first.keySwitch) {
        what = "a block-cipher request";
        named = keySwitch;
        made = first.keySwitch;
    } else {
        return true;
    }
    log_->Send(LOG_ERROR, "Re-login: the gateway names %s %d, the session was made with %d: re-login refused", what,
               named, made);
    handshakeRefused_.store(true);
    return false;
}

// ------------------------------------------------------------ keep-alive

void CNonBufferingNet::doKeepaliveSession()
{
    log_->Send(LOG_STEP, "Step: Do KeepAlive msg to server for P2P.");
    IncreaseThreadNumber("KeepAlive()");
    CServerSession* server = serverSession_;
    const int intervalMs = EchoIntervalMs();
    for (;;) {
        // Waits one interval; the stop event, a wait failure or a close ends the loop.
        const unsigned long waited = WaitForSingleObject(keepAliveStop_, static_cast<unsigned long>(intervalMs));
        if (waited != WAIT_TIMEOUT || closed()) {
            log_->Send(LOG_STEP, "Step: P2P KeepAlive stop : %d", static_cast<int>(waited));
            break;
        }
        // Anything already readable from the gateway, or a failed wait, ends the keep-alive, since
        // the next read must be the echo's answer.
        if (server->IsReadable(1, 0) != 0) {
            log_->Send(LOG_STEP, "Step: P2P KeepAlive - Timeout or Invalid_socket return.");
            break;
        }
        if (server->SendEcho() != 0) {
            log_->Send(LOG_ERROR, "Step: P2P KeepAlive Write err: %d / %d", -1, errno);
            break;
        }
        int type = 0;
        const int length = server->RecvProtocolHead(&type);
        if (length < 0) {
            log_->Send(LOG_ERROR, "Step: P2P KeepAlive protocol header recv err: %d / %d", length, errno);
            break;
        }
        // Only an echo answer may follow the echo; any other type ends the loop.
        if (type != PD45_MSG_ECHO_ANSWER) {
            log_->Send(LOG_ERROR, "Step: P2P KeepAlive recv invalid head: %d / %d", type, length);
            break;
        }
        char body[CServerSession::FrameBodyMax];
        if (server->RecvProtocolBody(body, length) != 0) {
            log_->Send(LOG_ERROR, "Step: P2P KeepAlive recv protocol body recv err: %d / %d", length, errno);
            break;
        }
    }
    // Drops the count, then closes the gateway session, which the direct path does not use.
    void* registered = this;
    ResetThreadHandle(&registered, "KeepAlive()");
    closeGatewaySession();
    log_->Send(LOG_STEP, "Step : Thread end - Gateway Server - KeepAlive");
}
