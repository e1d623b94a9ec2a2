#include "ReconnectNet.h"

#include "SessionText.h"
#include "ZKDelegate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <mbedtls/platform_util.h>

namespace {

std::atomic<int> pausePercent{100};
std::atomic<int> heldForHost{ReconnectNet::HeldForHostMax};

int scaled(int ms) { return static_cast<int>(static_cast<int64_t>(ms) * pausePercent.load() / 100); }

constexpr int NonBlockBefore = -1000;
constexpr int NonBlockAfter = -1001;

bool nonBlockCode(int rc) { return rc == NonBlockBefore || rc == NonBlockAfter; }

} // namespace

void ReconnectNet::SetPausePercent(int percent) { pausePercent.store(percent > 0 ? percent : 100); }

void ReconnectNet::SetHeldForHostMaxForTests(int bytes) { heldForHost.store(bytes > 0 ? bytes : HeldForHostMax); }

int ReconnectNet::HeldForHost() { return heldForHost.load(); }

size_t ReconnectNet::HeldMax() { return static_cast<size_t>(HeldForHost()) + ReadStep + ResendRunMax; }

// ------------------------------------------------------------ life cycle

ReconnectNet::ReconnectNet()
{
    SetReconnectMode(1);
    readBuffer_.resize(ReadStep);
}

ReconnectNet::~ReconnectNet()
{
    CloseSession(PDDLL_SELF, true);
    // Threads a CloseSession on one of them could not wait for, and the
    // closer of one made inside a callback.
    joinCloser();
    joinOwnThreads();
    mbedtls_platform_zeroize(keptNetwork_.proxyPWD, sizeof keptNetwork_.proxyPWD);
    mbedtls_platform_zeroize(keptNetwork_.proxyPWDIPv6, sizeof keptNetwork_.proxyPWDIPv6);
}

int ReconnectNet::ConnectToServer(tagRNOpt option, _tagSERVERLOGINFO_EX login, _tagNETWORKINFO_EX network,
                                  int reconnect)
{
    (void)reconnect;
    keptOption_ = option;
    keptLogin_ = login;
    keptNetwork_ = network;
    const int rc = CNonBufferingNet::ConnectToServer(option, login, network, 0);
    mbedtls_platform_zeroize(network.proxyPWD, sizeof network.proxyPWD);
    mbedtls_platform_zeroize(network.proxyPWDIPv6, sizeof network.proxyPWDIPv6);
    // Later logins resolve the gateway's name again.
    std::memset(keptLogin_.gatewayIP, 0, sizeof keptLogin_.gatewayIP);
    if (rc != 0)
        return rc;
    const int started = start();
    if (started != 0) {
        log()->Send(LOG_ERROR, "ReconnectNet thread start fail:%d", started);
        if (errorNumber())
            errorNumber()->set_error_number(PD45_MAKE_THREADS);
        return -100;
    }
    // Running, unless a CloseSession came during the login (it leaves 3).
    std::lock_guard<std::mutex> renew(renewLock_);
    if (!closeCalled_.load())
        SetReconnectStatus(2);
    return 0;
}

int ReconnectNet::start()
{
    std::lock_guard<std::mutex> hold(handleLock_);
    if (closeCalled_.load())
        return 0;
    struct Slot {
        void** handle;
        void* (*body)(void*);
        int failure;
    };
    const Slot slots[] = {{&protocolHandle_, protocolThread, -1},
                          {&reconnectHandle_, reconnectThread, -2},
                          {&checkHandle_, checkThread, -3},
                          {&lineHandle_, lineThread, -3}};
    for (const Slot& s : slots) {
        if (!Create_Thread(*s.handle, s.body, this)) {
            CloseHandle(*s.handle);
            *s.handle = nullptr;
            return s.failure;
        }
    }
    return 0;
}

void ReconnectNet::joinOwnThreads()
{
    struct Slot {
        void** handle;
        const char* line;
    };
    const Slot slots[] = {{&protocolHandle_, "read thread ended"},
                          {&reconnectHandle_, "reconnect thread ended"},
                          {&checkHandle_, "checker thread ended"},
                          {&lineHandle_, "checker line thread ended"}};
    for (const Slot& s : slots) {
        void* h;
        {
            std::lock_guard<std::mutex> hold(handleLock_);
            h = *s.handle;
        }
        if (!h || IsCurrentThread(h))
            continue;
        WaitForSingleObject(h, PD45_INFINITE_WAIT);
        {
            std::lock_guard<std::mutex> hold(handleLock_);
            if (*s.handle != h)
                continue;
            *s.handle = nullptr;
        }
        CloseHandle(h);
        log()->Send(LOG_STEP, "%s", s.line);
    }
}

void* ReconnectNet::protocolThread(void* self)
{
    auto* net = static_cast<ReconnectNet*>(self);
    net->runReadProtocol();
    net->lineChanged_.notify_all();
    net->log()->Send(LOG_STEP, "========>> Protocol Recv Thread END");
    return nullptr;
}

void* ReconnectNet::reconnectThread(void* self)
{
    auto* net = static_cast<ReconnectNet*>(self);
    net->runReconnect();
    net->log()->Send(LOG_STEP, "========>> Reconnect Thread END");
    return nullptr;
}

void* ReconnectNet::checkThread(void* self)
{
    auto* net = static_cast<ReconnectNet*>(self);
    net->runCheck();
    net->log()->Send(LOG_STEP, "========>> Write Packet Check END");
    return nullptr;
}

void* ReconnectNet::lineThread(void* self)
{
    auto* net = static_cast<ReconnectNet*>(self);
    net->runCheckLine();
    net->lineChanged_.notify_all();
    net->log()->Send(LOG_STEP, "========>> Reconnect Line-Check end <<========");
    return nullptr;
}

bool ReconnectNet::ended()
{
    std::lock_guard<std::mutex> hold(lineLock_);
    return ended_;
}

bool ReconnectNet::pauseOrEnd(int ms)
{
    std::unique_lock<std::mutex> hold(lineLock_);
    lineChanged_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return ended_; });
    return !ended_;
}

bool ReconnectNet::waitTunnel(const char* endLine)
{
    for (;;) {
        const int status = GetTunnelStatus();
        if (status == ZKNET_NORMAL_TUNNEL)
            return true;
        if (status == ZKNET_SELF_END || ended()) {
            log()->Send(LOG_STEP, "%s", endLine);
            return false;
        }
        if (!pauseOrEnd(200)) {
            log()->Send(LOG_STEP, "%s", endLine);
            return false;
        }
    }
}

// ------------------------------------------------------------ line state

int ReconnectNet::getLineStatus()
{
    std::lock_guard<std::mutex> hold(lineLock_);
    return lineStatus_;
}

bool ReconnectNet::setLineStatus(int status)
{
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        if (lineStatus_ == LineNormalEnd || lineStatus_ == LineEnded)
            return false;
        lineStatus_ = status;
    }
    lineChanged_.notify_all();
    return true;
}

bool ReconnectNet::isEnded()
{
    const int s = getLineStatus();
    return s == LineNormalEnd || s == LineEnded;
}

void ReconnectNet::SetReconnectStatus(int status)
{
    if (_tagPD45Option* o = option())
        std::atomic_ref<int32_t>(o->reconnectStatus).store(status);
}

// The caller holds the line lock. A closer waiting for the peer's answer to
// its normal end still reads it from the ending line.
bool ReconnectNet::readsNow(int status)
{
    // What arrived before a failure elsewhere is still read; a stream out
    // of step is not.
    return (status == LineUp && !outOfStep_) ||
           (status == LineNormalEnd && awaitingEnd_.load() && !normalEnd_.load());
}

bool ReconnectNet::lineUsable()
{
    std::lock_guard<std::mutex> hold(lineLock_);
    return lineStatus_ == LineUp && !requested_;
}

uint64_t ReconnectNet::generation()
{
    std::lock_guard<std::mutex> hold(lineLock_);
    return generation_;
}

// The peer sent something this protocol does not have: nothing more is
// read from the line, a resume puts the streams back in step.
void ReconnectNet::outOfStep()
{
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        outOfStep_ = true;
    }
    requestReconnect("protocol", generation());
}

void ReconnectNet::requestReconnect(const char* where, uint64_t seen)
{
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        // A failure of a line that was already given up, or of one being
        // replaced, asks for nothing.
        if (lineStatus_ != LineUp || generation_ != seen || requested_)
            return;
        requested_ = true;
    }
    log()->Send(LOG_STEP, "------- SetEvent(m_eventSetReconnect) : %s -------", where);
    SetReconnectStatus(4);
    lineChanged_.notify_all();
}

int ReconnectNet::afterRequest(bool before, int mode, std::unique_lock<std::mutex>* readHold)
{
    if (nonBlock()) {
        if (mode >= ProtocolBody)
            protocolInterrupted_ = 1;
        return before ? NonBlockBefore : NonBlockAfter;
    }
    if (readHold)
        readHold->unlock();
    bool failed;
    {
        std::unique_lock<std::mutex> hold(lineLock_);
        lineChanged_.wait(hold, [&] {
            return lineStatus_ == LineNormalEnd || lineStatus_ == LineEnded || ended_ ||
                   (lineStatus_ == LineUp && !requested_);
        });
        failed = lineStatus_ != LineUp;
    }
    if (readHold)
        readHold->lock();
    if (failed)
        return -1;
    if (mode != HostData)
        protocolInterrupted_ = 1;
    return LineBack;
}

// ------------------------------------------------------------ guarded path I/O

// A read (or readiness check) of the path, guarded by the line state.
// `call` gives the path's result; `done` says whether it succeeded.
template <typename Call, typename Done>
int ReconnectNet::guardedIn(const char* what, int mode, std::unique_lock<std::mutex>* readHold, Call call, Done done,
                            const int (&codes)[6])
{
    uint64_t seen;
    bool failed = false;
    {
        std::shared_lock<std::shared_mutex> use(pathUse_);
        bool usable;
        int status;
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            seen = generation_;
            status = lineStatus_;
            usable = readsNow(status);
        }
        if (!usable && (status == LineNormalEnd || status == LineEnded)) {
            log()->Send(LOG_STEP, "%s end #1 (end status:%d)", what, status);
            return codes[0];
        }
        if (usable) {
            const int rc = call();
            if (done(rc))
                return rc;
            failed = true;
        }
    }
    const std::string where = std::string(what) + (failed ? "#2" : "#1");
    if (failed) {
        if (isEnded() || normalEnd_.load() || awaitingEnd_.load()) {
            log()->Send(LOG_STEP, "%s end #2 (end status:%d)", what, getLineStatus());
            return codes[1];
        }
    }
    requestReconnect(where.c_str(), seen);
    const int w = afterRequest(!failed, mode, readHold);
    if (w != LineBack && w != -1)
        return w;
    if (w == -1) {
        log()->Send(LOG_STEP, "%s end #%d (end status:%d)", what, failed ? 5 : 3, getLineStatus());
        return failed ? codes[3] : codes[2];
    }
    if (mode != HostData)
        return failed ? codes[5] : codes[4];
    return LineBack;
}

int ReconnectNet::guardedRead(char* buffer, int length, int mode, std::unique_lock<std::mutex>* readHold)
{
    // Codes: ended before / failed and ended / reconnection failed before,
    // after / line back for a protocol read before, after.
    static const int codes[6] = {-1, -5, -2, -6, -3, -7};
    return guardedIn(
        "read", mode, readHold,
        [&] {
            const int rc = pathRead(buffer, length);
            readActCounter_.fetch_add(1);
            return rc;
        },
        [](int rc) { return rc > 0; }, codes);
}

int ReconnectNet::guardedReadable(int seconds, int microseconds, int mode, std::unique_lock<std::mutex>* readHold)
{
    static const int codes[6] = {-1, -4, -2, -5, -3, -6};
    return guardedIn(
        "isreadable", mode, readHold, [&] { return pathReadable(seconds, microseconds); },
        [](int rc) { return rc >= 0; }, codes);
}

// One head, read whole; -1000/-1001 in non-block mode, else -1 or -2 (the
// protocol-interrupted flag tells a line that came back).
int ReconnectNet::readHead(Head& head, int mode, std::unique_lock<std::mutex>* readHold)
{
    char* at = reinterpret_cast<char*>(&head);
    for (int done = 0; done < 16;) {
        const int rc = guardedRead(at + done, 16 - done, mode, readHold);
        if (rc < 1) {
            log()->Send(LOG_STEP, "readExact #2 end:%d/%d/%d/%d/%d/%d", rc, done, 16, mode, getLineStatus(),
                        protocolInterrupted_);
            return nonBlockCode(rc) ? rc : -2;
        }
        done += rc;
    }
    return 0;
}

// ------------------------------------------------------------ control heads

int ReconnectNet::sendControl(int type, int qc, bool evenWhenEnding)
{
    (void)evenWhenEnding;
    {
        std::lock_guard<std::mutex> hold(controlLock_);
        // A head of a type that already waits stands for the later ones: a
        // peer that sends requests while another thread holds the wire
        // would otherwise queue one answer per request, without end. A
        // checkpoint answer carries the newest number (the peer's writer
        // waits for its own or a later one).
        auto waiting = std::find_if(pendingControls_.begin(), pendingControls_.end(),
                                    [&](const Head& h) { return h.type == type; });
        if (waiting != pendingControls_.end()) {
            waiting->QC = std::max(waiting->QC, qc);
        } else {
            Head h;
            h.type = type;
            h.QC = qc;
            pendingControls_.push_back(h);
        }
    }
    drainControls(false);
    return 0;
}

// Sends the queued control heads unless another thread holds the wire; that
// thread sends them before it lets go of it.
void ReconnectNet::drainControls(bool haveUse)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(controlLock_);
            if (pendingControls_.empty())
                return;
        }
        std::shared_lock<std::shared_mutex> use(pathUse_, std::defer_lock);
        if (!haveUse)
            use.lock();
        if (!wireLock_.try_lock())
            return;
        flushControlsLocked();
        wireLock_.unlock();
    }
}

// The caller holds the wire and uses the path.
void ReconnectNet::flushControlsLocked()
{
    std::vector<Head> heads;
    {
        std::lock_guard<std::mutex> hold(controlLock_);
        heads.swap(pendingControls_);
    }
    for (Head& h : heads) {
        int status;
        bool usable;
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            status = lineStatus_;
            usable = status == LineUp && !requested_;
        }
        // The normal-end heads also go out on a line that is ending.
        const bool ending = (h.type == 5 || h.type == 6) && status == LineNormalEnd;
        if (!usable && !ending)
            continue;
        pathWrite(reinterpret_cast<char*>(&h), 16);
    }
}

void ReconnectNet::releaseWire(bool haveUse)
{
    flushControlsLocked();
    wireLock_.unlock();
    drainControls(haveUse);
}

// ------------------------------------------------------------ data: write

int ReconnectNet::re_write(void* context, char* buffer, int length)
{
    auto* self = static_cast<ReconnectNet*>(context);
    return self ? self->reWrite(buffer, length) : -10;
}

int ReconnectNet::reWrite(char* buffer, int length)
{
    if (length < 0 || (!buffer && length > 0))
        return -10;
    std::lock_guard<std::mutex> writer(writerLock_);
    const bool nb = nonBlock();
    std::vector<char> joined;
    const char* data = buffer;
    int total = length;
    if (nb && !pending_.empty()) {
        joined.swap(pending_);
        joined.insert(joined.end(), buffer, buffer + length);
        data = joined.data();
        total = static_cast<int>(joined.size());
    }
    for (int offset = 0; offset < total;) {
        const int piece = std::min(total - offset, PieceMax);
        bool queued = false;
        const int rc = sendPacket(data + offset, piece, queued);
        if (rc != 0) {
            if (nb) {
                // What the resend queue does not hold yet goes out first on
                // the next write.
                const int from = queued ? offset + piece : offset;
                pending_.assign(data + from, data + total);
                log()->Send(LOG_INFO, "None Block re_write Return : ret=[%d], wanted=[%d], offset=[%d]", rc,
                            total - from, from);
            }
            return -10;
        }
        offset += piece;
    }
    return 0;
}

int ReconnectNet::sendPacket(const char* data, int length, bool& queued)
{
    queued = false;
    writeIdle_.store(0);
    int64_t window;
    {
        std::lock_guard<std::mutex> hold(resendLock_);
        window = window_;
    }
    if (window + length + 16 > ResendLimit) {
        const int rc = checkpoint();
        if (rc != 0)
            return rc;
    }
    for (;;) {
        uint64_t seen;
        bool failed = false;
        int status;
        {
            std::shared_lock<std::shared_mutex> use(pathUse_);
            bool usable;
            {
                std::lock_guard<std::mutex> hold(lineLock_);
                seen = generation_;
                status = lineStatus_;
                usable = status == LineUp && !requested_;
            }
            if (!queued && (status == LineNormalEnd || status == LineEnded)) {
                log()->Send(LOG_STEP, "write end #1 (end status:%d)", status);
                return -1;
            }
            if (usable && !queued) {
                char* packet;
                {
                    std::lock_guard<std::mutex> hold(resendLock_);
                    std::vector<char> record(static_cast<size_t>(length) + 16);
                    Head h;
                    h.type = 0;
                    h.QC = QC_;
                    h.NB = nextNB_++;
                    h.len = length;
                    std::memcpy(record.data(), &h, 16);
                    if (length > 0)
                        std::memcpy(record.data() + 16, data, static_cast<size_t>(length));
                    resend_.push_back(std::move(record));
                    resendHeld_ += length + 16;
                    window_ += length + 16;
                    // The worker changes the queue only while no one uses the
                    // path.
                    packet = resend_.back().data();
                }
                queued = true;
                wireLock_.lock();
                const int rc = pathWrite(packet, length + 16);
                releaseWire(true);
                if (rc == 0)
                    return 0;
                failed = true;
            }
        }
        if (failed) {
            if (isEnded()) {
                log()->Send(LOG_STEP, "write end #2 (end status:%d)", getLineStatus());
                return -3;
            }
            requestReconnect("write#2", seen);
        } else {
            requestReconnect("write#1", seen);
        }
        const int w = afterRequest(!failed, HostData, nullptr);
        if (nonBlockCode(w))
            return w;
        if (w == -1) {
            log()->Send(LOG_STEP, "write end #%d (end status:%d)", failed ? 4 : 2, getLineStatus());
            return failed ? -4 : -2;
        }
        // The line is back: a queued packet was resent by the resume; one
        // that never went out goes now.
        if (queued)
            return 0;
    }
}

int ReconnectNet::checkpoint()
{
    waitingWriters_.fetch_add(1);
    int qc;
    {
        std::lock_guard<std::mutex> hold(resendLock_);
        qc = ++QC_;
    }
    uint64_t completedBefore;
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        completedBefore = completed_;
    }
    sendControl(1, qc);
    int result = 0;
    const char* endedHow = nullptr;
    {
        std::unique_lock<std::mutex> hold(lineLock_);
        for (;;) {
            if (answeredQC_ >= qc)
                break;
            if (lineStatus_ == LineNormalEnd || lineStatus_ == LineEnded || ended_) {
                endedHow = lineStatus_ == LineEnded ? " Ab" : " ";
                result = -1;
                break;
            }
            if ((lineStatus_ != LineUp || requested_) && nonBlock()) {
                result = NonBlockBefore;
                break;
            }
            if (completed_ != completedBefore) {
                // A completed reconnection resent what the peer had missed
                // of the queue, but it is no answer: the peer's reader may
                // not have come that far (a reader held back by its cap
                // answers nothing), and the cut may have lost the request.
                // It goes out again on the new line, and the writer waits on.
                completedBefore = completed_;
                hold.unlock();
                sendControl(1, qc);
                hold.lock();
                continue;
            }
            lineChanged_.wait_for(hold, std::chrono::milliseconds(100));
        }
    }
    // Logged outside the line's lock, which CloseSession takes: the host's
    // log function may close the session.
    if (endedHow)
        log()->Send(LOG_STEP, "reWrite%sNormalEnd Exit", endedHow);
    waitingWriters_.fetch_sub(1);
    if (result == 0) {
        std::lock_guard<std::mutex> hold(resendLock_);
        resend_.clear();
        resendHeld_ = 0;
        window_ = 0;
    }
    return result;
}

// ------------------------------------------------------------ data: read

int ReconnectNet::re_read(void* context, char* buffer, int length)
{
    auto* self = static_cast<ReconnectNet*>(context);
    return self ? self->reRead(buffer, length) : -1;
}

int ReconnectNet::re_isreadable(void* context, int seconds, int microseconds)
{
    auto* self = static_cast<ReconnectNet*>(context);
    return self ? self->reIsReadable(seconds, microseconds) : -1;
}

size_t ReconnectNet::HeldBytes::size() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return size_;
}

size_t ReconnectNet::HeldBytes::storage() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return blocks_.size() * BlockSize;
}

void ReconnectNet::HeldBytes::append(const char* data, size_t length)
{
    std::lock_guard<std::mutex> hold(lock_);
    while (length > 0) {
        if (blocks_.empty() || blocks_.back().used == BlockSize)
            blocks_.emplace_back();
        Block& last = blocks_.back();
        const size_t n = std::min(length, BlockSize - last.used);
        std::memcpy(last.bytes.get() + last.used, data, n);
        last.used += n;
        size_ += n;
        data += n;
        length -= n;
    }
}

size_t ReconnectNet::HeldBytes::take(char* buffer, size_t length)
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t done = 0;
    while (done < length && size_ > 0) {
        Block& first = blocks_.front();
        const size_t n = std::min(length - done, first.used - offset_);
        std::memcpy(buffer + done, first.bytes.get() + offset_, n);
        offset_ += n;
        size_ -= n;
        done += n;
        // A block the host has taken whole is let go, the last one too
        // (the next append starts a new one).
        if (offset_ == first.used && (first.used == BlockSize || size_ == 0)) {
            blocks_.pop_front();
            offset_ = 0;
        }
    }
    return done;
}

int ReconnectNet::reIsReadable(int seconds, int microseconds)
{
    if (const size_t held = held_.size())
        return static_cast<int>(std::min<size_t>(held, 0x7FFFFFFF));
    const int rc = guardedReadable(seconds, microseconds, HostData, nullptr);
    return rc == LineBack ? 1 : rc;
}

// 0 handled, 5 / 6 the normal-end request / answer, -1 not a control head.
int ReconnectNet::handleControl(const Head& head, bool protocolReader)
{
    switch (head.type) {
    case 1:
        // The protocol reader reads past its cap only for this side's own
        // writer (runReadProtocol): an answer now would let the peer send
        // another queue's worth. The program's next read below the cap
        // answers the newest request.
        if (protocolReader && held_.size() >= static_cast<size_t>(HeldForHost())) {
            deferredAnswer_ = std::max(deferredAnswer_, head.QC);
            return 0;
        }
        sendControl(2, head.QC);
        return 0;
    case 2: {
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            if (head.QC > answeredQC_)
                answeredQC_ = head.QC;
        }
        lineChanged_.notify_all();
        return 0;
    }
    case 3:
        sendControl(4, 0);
        return 0;
    case 4:
        return 0;
    case 5: {
        normalEnd_.store(1);
        {
            // The answer goes out on the ending line.
            std::lock_guard<std::mutex> hold(lineLock_);
            if (lineStatus_ == LineUp)
                lineStatus_ = LineNormalEnd;
        }
        sendControl(6, 0, true);
        log()->Send(LOG_STEP, "received normal end req#%d", protocolReader ? 2 : 1);
        SetReconnectStatus(3);
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            ended_ = true;
        }
        lineChanged_.notify_all();
        return 5;
    }
    case 6:
        normalEnd_.store(1);
        lineChanged_.notify_all();
        log()->Send(LOG_STEP, "received normal end ans#%d", protocolReader ? 2 : 1);
        return 6;
    default:
        return -1;
    }
}

int ReconnectNet::reRead(char* buffer, int length)
{
    if (length <= 0 || !buffer)
        return 0;
    std::unique_lock<std::mutex> reading(readLock_);
    for (;;) {
        while (remaining_ == 0 && held_.size() == 0) {
            Head h;
            const int rc = readHead(h, HeadRead, &reading);
            if (rc != 0) {
                if (protocolInterrupted_) {
                    protocolInterrupted_ = 0;
                    readActCounter_.fetch_add(1);
                    log()->Send(LOG_STEP, "SkipProtocol");
                    continue;
                }
                log()->Send(LOG_STEP, "Return : RE_READ-EXACT#1 [%d]", rc);
                return nonBlockCode(rc) ? rc : -1;
            }
            if (h.type == 0 && h.len >= 0) {
                lastHead_ = h;
                remaining_ = h.len;
                continue;
            }
            const int control = handleControl(h, false);
            if (control == 5)
                return -2;
            if (control == 6)
                return -3;
            if (control < 0) {
                // Not a packet of this protocol: the stream is out of step,
                // and only a resume puts it right.
                log()->Send(LOG_ERROR, "unknown tunnel head: type=[%d], QC=[%d], NB=[%d], len=[%d]", h.type, h.QC,
                            h.NB, h.len);
                outOfStep();
            }
        }
        const int got = static_cast<int>(held_.take(buffer, static_cast<size_t>(length)));
        if (deferredAnswer_ > 0 && held_.size() < static_cast<size_t>(HeldForHost())) {
            sendControl(2, deferredAnswer_);
            deferredAnswer_ = 0;
        }
        if (got == length || remaining_ == 0) {
            if (got > 0)
                return got;
            continue;
        }
        const int want = std::min(remaining_, length - got);
        const int rc = guardedRead(buffer + got, want, HostData, &reading);
        if (rc > 0) {
            remaining_ -= rc;
            return got + rc;
        }
        if (got > 0)
            return got;
        if (rc == LineBack)
            continue;
        log()->Send(LOG_STEP, "Return : RE_READ-read [%d][%d][%d][%d]", rc, want, remaining_, got);
        return nonBlockCode(rc) ? rc : -5;
    }
}

// ------------------------------------------------------------ protocol reader

void ReconnectNet::runReadProtocol()
{
    if (!waitTunnel("========>> Protocol Recv thread end <<========"))
        return;
    if (GetReconnectMode() == 0) {
        log()->Send(LOG_STEP, "========>> Reconnect Disable <<========");
        return;
    }
    if (!pauseOrEnd(scaled(500)))
        return;
    log()->Send(LOG_STEP, "Protocol Recv Thread - Start");
    int last = readActCounter_.load();
    for (int tick = 0;;) {
        // This side's own writer waits for its checkpoint answer, which
        // comes behind the peer's data: the reader goes on at once, and only
        // the program's reads, not its own, make it leave a tick to them.
        const bool writerWaits = waitingWriters_.load() > 0;
        if (!pauseOrEnd(writerWaits ? WriterTickMs : tick < 100 ? 100 : 1000)) {
            log()->Send(LOG_STEP, "Stop Point #5:[%p][%d]--------------- [%d]", static_cast<void*>(this), tick,
                        getLineStatus());
            return;
        }
        if (!writerWaits)
            ++tick;
        const int now = readActCounter_.load();
        if (now != last) {
            last = now;
            heldBack_.store(false);
            continue;
        }
        std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
        if (!reading.owns_lock()) {
            heldBack_.store(false);
            continue;
        }
        for (;;) {
            // A host that does not read gets no more than this held for it.
            // The reader then takes nothing from the line, heads neither: a
            // checkpoint answer would let the peer send another queue's
            // worth. The peer's writer waits for it meanwhile. While this
            // side's own writer waits for its answer, which comes behind the
            // peer's data, the reader goes on up to HeldMax less one read
            // (an honest peer sends at most a queue's worth past the last
            // answer it got), answering no request past the cap
            // (handleControl).
            const bool forWriter = waitingWriters_.load() > 0;
            if (held_.size() >= (forWriter ? HeldMax() - ReadStep : static_cast<size_t>(HeldForHost()))) {
                heldBack_.store(holdBack());
                break;
            }
            heldBack_.store(false);
            // For the writer it waits on the line only while nothing is held
            // for the program, which would wait for the read lock meanwhile.
            const int readable = guardedReadable(forWriter && held_.size() > 0 ? 0 : 1, 0, HostData, &reading);
            if (readable == LineBack)
                break;
            if (readable < 0) {
                if (isEnded() || ended())
                    return;
                break;
            }
            if (readable == 0) {
                if (closeCalled_.load()) {
                    log()->Send(LOG_STEP, "run_readProtocol : closession() call detected");
                    return;
                }
                break;
            }
            if (remaining_ > 0) {
                const int want = std::min<int>(remaining_, static_cast<int>(readBuffer_.size()));
                const int rc = guardedRead(readBuffer_.data(), want, ProtocolBody, &reading);
                if (rc > 0) {
                    held_.append(readBuffer_.data(), static_cast<size_t>(rc));
                    remaining_ -= rc;
                    if (forWriter)
                        continue;
                    break;
                }
                if (protocolInterrupted_) {
                    protocolInterrupted_ = 0;
                    break;
                }
                log()->Send(LOG_STEP, "------ thread read fail");
                return;
            }
            Head h;
            if (readHead(h, ProtocolHead, &reading) != 0) {
                if (protocolInterrupted_) {
                    protocolInterrupted_ = 0;
                    break;
                }
                log()->Send(LOG_STEP, "------- thread ReadExact fail");
                return;
            }
            if (h.type == 0 && h.len >= 0) {
                lastHead_ = h;
                remaining_ = h.len;
                // Only a body adds to what is held: after an empty head the
                // tick ends, or a stream of them would keep the program's
                // read waiting for as long as it lasts.
                if (forWriter && h.len > 0)
                    continue;
                break;
            }
            const int control = handleControl(h, true);
            if (control == 5)
                break;
            if (control == 6)
                return;
            if (control < 0) {
                log()->Send(LOG_ERROR, "unknown tunnel head: type=[%d], QC=[%d], NB=[%d], len=[%d]", h.type, h.QC,
                            h.NB, h.len);
                outOfStep();
                break;
            }
        }
        if (writerWaits)
            last = readActCounter_.load();
    }
}

// The caller holds the read lock. Bytes waiting on a live line while the
// reader holds its cap are no silence: taken for one, the line check cut
// the host's own line, each resume added the peer's resend to the held
// bytes until one was refused (-12), and the session ended with bytes the
// peer's Write had reported written.
bool ReconnectNet::holdBack()
{
    uint64_t seen;
    int waiting;
    bool hungUp;
    {
        std::shared_lock<std::shared_mutex> use(pathUse_);
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            if (lineStatus_ != LineUp || requested_ || outOfStep_)
                return false;
            seen = generation_;
        }
        waiting = pathReadable(0, 0);
        hungUp = waiting != 0 && pathHungUp();
    }
    if (waiting < 0 || hungUp) {
        // Nothing more comes on this line: the peer (or the gateway) closed
        // or reset it. What the host has not got yet comes again with the
        // resume.
        requestReconnect("held back: the line hung up", seen);
        return false;
    }
    return waiting > 0;
}

// ------------------------------------------------------------ keep-alive

void ReconnectNet::runCheck()
{
    if (!waitTunnel("========>> Write Packet-Check thread end <<========"))
        return;
    if (GetReconnectMode() == 0) {
        log()->Send(LOG_STEP, "========>> Write Packet-Check Disable <<========");
        return;
    }
    if (!pauseOrEnd(scaled(500)))
        return;
    log()->Send(LOG_STEP, "Write Packet Check Thread - Start");
    for (int second = 1;; ++second) {
        if (!pauseOrEnd(1000))
            return;
        writeIdle_.fetch_add(1);
        // Also while a writer waits for its checkpoint answer: a peer that
        // holds the answer back at its cap may have read past it all there
        // was (for its own writer) and would take the silence for a dead line.
        if (second % 2 != 0)
            continue;
        if (writeIdle_.load() > 1) {
            writeIdle_.store(0);
            if (lineUsable())
                writeCheckLineAns();
        }
    }
}

// ------------------------------------------------------------ line check

void ReconnectNet::runCheckLine()
{
    if (!waitTunnel("========>> Session Line-Check thread End <<========"))
        return;
    if (GetReconnectMode() == 0) {
        log()->Send(LOG_STEP, "========>> Session Line-Check thread Disable <<========");
        return;
    }
    if (!pauseOrEnd(scaled(500)))
        return;
    log()->Send(LOG_STEP, "Session Line Check thread - Start");
    int last = readActCounter_.load();
    int64_t idle = 0;
    int64_t extra = 0;
    for (;;) {
        if (!pauseOrEnd(1000)) {
            log()->Send(LOG_STEP, "Session Line Check thread Stop [%d]", getLineStatus());
            return;
        }
        checkNormalEndLimit();
        if (getLineStatus() == LineReconnecting) {
            ZKDelegate_c::GetInstance()->Call(1000, "%s", "N_ReConnectingNow");
            log()->Send(LOG_STEP, "========>> Network Check : Reconnecting.... <<========");
            checkResumeLimit();
            continue;
        }
        const int now = readActCounter_.load();
        if (now == last && heldBack_.load()) {
            // The protocol reader holds its cap while the peer's bytes wait:
            // the line is not silent, the host is slow.
            idle = 0;
        } else if (now == last) {
            ++idle;
            const int64_t limit = reconnectTime(PD45_RT_CHECK_LINE_WAIT) + extra;
            if (idle >= limit) {
                log()->Send(LOG_STEP, "Session Line Check thread : line disconnected!! Time=[%d]",
                            static_cast<int>(limit));
                requestReconnect("line check", generation());
                std::unique_lock<std::mutex> hold(lineLock_);
                lineChanged_.wait_for(hold, std::chrono::milliseconds(5000), [&] {
                    return ended_ || lineStatus_ == LineEnded || lineStatus_ == LineNormalEnd ||
                           (lineStatus_ == LineUp && !requested_);
                });
                idle = 0;
            }
        } else {
            last = now;
            if (idle > reconnectTime(PD45_RT_CHECK_LINE_SLOW_NET) && extra < reconnectTime(PD45_RT_CHECK_LINE_WAIT_EX))
                ++extra;
            idle = 0;
        }
    }
}

// ------------------------------------------------------------ reconnect worker

int ReconnectNet::RunReConnect()
{
    const int status = getLineStatus();
    log()->Send(LOG_STEP, "=======>> Enforce Reconnect Call = [%d] <<=======", status);
    // No tunnel protocol runs once the session is closed or its peer
    // declined reconnection (the worker has ended): nothing would answer a
    // request, and the reconnect status would read 4 for ever.
    if (status != LineUp || closeCalled_.load() || closingAsked() || GetReconnectMode() == 0)
        return 1;
    requestReconnect("enforce", generation());
    SetReconnectStatus(4);
    return 0;
}

bool ReconnectNet::maxWaitPassed()
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - reconnectStart_).count();
    if (seconds < maxWait_)
        return false;
    log()->Send(LOG_STEP, "CheckReConnectWaitTime : %d", static_cast<int>(seconds));
    return true;
}

bool ReconnectNet::recoverLimitPassed()
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - reconnectStart_).count();
    if (seconds < maxWait_ + recoverWait_)
        return false;
    log()->Send(LOG_STEP, "CheckReConnectRecoverWaitTime : %d", static_cast<int>(seconds));
    return true;
}

void ReconnectNet::reconnectState(int state, int event)
{
    const int channel = keptLogin_.channelType;
    {
        HostCallback inside;
        if (reconnectCallback_)
            reconnectCallback_(channel, state);
        if (reconnectCallbackEx_)
            reconnectCallbackEx_(channel, state, reconnectUser_);
    }
    ZKDelegate_c::GetInstance()->Call(event, "%d", channel);
}

void ReconnectNet::runReconnect()
{
    if (!waitTunnel("========>> Reconnect Thread End <<========"))
        return;
    if (GetReconnectMode() == 0) {
        log()->Send(LOG_STEP, "========>> Reconnect disable <<========");
        return;
    }
    if (!pauseOrEnd(scaled(500)))
        return;
    log()->Send(LOG_STEP, "Reconnect Work Thread - Start");
    maxWait_ = reconnectTime(isViewer() ? PD45_RT_VIEWER_WAIT : PD45_RT_HOST_WAIT);
    recoverWait_ = reconnectTime(isViewer() ? PD45_RT_VIEWER_RECOVER_WAIT : PD45_RT_HOST_RECOVER_WAIT);
    for (;;) {
        cycle_.fetch_add(1);
        pauseOrEnd(scaled(500));
        bool disabled = false;
        {
            std::unique_lock<std::mutex> hold(lineLock_);
            lineChanged_.wait(hold, [&] { return requested_ || ended_; });
            disabled = GetReconnectMode() == 0;
            if (!disabled) {
                if (normalEnd_.load() || ended_ || lineStatus_ == LineNormalEnd || lineStatus_ == LineEnded)
                    return;
                // Failures of the old line seen from now on ask for nothing more.
                ++generation_;
            }
        }
        if (disabled) {
            log()->Send(LOG_STEP, "========>> Reconnect disable <<========");
            return;
        }
        SetReconnectStatus(4);
        log()->Send(LOG_STEP, "========>> Reconnect Start [%d] <<========", cycle_.load());
        reconnectStart_ = std::chrono::steady_clock::now();
        reconnectState(1, 41);
        pauseOrEnd(scaled(500));

        int failure = 0;
        int failedLogins = 0;
        int failedResumes = 0;
        for (int attempt = 0;; ++attempt) {
            if (maxWaitPassed()) {
                failure = -6;
                break;
            }
            if (attempt > 0)
                log()->Send(LOG_STEP, "========>> Reconnect ReStart [%d/%d/%d] <<========", attempt, failedLogins,
                            failedResumes);
            if (closeForReconnection() != 0) {
                log()->Send(LOG_STEP, "run_reconnect() : closeForReconnection");
                failure = -1;
                break;
            }
            const int login = doReconnetion();
            if (login < -10) {
                log()->Send(LOG_STEP, "========>> doReconnetion fail :%d <<========", login);
                failure = -2;
                break;
            }
            if (login < 0) {
                ++failedLogins;
                log()->Send(LOG_STEP, "========>> Reconnect Loop doReconnetion fail : %d/%d <<========", login,
                            failedLogins);
                if (maxWaitPassed()) {
                    failure = -3;
                    break;
                }
                continue;
            }
            log()->Send(LOG_STEP, "Reconnect Successed");
            const int resumed = recoverPacket();
            if (resumed >= 0)
                break;
            if (resumed < -10) {
                log()->Send(LOG_STEP, "Recover Packet fail : %d", resumed);
                failure = -4;
                break;
            }
            ++failedResumes;
            log()->Send(LOG_STEP, "Reconnect Loop : recover packet err=[%d/%d]", resumed, failedResumes);
            if (maxWaitPassed()) {
                failure = -5;
                break;
            }
        }
        if (failure == 0) {
            {
                std::lock_guard<std::mutex> hold(controlLock_);
                pendingControls_.clear();
            }
            {
                std::lock_guard<std::mutex> hold(lineLock_);
                if (lineStatus_ == LineReconnecting)
                    lineStatus_ = LineUp;
                outOfStep_ = false;
            }
            // The waiting readers and writers go on a moment after the line
            // is up again; until then the request stands.
            pauseOrEnd(scaled(100));
            {
                std::lock_guard<std::mutex> hold(lineLock_);
                requested_ = false;
                ++completed_;
            }
            lineChanged_.notify_all();
            log()->Send(LOG_STEP, "========>> Reconnect Complete <<========");
            SetReconnectStatus(2);
            reconnectState(2, 42);
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            if (lineStatus_ != LineNormalEnd)
                lineStatus_ = LineEnded;
        }
        pauseOrEnd(scaled(100));
        lineChanged_.notify_all();
        log()->Send(LOG_STEP, "========>> Reconnect Fail : %d <<========", failure);
        SetReconnectStatus(3);
        reconnectState(3, 43);
        return;
    }
}

int ReconnectNet::closeForReconnection()
{
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        if (lineStatus_ == LineNormalEnd || lineStatus_ == LineEnded || ended_)
            return 1;
        lineStatus_ = LineReconnecting;
    }
    lineChanged_.notify_all();
    // Wakes every thread inside a path call; they wait for the new line.
    CNonBufferingNet::CloseSession(PDDLL_RECONNECT, true);
    pauseOrEnd(scaled(100));
    return 0;
}

int ReconnectNet::doReconnetion()
{
    const bool viewer = isViewer();
    const int64_t first =
        reconnectTime(viewer ? PD45_RT_VIEWER_FIRST_CONNECT_WAIT : PD45_RT_HOST_FIRST_CONNECT_WAIT);
    const int64_t failPause = reconnectTime(viewer ? PD45_RT_VIEWER_FAIL_CONNECT_WAIT : PD45_RT_HOST_FAIL_CONNECT_WAIT);
    auto sleepOrEnd = [&](int64_t seconds) {
        const int64_t ms = std::clamp<int64_t>(seconds, 0, 86400) * 1000;
        if (pauseOrEnd(static_cast<int>(ms)))
            return true;
        log()->Send(LOG_STEP, "ReconnectNet::SleepOrEnd()");
        return false;
    };
    if (!sleepOrEnd(first))
        return viewer ? -11 : -17;
    for (int attempt = 0;; ++attempt) {
        if (maxWaitPassed())
            return viewer ? -30 : -33;
        if (isEnded())
            return viewer ? -12 : -18;
        {
            // Closing and renewing the path objects exclude each other: a
            // CloseSession that came first leaves them closed.
            std::lock_guard<std::mutex> renew(renewLock_);
            if (closeCalled_.load() || closingAsked())
                return viewer ? -13 : -19;
            std::unique_lock<std::shared_mutex> use(pathUse_);
            objectDelete();
            objectCreate();
        }
        if (!pauseOrEnd(scaled(100)))
            return viewer ? -13 : -19;
        const int cycle = cycle_.load();
        if (maxWaitPassed())
            return viewer ? -31 : -34;
        log()->Send(LOG_STEP, "=================>> [RE]Server Login Counter : [%d] <<=================", attempt);
        _tagNETWORKINFO_EX network = keptNetwork_;
        // The re-login gets what is left of the maximum wait: every wait in
        // it ends by then, and a login that fails at that end closes its
        // connection.
        setLoginEnd(reconnectStart_ + std::chrono::seconds(maxWait_));
        takeHandshakeRefused();
        const int rc = CNonBufferingNet::ConnectToServer(keptOption_, keptLogin_, network, cycle > 0 ? cycle : 1);
        mbedtls_platform_zeroize(network.proxyPWD, sizeof network.proxyPWD);
        mbedtls_platform_zeroize(network.proxyPWDIPv6, sizeof network.proxyPWDIPv6);
        if (rc != 0) {
            if (maxWaitPassed())
                return viewer ? -32 : -35;
            if (!sleepOrEnd(failPause))
                return viewer ? -15 : -21;
            continue;
        }
        const int checks = viewer ? 1800 : 200;
        for (int check = 1; check <= checks; ++check) {
            if (GetReconnectTunnelStatus() == ZKNET_NORMAL_TUNNEL)
                return 0;
            if (takeHandshakeRefused()) {
                // The peer (or, over real TLS, the gateway) named other
                // values than at the first login: no tunnel on this line. A
                // failed login: the next one follows within the maximum
                // wait, after the base session is closed.
                log()->Send(LOG_STEP,
                            "========>> Re-login refused: what it names differs from the first login <<========");
                return ReloginRefused;
            }
            if (isEnded() || ended() || (check % 10 == 0 && maxWaitPassed()))
                return viewer ? -23 : -2;
            pauseOrEnd(100);
        }
        return viewer ? -23 : -2;
    }
}

// ------------------------------------------------------------ resume

int ReconnectNet::pathReadExact(char* buffer, int length)
{
    for (int done = 0; done < length;) {
        const int rc = pathRead(buffer + done, length - done);
        if (rc < 1)
            return -1;
        done += rc;
    }
    return 0;
}

int ReconnectNet::pathWriteAll(const char* buffer, int length)
{
    if (length <= 0)
        return 0;
    return pathWrite(const_cast<char*>(buffer), length) == 0 ? 0 : -1;
}

void ReconnectNet::checkResumeLimit()
{
    const int64_t limit = resumeLimit_.load();
    if (limit == 0 || std::chrono::steady_clock::now().time_since_epoch().count() < limit || resumeCut_.exchange(true))
        return;
    log()->Send(LOG_STEP, "CheckReConnectRecoverWaitTime : the resume did not end in time, its line is closed");
    // Wakes the worker inside a read or write of the resume; it fails and
    // the reconnection ends.
    closeSubSessions();
}

void ReconnectNet::checkNormalEndLimit()
{
    const int64_t limit = normalEndLimit_.load();
    if (limit == 0 || std::chrono::steady_clock::now().time_since_epoch().count() < limit ||
        normalEndCut_.exchange(true))
        return;
    log()->Send(LOG_STEP, "CloseSession : the normal end is not written in time, its line is closed");
    // Wakes the closing thread inside the write; it fails and the close
    // goes on as when the peer does not answer.
    closeSubSessions();
}

int ReconnectNet::recoverPacket()
{
    log()->Send(LOG_STEP, "recover packet start");
    // Every read and write of the resume ends by the recover limit: the
    // line check closes the path when it passes.
    resumeCut_.store(false);
    resumeLimit_.store((reconnectStart_ + std::chrono::seconds(maxWait_ + recoverWait_)).time_since_epoch().count());
    struct EndLimit {
        std::atomic<int64_t>& limit;
        ~EndLimit() { limit.store(0); }
    } endLimit{resumeLimit_};
    // Readers wait for the line meanwhile; their state is the resume's.
    std::lock_guard<std::mutex> reading(readLock_);
    // With server recording the resend carries whole records.
    _tagSERVERLOGINFO_EX login;
    GetServerInfo(&login);
    const bool records = GetPeerVersion() > 0 && (keptLogin_.channelType == 1 || keptLogin_.channelType == 9) &&
                         login.serverRec == 1;
    if (!isViewer()) {
        int rc = recoverReq(records);
        if (rc < -10) {
            log()->Send(LOG_ERROR, "recoverReq err :%d", rc);
            return -13;
        }
        if (rc < 0) {
            log()->Send(LOG_ERROR, "recoverReq network err :%d", rc);
            return -3;
        }
        rc = recoverAns(records);
        if (rc < -10) {
            log()->Send(LOG_ERROR, "recoverAns err :%d", rc);
            return -14;
        }
        if (rc < 0) {
            log()->Send(LOG_ERROR, "recoverAns network err :%d", rc);
            return -4;
        }
    } else {
        int rc = recoverAns(records);
        if (rc < -10) {
            log()->Send(LOG_ERROR, "recoverAns err : %d", rc);
            return -11;
        }
        if (rc < 0) {
            log()->Send(LOG_ERROR, "recoverAns network err : %d", rc);
            return -1;
        }
        rc = recoverReq(records);
        if (rc < -10) {
            log()->Send(LOG_ERROR, "recoverReq err : %d", rc);
            return -12;
        }
        if (rc < 0) {
            log()->Send(LOG_ERROR, "recoverReq network err : %d", rc);
            return -2;
        }
    }
    // Partial heads of the old line are dropped; readers start afresh.
    log()->Send(LOG_STEP, "recover packet success");
    return 0;
}

int ReconnectNet::recoverReq(bool records)
{
    const char* mark = records ? " #1" : "";
    Head report = lastHead_;
    report.len = remaining_;
    if (records)
        report.type = 20;
    log()->Send(LOG_STEP, "==>> recoverReq - want%s : %d/%d/%d", mark, report.QC, report.NB, report.len);
    if (pathWriteAll(reinterpret_cast<char*>(&report), 16) != 0)
        return -1;
    std::vector<char> bytes;
    for (;;) {
        if (recoverLimitPassed())
            return -31;
        Head h;
        if (pathReadExact(reinterpret_cast<char*>(&h), 16) != 0)
            return -2;
        if (h.type == 7) {
            log()->Send(LOG_STEP, "recoverReq%s : recv complete", mark);
            return 0;
        }
        if (recoverLimitPassed())
            return -32;
        Head ack;
        ack.type = records ? 20 : 0;
        ack.len = 16;
        if (pathWriteAll(reinterpret_cast<char*>(&ack), 16) != 0)
            return -4;
        if (recoverLimitPassed())
            return -33;
        if (h.len < 0) {
            log()->Send(LOG_ERROR, "recoverReq()%s : type=[%d], QC=[%d], NB=[%d], len=[%d]", mark, h.type, h.QC, h.NB,
                        h.len);
            return -13;
        }
        // One run carries at most a full resend queue and a piece, and the
        // bytes kept for the host stay within HeldMax however many runs the
        // peer sends: each run was added to them, without end.
        const size_t kept = held_.size() + static_cast<size_t>(h.len);
        if (h.len > ResendRunMax || kept > HeldMax()) {
            log()->Send(LOG_ERROR, "too big memory #4(q_buf) :%lld", static_cast<long long>(kept));
            return -12;
        }
        if (static_cast<size_t>(h.len) > bytes.size())
            log()->Send(LOG_INFO, "recoverReq Over Buffer%s : m_readBufferSize=[%d], tmpHead.len=[%d]", mark,
                        static_cast<int>(bytes.size()), h.len);
        bytes.resize(static_cast<size_t>(h.len));
        if (h.len > 0 && pathReadExact(bytes.data(), h.len) != 0)
            return -3;
        if (recoverLimitPassed())
            return -34;
        ack.len = h.len;
        if (pathWriteAll(reinterpret_cast<char*>(&ack), 16) != 0)
            return -4;
        if (recoverLimitPassed())
            return -35;
        if (!records) {
            held_.append(bytes.data(), bytes.size());
            lastHead_ = h;
        } else {
            // Whole records: each body goes to the host, the last head is
            // the position from now on.
            std::vector<char> bodies;
            Head last = lastHead_;
            for (size_t at = 0; at < bytes.size();) {
                Head r;
                if (bytes.size() - at < 16)
                    return -14;
                std::memcpy(&r, bytes.data() + at, 16);
                at += 16;
                if (r.len < 0 || static_cast<size_t>(r.len) > bytes.size() - at) {
                    log()->Send(LOG_ERROR, "recoverReq()%s : type=[%d], QC=[%d], NB=[%d], len=[%d]", mark, r.type,
                                r.QC, r.NB, r.len);
                    return -15;
                }
                bodies.insert(bodies.end(), bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(at) + r.len);
                at += static_cast<size_t>(r.len);
                last = r;
            }
            held_.append(bodies.data(), bodies.size());
            lastHead_ = last;
        }
        remaining_ = 0;
    }
}

int ReconnectNet::recoverAns(bool records)
{
    const char* mark = records ? " #1" : "";
    Head r;
    if (pathReadExact(reinterpret_cast<char*>(&r), 16) != 0)
        return -1;
    if (recoverLimitPassed())
        return -31;
    std::lock_guard<std::mutex> hold(resendLock_);
    log()->Send(LOG_STEP, "==>> recoverAns%s recv - %d/%d/%d/%d", records ? " #1" : "", r.QC, r.NB, r.len,
                static_cast<int>(resendHeld_));
    if (r.len < 0)
        return -11;
    auto sendEnd = [&] {
        Head end;
        end.type = 7;
        return pathWriteAll(reinterpret_cast<char*>(&end), 16);
    };
    if (resendHeld_ <= 16) {
        resend_.clear();
        resendHeld_ = 0;
        return sendEnd() == 0 ? 0 : -2;
    }
    auto headOf = [](const std::vector<char>& record) {
        Head h;
        std::memcpy(&h, record.data(), 16);
        return h;
    };
    bool matched = false;
    while (!resend_.empty()) {
        const Head h = headOf(resend_.front());
        if (r.QC == h.QC - 1)
            r = h;
        if (h.NB == r.NB) {
            matched = true;
            break;
        }
        if (r.len == 0 && h.NB == r.NB + 1) {
            r = h;
            matched = true;
            break;
        }
        resendHeld_ -= static_cast<int64_t>(resend_.front().size());
        resend_.pop_front();
    }
    if (!matched)
        return -12;
    const Head first = headOf(resend_.front());
    // A position beyond the packet it names is not one this side sent.
    if (r.len > first.len) {
        log()->Send(LOG_ERROR, "recoverAns()%s Error : type=[%d], QC=[%d], NB=[%d], len=[%d], offset=[%d]", mark, r.type,
                    r.QC, r.NB, r.len, first.len);
        return -18;
    }
    std::vector<char> bytes;
    bytes.reserve(static_cast<size_t>(resendHeld_));
    bool skipFirst = r.len == 0;
    for (size_t i = 0; i < resend_.size(); ++i) {
        const std::vector<char>& record = resend_[i];
        const Head h = headOf(record);
        if (h.len < 0) {
            log()->Send(LOG_ERROR, "recoverAns()%s Error : type=[%d], QC=[%d], NB=[%d], len=[%d], offset=[%d]", mark,
                        h.type, h.QC, h.NB, h.len, static_cast<int>(bytes.size()));
            return -15;
        }
        if (i == 0) {
            if (skipFirst)
                continue;
            if (records) {
                // The first record carries only the missing tail.
                Head tail = h;
                tail.type = 0;
                tail.len = r.len;
                bytes.insert(bytes.end(), reinterpret_cast<char*>(&tail), reinterpret_cast<char*>(&tail) + 16);
            }
            bytes.insert(bytes.end(), record.end() - r.len, record.end());
            continue;
        }
        bytes.insert(bytes.end(), records ? record.begin() : record.begin() + 16, record.end());
    }
    auto sendRecover = [&](const char* data, int length) {
        if (pathWriteAll(data, length) != 0)
            return -1;
        Head ack;
        if (pathReadExact(reinterpret_cast<char*>(&ack), 16) != 0)
            return -2;
        if (ack.len != length) {
            log()->Send(LOG_ERROR, "SendRecoverPacket() Error : [%d/%d]", ack.len, length);
            return -11;
        }
        return 0;
    };
    Head resendHead = headOf(resend_.back());
    if (records)
        resendHead = Head{21, 0, 0, 0};
    resendHead.len = static_cast<int32_t>(bytes.size());
    int rc = sendRecover(reinterpret_cast<char*>(&resendHead), 16);
    if (rc < -10)
        return -16;
    if (rc < 0)
        return -6;
    if (recoverLimitPassed())
        return -32;
    rc = sendRecover(bytes.data(), static_cast<int>(bytes.size()));
    if (rc < -10)
        return -17;
    if (rc < 0)
        return -7;
    resend_.clear();
    resendHeld_ = 0;
    if (sendEnd() != 0)
        return -8;
    log()->Send(LOG_STEP, "recoverAns%s : send complete", mark);
    return 0;
}

// ------------------------------------------------------------ closing

int ReconnectNet::CloseSession(CLOSE_CALLER caller, bool lock)
{
    (void)lock;
    log()->Send(LOG_STEP, "[%x] [ReconnectNet CloseSession]", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    int wasCalled;
    {
        std::lock_guard<std::mutex> renew(renewLock_);
        wasCalled = closeCalled_.load();
        if (!wasCalled) {
            closeCalled_.store(1);
            closer_ = std::this_thread::get_id();
        }
    }
    if (wasCalled) {
        log()->Send(LOG_STEP, "==========>> CloseSession() Called : none [caller:%s]", pd45CallerName(caller));
        // A second close returns once the first is done, so the session
        // reads closed when it returns. Not on the closing thread itself, on
        // one of this net's threads or from a host callback: the first may
        // be waiting for the thread that runs it.
        if (closer_ != std::this_thread::get_id() && !onOwnThreads() && !HostCallback::active()) {
            std::unique_lock<std::mutex> hold(renewLock_);
            closeDone_.wait(hold, [&] { return closeCalled_.load() == 2; });
        }
        return 0;
    }
    const int rc = closeOnce(caller);
    {
        std::lock_guard<std::mutex> renew(renewLock_);
        closeCalled_.store(2);
    }
    closeDone_.notify_all();
    return rc;
}

bool ReconnectNet::onOwnThreads()
{
    std::lock_guard<std::mutex> hold(handleLock_);
    for (void* h : {protocolHandle_, reconnectHandle_, checkHandle_, lineHandle_})
        if (h && IsCurrentThread(h))
            return true;
    return false;
}

int ReconnectNet::closeOnce(CLOSE_CALLER caller)
{
    if (GetReconnectMode() == 0) {
        {
            std::lock_guard<std::mutex> hold(lineLock_);
            ended_ = true;
        }
        lineChanged_.notify_all();
        joinOwnThreads();
        log()->Send(LOG_STEP, "CloseSession() None ReconnectMode Thread End [%d]", 0);
        return CNonBufferingNet::CloseSession(PDDLL_HOST, false);
    }
    bool wasUp;
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        wasUp = lineStatus_ == LineUp && !requested_;
        if (lineStatus_ == LineUp || lineStatus_ == LineReconnecting)
            lineStatus_ = LineNormalEnd;
    }
    lineChanged_.notify_all();
    log()->Send(LOG_STEP, "==========>> CloseSession() Called : do [caller:%s]", pd45CallerName(caller));
    // The peer learns of the end only over a tunnel that was settled and is
    // up; a path never settled has no one to tell. Settled is the status,
    // not whether this net's threads have seen it yet: a close right after
    // 40404 still tells the peer, which would otherwise reconnect.
    if (!normalEnd_.load() && wasUp && GetTunnelStatus() == ZKNET_NORMAL_TUNNEL) {
        awaitingEnd_.store(true);
        // The head's write and the answer share one wait. The head is
        // written on this thread when no other thread holds the wire, and a
        // peer that takes nothing (its send buffer full) would hold that
        // write for ever: the line check closes the line when the wait is
        // over, which ends the write.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(NormalEndMs);
        normalEndCut_.store(false);
        normalEndLimit_.store(end.time_since_epoch().count());
        sendControl(5, 0, true);
        normalEndLimit_.store(0);
        const bool cut = normalEndCut_.load();
        bool answered = false;
        {
            std::unique_lock<std::mutex> hold(lineLock_);
            if (!cut)
                answered = lineChanged_.wait_until(hold, end, [&] { return normalEnd_.load() != 0; });
            awaitingEnd_.store(false);
        }
        if (cut)
            log()->Send(LOG_STEP, "closesession - the normal end was not sent within %d ms: the peer takes nothing",
                        NormalEndMs);
        else if (!answered)
            log()->Send(LOG_STEP, "closesession - checkValue timeout");
    }
    normalEnd_.store(1);
    SetReconnectStatus(3);
    CNonBufferingNet::CloseSession(PDDLL_RECONNECT, false);
    {
        std::lock_guard<std::mutex> hold(lineLock_);
        ended_ = true;
    }
    lineChanged_.notify_all();
    joinOwnThreads();
    log()->Send(LOG_STEP, "CloseSession() Completed.");
    return 0;
}

// ------------------------------------------------------------ callbacks

PD_IO_READ ReconnectNet::GetrfPtr() { return GetReconnectMode() ? re_read : CNonBufferingNet::GetrfPtr(); }

PD_IO_READABLE ReconnectNet::GetisPtr() { return GetReconnectMode() ? re_isreadable : CNonBufferingNet::GetisPtr(); }

PD_IO_WRITE ReconnectNet::GetwfPtr() { return GetReconnectMode() ? re_write : CNonBufferingNet::GetwfPtr(); }

void* ReconnectNet::GetcommClassPtr()
{
    return GetReconnectMode() ? static_cast<void*>(this) : CNonBufferingNet::GetcommClassPtr();
}
