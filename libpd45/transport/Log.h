// The library's log: LOG (one per session object, handed to its transports),
// BlankMessage (masking of personal text by the process-wide BLANK_TYPE),
// and the offered extras ZKLog/IZKLog (a leveled daily file), dumpcode,
// Mkdir, CCrc32Static and friends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#define PD45_API __attribute__((visibility("default")))

// Levels the library passes to LOG::Send and to the host function.
enum { LOG_STEP = 100, LOG_INFO = 101, LOG_WARN = 102, LOG_ERROR = 103 };

// The host's log function: user pointer, level, printf-style format.
typedef bool (*PD_LOG_FUNCTION)(void* user, int level, const char* format, ...);

// 0 no masking (the value at load), 1 half, 2 all.
typedef int BLANK_TYPE;

// Marks the calling thread as running a host callback (the log function,
// the delegate, a reconnect-state callback) for as long as it lives. A call
// the host makes from inside one must not wait for the library's own
// threads, one of which may be running it or waiting for it.
class HostCallback {
public:
    explicit HostCallback(bool logFunction = false);
    ~HostCallback();
    HostCallback(const HostCallback&) = delete;
    HostCallback& operator=(const HostCallback&) = delete;
    // Inside any host callback on this thread.
    static bool active();
    // Inside a host log function on this thread.
    static bool inLogFunction();

private:
    bool logFunction_;
};

// The host's function is never called under the log's lock: a line is
// queued and handed over by the thread that finds nobody handing lines to
// the function at that moment, which also hands over the lines other threads
// queue meanwhile. So one LOG calls the function once at a time, in the order
// the lines were queued, and a function that calls back into the library (a
// getter that logs) or replaces itself never meets a lock its own thread
// holds. Lines the library logs on a thread while that thread is inside a
// host log function are printed but not handed back to the host: a function
// that calls a getter which logs would otherwise feed itself without end.
class LOG {
public:
    static constexpr int HeadMax = 563;
    static constexpr int LineMax = 1024;
    // Lines waiting for a host function that is still busy with an earlier
    // one; beyond them a line is printed only, and the function is told, at
    // the place of the gap, how many it missed.
    static constexpr size_t QueueMax = 1024;

    LOG();
    explicit LOG(int socket);
    ~LOG();
    LOG(const LOG&) = delete;
    LOG& operator=(const LOG&) = delete;

    int SetHead(const char* text);
    // Replaces the host function. When it returns, no call of an earlier
    // function is under way or to come (the host may free what its user
    // pointer names); called from inside a log function, it does not wait
    // for calls under way on other threads.
    void SetLogFunction(PD_LOG_FUNCTION fn, void* user);
    // Prints the line on standard output; hands it to the host function once
    // one is registered. 0 in that mode, -99 before.
    int Send(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void SetMsgHandle(void*, unsigned) {}

    void Setfd(int socket) { socket_ = socket; }
    void console(const char* text);
    void console2(const char* text);
    int GetLogPath(char* buf, int size);
    int IFGetCurrentTime(char* buf, int size, int kind);
    int Print_TEMP(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int PrintNormal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int PrintExt(int socket, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int DebugSend(int, const char*, ...) { return 0; }
    int SetLogPath() { return 0; }
    int SetLogPath(const char*) { return 0; }
    int SetLogPath(const char*, const char*) { return 0; }
    int SetLogPath(const char*, int) { return 0; }
    char* ChangeBlankToIP(const char* src, char* dst);
    char* ChangeBlankToIPv6(const char* src, char* dst);

private:
    struct Pending {
        int level;
        std::string line;
    };

    static void makePeerPrefix(int socket, char* out, int size);
    void writeLog(const char*) {}
    // Hands the queued lines to the host function until none is left; the
    // caller holds the lock and is the one handing lines over.
    void deliver(std::unique_lock<std::mutex>& hold);
    // Queues the notice of lines dropped since the last one queued.
    void noteDropped();

    char head_[HeadMax + 1] = {};
    bool headSet_ = false;
    char peerPrefix_[32] = {};
    int socket_ = 0;
    std::atomic<int32_t> mode_{0};
    // Under lock_: the function, its user pointer and the lines for it.
    std::mutex lock_;
    std::condition_variable idle_;
    PD_LOG_FUNCTION function_ = nullptr;
    void* user_ = nullptr;
    std::deque<Pending> queue_;
    size_t dropped_ = 0;
    bool delivering_ = false;
    // A call of the host function under way, and the registration it uses
    // (a count of SetLogFunction calls).
    bool calling_ = false;
    uint64_t callRegistration_ = 0;
    uint64_t registration_ = 0;
    int consoleCount_ = 0;
};

// The host's log function of one session, shared by every LOG the session
// makes (the session object's, its net's and the net's sub-sessions'): each
// is given LogRegistration::forward with this registration as its user
// pointer, so a replacement reaches all of them at once and none of them
// can keep an earlier function, also while a sub-session is being made.
class LogRegistration {
public:
    LogRegistration() = default;
    LogRegistration(const LogRegistration&) = delete;
    LogRegistration& operator=(const LogRegistration&) = delete;

    // Replaces the function. When it returns, no call of an earlier one is
    // under way or to come (the host may free what the earlier user pointer
    // names); called from inside a log function it does not wait for calls
    // under way on other threads, one of which may be waiting for this one.
    void Set(PD_LOG_FUNCTION fn, void* user);
    // Hands the line to the function registered now; a null function or
    // user pointer mutes the lines. False when nothing took it.
    bool Hand(int level, const char* line);
    // A LOG's host function (user: the registration): formats and hands.
    static bool forward(void* registration, int level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    std::mutex lock_;
    std::condition_variable callEnded_;
    PD_LOG_FUNCTION function_ = nullptr;
    void* user_ = nullptr;
    // Set calls so far, and the count each call under way was taken at.
    uint64_t count_ = 0;
    std::multiset<uint64_t> calls_;
};

class BlankMessage {
public:
    static void SetBlankType(BLANK_TYPE type) { blankType.store(type, std::memory_order_relaxed); }
    static BLANK_TYPE GetBlankType() { return blankType.load(std::memory_order_relaxed); }
    // Masks src by the current type. A null dst masks src in place.
    static char* ChangeBlankToString(char* src, char* dst);
    static char* NoneChangeBlank(char* src, char* dst);
    static char* ChangeBlankToHalfString(char* src, char* dst);
    static char* ChangeBlankToAllString(char* src, char* dst);

private:
    static std::atomic<int> blankType;
};

class PD45_API IZKLog {
public:
    IZKLog();
    virtual int Write(int level, const char* text, bool newDay);
    virtual int Log_(int level, const char* format, ...);
    virtual int AddTimeHead(const tm* time, char* buffer);
    virtual int setLogType(int level, const char* name);
    // Writes the level's name into a buffer of at least LOG::LineMax bytes,
    // cut to LineMax - 1 characters; returns the length written.
    virtual int AddStringHead(int level, char* buffer);
    virtual ~IZKLog();

protected:
    bool timeHead = true;
    char* levelNames[10] = {};
    int slotCount = 10;
    bool stringHead = true;
    char lastError[512] = {};
};

class PD45_API ZKLog : public IZKLog {
public:
    ZKLog(const char* name, const char* dir);
    int Write(int level, const char* text, bool newDay) override;
    ~ZKLog() override;
    const char* fileName() const { return fileName_; }

private:
    char* fileName_ = nullptr;
    char* dir_ = nullptr;
    char* name_ = nullptr;
};

class CCrc32Static {
public:
    static int MemCrc32Win32(const char* data, unsigned len, unsigned long& crc);
    static void CalcCrc32(char byte, unsigned long& crc);
};

class IFCheckLeave {
public:
    explicit IFCheckLeave(const char* text);
    ~IFCheckLeave();

private:
    const char* text_;
};

char* dumpcode(char* out, const void* data, int len);
bool Mkdir(const char* path);
int IFGetCurrentTimeG(char* buf, int size, int kind);

extern "C" {
PD45_API void TraceDebug(const char* text);
PD45_API void OutPutException(const char* format, ...);
PD45_API int GetRootDrive(char* buffer);
}
