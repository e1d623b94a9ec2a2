// The library's log: LOG (one per session object, handed to its transports),
// BlankMessage (masking of personal text by the process-wide BLANK_TYPE),
// and the offered extras ZKLog/IZKLog (a leveled daily file), dumpcode,
// Mkdir, CCrc32Static and friends.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#define PD45_API __attribute__((visibility("default")))

// Levels the library passes to LOG::Send and to the host function.
enum { LOG_STEP = 100, LOG_INFO = 101, LOG_WARN = 102, LOG_ERROR = 103 };

// The host's log function: user pointer, level, printf-style format.
typedef bool (*PD_LOG_FUNCTION)(void* user, int level, const char* format, ...);

// 0 no masking (the value at load), 1 half, 2 all.
typedef int BLANK_TYPE;

class LOG {
public:
    static constexpr int HeadMax = 563;
    static constexpr int LineMax = 1024;

    LOG();
    explicit LOG(int socket);
    ~LOG();
    LOG(const LOG&) = delete;
    LOG& operator=(const LOG&) = delete;

    int SetHead(const char* text);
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
    static void makePeerPrefix(int socket, char* out, int size);
    void writeLog(const char*) {}

    char head_[HeadMax + 1] = {};
    bool headSet_ = false;
    char peerPrefix_[32] = {};
    int socket_ = 0;
    std::atomic<int32_t> mode_{0};
    PD_LOG_FUNCTION function_ = nullptr;
    void* user_ = nullptr;
    pthread_mutex_t lock_;
    int consoleCount_ = 0;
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
