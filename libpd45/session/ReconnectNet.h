// ReconnectNet: the gateway session net with the reconnecting tunnel. It
// logs in and settles the path like CNonBufferingNet, then carries the
// session's data in packets that survive a broken line: a lost connection
// is logged in again ("[re]-" GUID) and the stream resumes where each side
// stopped, nothing lost and nothing twice.
//
// Every packet on the path starts with a head of four int32 in host byte
// order:
//
//   Index  Description
//   0      type: 0 data, 1 checkpoint request, 2 checkpoint answer,
//          3 line check, 4 line-check answer / keep-alive, 5 normal-end
//          request, 6 normal-end answer, 7 end of a resend run
//   4      QC: the sender's checkpoint number (data, 1, 2), else 0
//   8      NB: the data packet's running number (from 1), else 0
//   12     len: the data packet's body length, else 0
//
// Data packets stay in the resend queue until the peer confirmed them: a
// writer that would hold more than 1 MiB sends a checkpoint request and
// clears the queue when the answer comes.
//
// Resume after a new login (host: request then answer; viewer: answer then
// request), straight over the new path:
//   requester -> {last data head, len = body bytes still missing} (all 0
//                before any data packet)
//   answerer  -> {0, QC, NB of its last queued packet, total}, requester
//                acknowledges {0, 0, 0, 16}; then total bytes (the missing
//                tail of the named packet, then every later body),
//                acknowledged {0, 0, 0, total}; last {7, 0, 0, 0}.
//
// Threads besides the host's: a protocol reader (answers control packets
// while the host does not read), a keep-alive writer, a line check (asks
// for a reconnection when nothing arrived for a while) and the reconnect
// worker. All of them are joined by CloseSession (or by the destructor
// when CloseSession ran on one of them); none is ever cancelled.
#pragma once

#include "NonBufferingNet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

class ReconnectNet : public CNonBufferingNet {
public:
    enum LineStatus : int32_t { LineUp = 0, LineReconnecting = 1, LineNormalEnd = 2, LineEnded = 3 };

    // A tunnel packet head.
    struct Head {
        int32_t type = 0;
        int32_t QC = 0;
        int32_t NB = 0;
        int32_t len = 0;
    };
    static_assert(sizeof(Head) == 16);

    // Bytes held in the resend queue before a writer asks for a checkpoint.
    static constexpr int ResendLimit = 0x100000;
    // The largest piece one data packet carries.
    static constexpr int PieceMax = 0xFFFF0;
    // Bytes the protocol reader keeps for a host that does not read; it
    // takes nothing more from the line (the peer's writer waits for its
    // checkpoint answer) once they are reached.
    static constexpr int HeldForHostMax = 0x200000;
    // The most one body read of the protocol reader takes.
    static constexpr int ReadStep = 65536;
    // The protocol reader's tick while this side's own writer waits for
    // its checkpoint answer.
    static constexpr int WriterTickMs = 10;
    // The most bytes one resend run may carry: a full resend queue and the
    // piece that made it overflow.
    static constexpr int ResendRunMax = ResendLimit + PieceMax + 4096;
    // The most bytes kept for the host at any time: what the protocol
    // reader may hold and one resend run on top (HeldForHostMax + ReadStep
    // + ResendRunMax). An honest peer stays within it: the reader answers
    // no checkpoint while it holds its cap, and a writer sends at most a
    // resend queue's worth (ResendLimit) past its last answer, resumes
    // included. A resume whose resent bytes would pass it is refused.
    static size_t HeldMax();
    // What CloseSession gives its normal end: the head's write and the
    // peer's answer (50 waits of 70 ms).
    static constexpr int NormalEndMs = 50 * 70;

    // Bytes read for the host ahead of its reads (the protocol reader's,
    // a resume's resent ones), oldest first, under a lock of their own. They
    // live in blocks of BlockSize, each freed once the host has taken all of
    // it: the storage grows and shrinks with what waits, at most what waits
    // and two blocks (the first one's taken part, the last one's free part),
    // and nothing once the host has taken every byte.
    class HeldBytes {
    public:
        static constexpr size_t BlockSize = 65536;
        size_t size() const;
        void append(const char* data, size_t length);
        // Up to `length` of the oldest bytes; how many.
        size_t take(char* buffer, size_t length);
        // The bytes the blocks take, what is not filled or already taken
        // included.
        size_t storage() const;

    private:
        struct Block {
            std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(BlockSize);
            size_t used = 0;
        };
        mutable std::mutex lock_;
        std::deque<Block> blocks_;
        // Taken bytes of the first block.
        size_t offset_ = 0;
        size_t size_ = 0;
    };

    ReconnectNet();
    ~ReconnectNet() override;

    int ConnectToServer(tagRNOpt option, _tagSERVERLOGINFO_EX login, _tagNETWORKINFO_EX network,
                        int reconnect) override;
    int CloseSession(CLOSE_CALLER caller, bool lock) override;
    int RunReConnect() override;
    PD_IO_READ GetrfPtr() override;
    PD_IO_READABLE GetisPtr() override;
    PD_IO_WRITE GetwfPtr() override;
    void* GetcommClassPtr() override;
    int GetTunnelSpeed() override { return -1; }

    // The session object's callbacks (context: this net).
    static int re_read(void* context, char* buffer, int length);
    static int re_write(void* context, char* buffer, int length);
    static int re_isreadable(void* context, int seconds, int microseconds);

    int getLineStatus();
    // False when the status is final (2 or 3) and stays.
    bool setLineStatus(int status);
    bool isEnded();
    void SetReconnectStatus(int status);
    int get_readActCounter() const { return readActCounter_.load(); }
    void inc_readActCounter() { readActCounter_.fetch_add(1); }
    void set_readActCounter(int value) { readActCounter_.store(value); }
    int writeCheckLineReq() { return sendControl(3, 0); }
    int writeCheckLineAns() { return sendControl(4, 0); }
    int writeNormalEndReq(int) { return sendControl(5, 0); }
    int writeNormalEndAns(int) { return sendControl(6, 0); }

    // The library's own fixed pauses (thread starts, the steps of a
    // reconnection) in percent of their length; tests shorten them.
    static void SetPausePercent(int percent);
    // For tests only: what the protocol reader holds for a host that does
    // not read (HeldForHostMax; 0 or below puts it back), so that a test
    // need not send megabytes at the reader's pace.
    static void SetHeldForHostMaxForTests(int bytes);
    static int HeldForHost();

protected:
    bool runsTunnel() const override { return true; }

private:
    enum Mode { HostData = 0, HeadRead = 1, ProtocolBody = 2, ProtocolHead = 3 };
    // What a guarded path operation met besides a result of the path.
    static constexpr int LineBack = -7777;
    // doReconnetion: a re-login whose path handshake named other values
    // than the first login's (a failed login, tried again).
    static constexpr int ReloginRefused = -9;

    // ---------------------------------------------------------- threads
    static void* protocolThread(void* self);
    static void* reconnectThread(void* self);
    static void* checkThread(void* self);
    static void* lineThread(void* self);
    int start();
    void joinOwnThreads();
    // On one of the four threads of this net.
    bool onOwnThreads();
    // The close itself, run by the first CloseSession.
    int closeOnce(CLOSE_CALLER caller);
    // Waits for the settled tunnel: true on 40404, false when it ended.
    bool waitTunnel(const char* endLine);
    // Sleeps; false when the end came first.
    bool pauseOrEnd(int ms);
    void runReadProtocol();
    // A tick of the protocol reader at its cap: true when bytes wait on a
    // live line (held back, not silent); a line that hung up meanwhile asks
    // for a reconnection.
    bool holdBack();
    void runReconnect();
    void runCheck();
    void runCheckLine();

    // ---------------------------------------------------------- line state
    bool ended();
    bool lineUsable();
    bool readsNow(int status);
    void outOfStep();
    // A reconnection for a failure seen on the line of `generation`.
    void requestReconnect(const char* where, uint64_t generation);
    // After a request: at once in non-block mode (-1000 / -1001), else
    // waits for the reconnection; LineBack, or -1 when it failed.
    int afterRequest(bool before, int mode, std::unique_lock<std::mutex>* readHold);
    uint64_t generation();

    // ---------------------------------------------------------- path I/O
    template <typename Call, typename Done>
    int guardedIn(const char* what, int mode, std::unique_lock<std::mutex>* readHold, Call call, Done done,
                  const int (&codes)[6]);
    int guardedRead(char* buffer, int length, int mode, std::unique_lock<std::mutex>* readHold);
    int guardedReadable(int seconds, int microseconds, int mode, std::unique_lock<std::mutex>* readHold);
    int readHead(Head& head, int mode, std::unique_lock<std::mutex>* readHold);
    // A control head through the write lock (queued for the holder when
    // another thread writes at this moment).
    int sendControl(int type, int qc, bool evenWhenEnding = false);
    void drainControls(bool haveUse);
    void flushControlsLocked();
    void releaseWire(bool haveUse);

    // ---------------------------------------------------------- data
    int reRead(char* buffer, int length);
    int reWrite(char* buffer, int length);
    int reIsReadable(int seconds, int microseconds);
    // One data packet; 0 sent (or resent by the resume), else negative.
    // `queued` tells whether the packet is in the resend queue.
    int sendPacket(const char* data, int length, bool& queued);
    int checkpoint();
    // Handles a control head read by a reader; true when it was one.
    int handleControl(const Head& head, bool protocolReader);

    // ---------------------------------------------------------- reconnection
    int closeForReconnection();
    int doReconnetion();
    int recoverPacket();
    int recoverReq(bool records);
    int recoverAns(bool records);
    int pathReadExact(char* buffer, int length);
    int pathWriteAll(const char* buffer, int length);
    bool maxWaitPassed();
    bool recoverLimitPassed();
    void reconnectState(int state, int event);
    bool isViewer() const { return keptLogin_.product == PD45_PRODUCT_VIEWER; }
    _tagPD45Option* option() const { return option_; }
    bool nonBlock() const { return option_ && std::atomic_ref<int32_t>(option_->nonBlock).load() != 0; }
    int64_t reconnectTime(int index) const
    {
        return option_ ? pd45SaneReconnectTime(std::atomic_ref<int64_t>(option_->reconnectTimes[index]).load()) : 0;
    }
    // The line check closes a resume's path once the recover limit has
    // passed: a silent line would hold the worker's reads (and writes) for
    // ever.
    void checkResumeLimit();
    // The line check closes the line once CloseSession's wait for its
    // normal end has passed while the close still writes the head: a peer
    // (or gateway) that takes nothing would hold that write for ever.
    void checkNormalEndLimit();

    // Kept records: every login of this session starts from them.
    tagRNOpt keptOption_{};
    _tagSERVERLOGINFO_EX keptLogin_{};
    _tagNETWORKINFO_EX keptNetwork_{};

    // Line state, under lineLock_; waiters use lineChanged_.
    std::mutex lineLock_;
    std::condition_variable lineChanged_;
    int32_t lineStatus_ = LineUp;
    bool requested_ = false;
    bool outOfStep_ = false;
    bool ended_ = false;
    uint64_t generation_ = 1;
    int32_t answeredQC_ = 0;
    // Reconnections completed (each confirmed the whole resend queue).
    uint64_t completed_ = 0;

    // Guards the path objects: shared while a thread uses the path, whole
    // while the worker frees and makes them.
    std::shared_mutex pathUse_;
    // One packet at a time on the wire; control heads that find it taken
    // wait in pendingControls_ for its holder, at most one of each control
    // type (1 to 6).
    std::timed_mutex wireLock_;
    std::mutex controlLock_;
    std::vector<Head> pendingControls_;
    // One writer of data packets at a time.
    std::mutex writerLock_;
    // The host's reader or the protocol reader (or the resume).
    std::mutex readLock_;
    // The resend queue: whole packets (head and body), oldest first.
    std::mutex resendLock_;
    std::deque<std::vector<char>> resend_;
    int64_t resendHeld_ = 0;
    // Bytes of data packets (heads included) written since the peer's last
    // checkpoint answer: the writer asks for one before they would pass
    // ResendLimit. A resume empties the resend queue but leaves this: only
    // the answer says the peer's reader has come that far.
    int64_t window_ = 0;
    int32_t QC_ = 0;
    int32_t nextNB_ = 1;

    // Reader state, under readLock_.
    Head lastHead_{};
    int32_t remaining_ = 0;
    int32_t protocolInterrupted_ = 0;
    // The newest checkpoint request the protocol reader read past its cap,
    // answered once the program has read below it (0 none).
    int32_t deferredAnswer_ = 0;
    std::vector<char> readBuffer_;
    // Bytes read for the host (resent bytes, the protocol reader's reads).
    HeldBytes held_;

    // Non-block mode: bytes a write could not send yet.
    std::vector<char> pending_;

    std::atomic<int32_t> readActCounter_{0};
    // The protocol reader's last tick found it at its cap with bytes
    // waiting on a live line: the line check counts no silence meanwhile.
    std::atomic<bool> heldBack_{false};
    std::atomic<int32_t> writeIdle_{1};
    std::atomic<int32_t> waitingWriters_{0};
    std::atomic<int32_t> cycle_{0};
    std::atomic<int32_t> normalEnd_{0};
    // 0 open, 1 closing, 2 closed; changed under renewLock_. The thread of
    // the first CloseSession; later ones wait on closeDone_ for it.
    std::atomic<int32_t> closeCalled_{0};
    std::thread::id closer_;
    std::condition_variable closeDone_;
    // CloseSession waits for the peer's answer to its normal end.
    std::atomic<bool> awaitingEnd_{false};

    // Closing and the worker's renewal of the path objects exclude each
    // other.
    std::mutex renewLock_;
    std::mutex closeOnce_;

    std::mutex handleLock_;
    void* protocolHandle_ = nullptr;
    void* reconnectHandle_ = nullptr;
    void* checkHandle_ = nullptr;
    void* lineHandle_ = nullptr;

    std::chrono::steady_clock::time_point reconnectStart_{};
    int64_t maxWait_ = 0;
    int64_t recoverWait_ = 0;
    // While a resume runs: when its recover limit passes (steady clock,
    // nanoseconds since its epoch; 0 none); whether its path was closed.
    std::atomic<int64_t> resumeLimit_{0};
    std::atomic<bool> resumeCut_{false};
    // While CloseSession writes the normal end: when its wait ends (as
    // resumeLimit_); whether the line was closed for it.
    std::atomic<int64_t> normalEndLimit_{0};
    std::atomic<bool> normalEndCut_{false};
};
