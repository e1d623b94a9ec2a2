/*
 * Turns formatted text into log lines and sends them to the console, a host log function or daily
 * files, with helpers for masking, CRC-32, hex dumps, directories and time stamps. LOG adds an
 * optional peer prefix and head, prints every line, and once a host function is registered, queues
 * the line and hands queued lines over one by one with its lock released. A SetLogFunction or
 * LogRegistration::Set waits for calls begun under earlier registrations, unless the thread is
 * itself inside a host log function. HostCallback's per-thread counters tell Send and these waits
 * whether that is so. IZKLog builds time- and level-headed lines and prints them; ZKLog appends
 * them to a file chosen per day.
 */
#include "Log.h"

#include "Win32Compat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::atomic<int> BlankMessage::blankType{0};

namespace {

// Day of the month of the last IZKLog line, shared by every IZKLog.
std::atomic<int> lastLogDay{99};

// Host callbacks, and of them log functions, under way on this thread.
thread_local int hostCallbacks = 0;
thread_local int hostLogFunctions = 0;

// Returns a new[] copy that the caller frees with delete[]; null stays null.
char* dupText(const char* text)
{
    if (!text)
        return nullptr;
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Writes the source, cut to 128 characters when it has 1024 or more, into
// dst (or src itself) and returns the target and its length.
char* maskTarget(char* src, char* dst, size_t& n)
{
    // Text of 1024 or more characters is masked only up to 128, e.g. 2000 characters give n = 128.
    // With dst null the terminator is written into src itself, shortening the caller's text;
    // memmove allows dst to overlap src.
    n = std::strlen(src);
    if (n >= 1024)
        n = 128;
    char* out = dst ? dst : src;
    if (out != src)
        std::memmove(out, src, n);
    out[n] = '\0';
    return out;
}

} // namespace

// ---------------------------------------------------------- HostCallback

HostCallback::HostCallback(bool logFunction) : logFunction_(logFunction)
{
    ++hostCallbacks;
    if (logFunction_)
        ++hostLogFunctions;
}

HostCallback::~HostCallback()
{
    --hostCallbacks;
    if (logFunction_)
        --hostLogFunctions;
}

bool HostCallback::active() { return hostCallbacks > 0; }

bool HostCallback::inLogFunction() { return hostLogFunctions > 0; }

// ---------------------------------------------------------------- LOG

LOG::LOG() = default;

// The prefix is built once here, so a later change of the peer is not reflected.
LOG::LOG(int socket) : LOG()
{
    socket_ = socket;
    makePeerPrefix(socket, peerPrefix_, sizeof peerPrefix_);
}

LOG::~LOG()
{
    // Its owner has ended the threads that log through it; a line one of
    // them queued may still be on its way to the host.
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [&] { return !delivering_; });
}

void LOG::makePeerPrefix(int socket, char* out, int size)
{
    unsigned char a[4] = {0, 0, 0, 0};
    if (socket != -1) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
            std::memcpy(a, &peer.sin_addr, 4);
    }
    std::snprintf(out, static_cast<size_t>(size), "[%d.%d.%d.%d] [%04d]  ", a[0], a[1], a[2], a[3], socket);
}

int LOG::SetHead(const char* text)
{
    // A session net names itself again at every login while its threads log.
    std::lock_guard<std::mutex> hold(lock_);
    // Too long a head is cut to head_; null gives an empty head, but headSet_ is still set, so
    // lines read "[] - ...".
    std::snprintf(head_, sizeof head_, "%s", text ? text : "");
    headSet_ = true;
    return 0;
}

void LOG::SetLogFunction(PD_LOG_FUNCTION fn, void* user)
{
    std::unique_lock<std::mutex> hold(lock_);
    function_ = fn;
    user_ = user;
    // Each registration gets a new number; deliver copies it into callRegistration_ when a call
    // starts, which is how the wait below tells earlier calls from later ones.
    ++registration_;
    if (fn && user)
        mode_.store(2);
    // The lines still queued go to the new function. A call of an earlier
    // one that is under way on another thread ends first: the host may free
    // what the earlier user pointer names once this returns. Not from inside
    // a log function: that call may itself be waiting for this thread.
    if (HostCallback::inLogFunction())
        return;
    idle_.wait(hold, [&] { return !calling_ || callRegistration_ == registration_; });
}

int LOG::Send(int level, const char* format, ...)
{
    char message[LineMax];
    int used = 0;
    if (socket_ != 0)
        used = std::snprintf(message, sizeof message, "%s", peerPrefix_);
    // snprintf reports the untruncated length; resetting to 0 keeps the vsnprintf offset inside
    // message, and the formatted text then overwrites the cut prefix.
    if (used < 0 || used >= LineMax)
        used = 0;
    message[used] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message + used, sizeof message - static_cast<size_t>(used), format, args);
        va_end(args);
    }

    // The 8 extra bytes cover "[", "] - " and the terminator around head and message.
    char line[HeadMax + LineMax + 8];
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (headSet_)
            std::snprintf(line, sizeof line, "[%s] - %s", head_, message);
        else
            std::snprintf(line, sizeof line, "%s", message);
    }

    // Printed before any mode check, so every line reaches stdout whether or not a host function
    // exists.
    std::printf("%s\n", line);

    // -99 means no host function has ever been registered with a user pointer.
    if (mode_.load() != 2)
        return -99;
    // A line the host's own function caused: printed only.
    if (HostCallback::inLogFunction())
        return 0;
    std::unique_lock<std::mutex> hold(lock_);
    if (!function_ || !user_)
        return 0;
    // A full queue drops the line and only counts it; the count becomes a notice the next time a
    // line is queued or the queue runs empty.
    if (queue_.size() >= QueueMax) {
        ++dropped_;
        return 0;
    }
    noteDropped();
    queue_.push_back(Pending{level, line});
    // Whoever hands lines over at this moment takes this one too.
    if (!delivering_)
        deliver(hold);
    return 0;
}

// Where lines went missing, the host's function hears how many.
void LOG::noteDropped()
{
    // std::exchange reads the count and zeroes it in one step, so each drop is reported once.
    if (dropped_ == 0)
        return;
    char notice[96];
    std::snprintf(notice, sizeof notice, "[%zu log lines were not handed over: the log function was busy]",
                  std::exchange(dropped_, 0));
    queue_.push_back(Pending{LOG_WARN, notice});
}

void LOG::deliver(std::unique_lock<std::mutex>& hold)
{
    delivering_ = true;
    for (;;) {
        // The drop notice is added only once the queue is empty, and the second test ends the loop
        // when there was none.
        if (queue_.empty())
            noteDropped();
        if (queue_.empty())
            break;
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        // Function and user are copied under the lock per line, so a line goes to whatever is
        // registered when it is taken; lines taken while none is registered are discarded.
        const PD_LOG_FUNCTION fn = function_;
        void* const user = user_;
        if (!fn || !user)
            continue;
        calling_ = true;
        callRegistration_ = registration_;
        // Unlocked during the call so other threads can queue lines and SetLogFunction can run;
        // the HostCallback marks this thread so lines the host function causes are only printed.
        hold.unlock();
        {
            HostCallback inside(true);
            fn(user, next.level, "%s", next.line.c_str());
        }
        hold.lock();
        calling_ = false;
        // Wakes SetLogFunction callers waiting for an earlier registration's call to end.
        idle_.notify_all();
    }
    // Cleared only after the queue is drained; the destructor waits for this.
    delivering_ = false;
    idle_.notify_all();
}

// ------------------------------------------------------- LogRegistration

void LogRegistration::Set(PD_LOG_FUNCTION fn, void* user)
{
    std::unique_lock<std::mutex> hold(lock_);
    function_ = fn;
    user_ = user;
    // calls_ holds count_ as it was when each call began. Example: with count_ 3 and calls {2, 3}
    // under way, Set makes count_ 4 and waits for both; calls tagged 4 that start later do not
    // hold it.
    const uint64_t mine = ++count_;
    if (HostCallback::inLogFunction())
        return;
    callEnded_.wait(hold, [&] { return calls_.empty() || *calls_.begin() >= mine; });
}

bool LogRegistration::Hand(int level, const char* line)
{
    PD_LOG_FUNCTION fn;
    void* user;
    std::multiset<uint64_t>::iterator call;
    {
        std::lock_guard<std::mutex> hold(lock_);
        fn = function_;
        user = user_;
        if (!fn || !user)
            return false;
        // A multiset, since concurrent calls can share a number; the iterator erases just this
        // entry.
        call = calls_.insert(count_);
    }
    // Called without the lock, so the function may call Set or Hand again without deadlocking on
    // lock_.
    const bool taken = fn(user, level, "%s", line);
    {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.erase(call);
    }
    callEnded_.notify_all();
    return taken;
}

// Takes the user pointer, level and "%s" plus line, the arguments LOG::deliver passes, so a
// LogRegistration can be registered as a LOG's user pointer with this as its function.
bool LogRegistration::forward(void* registration, int level, const char* format, ...)
{
    // A LOG hands "%s" and its line, which fits a line of its own.
    char line[LOG::HeadMax + LOG::LineMax + 8];
    va_list args;
    va_start(args, format);
    // A null format yields an empty line.
    std::vsnprintf(line, sizeof line, format ? format : "", args);
    va_end(args);
    return static_cast<LogRegistration*>(registration)->Hand(level, line);
}

void LOG::console(const char* text)
{
    // The counter grows with each call; %03d only sets a minimum width.
    std::printf("[%03d] %s\n", consoleCount_++, text ? text : "");
}

void LOG::console2(const char* text)
{
    std::printf("[%03d] %s", consoleCount_++, text ? text : "");
}

int LOG::GetLogPath(char* buf, int size)
{
    // Buffers under 128 bytes are rejected; the path reads "./-" plus the kind-1 stamp plus
    // ".log".
    if (!buf || size < 128)
        return -1;
    char stamp[32];
    IFGetCurrentTime(stamp, sizeof stamp, 1);
    std::snprintf(buf, static_cast<size_t>(size), "%s-%s.log", ".", stamp);
    return 0;
}

int LOG::IFGetCurrentTime(char* buf, int size, int kind)
{
    // Kinds outside 0 to 2 fall back to 0, so kinds 3 and 4 of IFGetCurrentTimeG are not reachable
    // from here.
    return IFGetCurrentTimeG(buf, size, kind >= 0 && kind <= 2 ? kind : 0);
}

// Print_TEMP and PrintNormal format as Send does and hand the line to
// writeLog, which keeps nothing.
int LOG::Print_TEMP(const char* format, ...)
{
    char line[LineMax];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    writeLog(line);
    return 0;
}

int LOG::PrintNormal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char line[LineMax];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Passing the finished text as "%s" keeps a '%' in it from being read as a conversion.
    return Print_TEMP("%s", line);
}

int LOG::PrintExt(int socket, const char* format, ...)
{
    char prefix[32];
    makePeerPrefix(socket, prefix, sizeof prefix);
    char line[LineMax];
    const int used = std::snprintf(line, sizeof line, "%s", prefix);
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    writeLog(line);
    return 0;
}

char* LOG::ChangeBlankToIP(const char* src, char* dst)
{
    if (!dst)
        return nullptr;
    dst[0] = '\0';
    if (!src)
        return dst;
    // Keeps the text before the second-to-last dot and adds ".x.x": "a.b.c.d" gives "a.b.x.x".
    // Fewer than two dots, or a last dot in first place, gives an empty string.
    const char* last = std::strrchr(src, '.');
    if (!last || last == src)
        return dst;
    const char* second = last - 1;
    while (second >= src && *second != '.')
        --second;
    if (second < src)
        return dst;
    std::string kept(src, static_cast<size_t>(second - src));
    std::sprintf(dst, "%s.x.x", kept.c_str());
    return dst;
}

char* LOG::ChangeBlankToIPv6(const char* src, char* dst)
{
    // Returned for null input or text without ':' or '.', so callers can get this shared buffer
    // instead of dst.
    static char blank[] = " ";
    if (!src || !dst)
        return blank;
    const size_t n = std::strlen(src);
    int count = 0;
    for (size_t i = 0; i < n; ++i)
        count += (src[i] == ':' || src[i] == '.');
    if (count == 0)
        return blank;
    // A single separator is counted as two so half is 1 and both sides are masked: "a.b" becomes
    // "x.x".
    if (count == 1)
        count = 2;
    const int half = count / 2;
    int ahead = 0;
    // Separators still ahead of position i.
    for (size_t i = 0; i < n; ++i)
        ahead += (src[i] == ':' || src[i] == '.');
    for (size_t i = 0; i < n; ++i) {
        const bool separator = src[i] == ':' || src[i] == '.';
        if (separator)
            --ahead;
        // Characters with at most half the separators still ahead become 'x'. Example "a.b.c.d":
        // count 3, half 1; 'a' and 'b' have 3 and 2 ahead and stay, 'c' and 'd' have 1 and 0 and
        // give "a.b.x.x".
        dst[i] = (!separator && ahead <= half) ? 'x' : src[i];
    }
    dst[n] = '\0';
    return dst;
}

// --------------------------------------------------------- BlankMessage

char* BlankMessage::ChangeBlankToString(char* src, char* dst)
{
    // Type 1 masks the back half, type 2 all of it; any other value copies the text unchanged.
    switch (GetBlankType()) {
    case 1:
        return ChangeBlankToHalfString(src, dst);
    case 2:
        return ChangeBlankToAllString(src, dst);
    default:
        return NoneChangeBlank(src, dst);
    }
}

char* BlankMessage::NoneChangeBlank(char* src, char* dst)
{
    // With either pointer null, src comes back untouched, possibly null.
    if (!dst || !src)
        return src;
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

char* BlankMessage::ChangeBlankToHalfString(char* src, char* dst)
{
    if (!src)
        return dst;
    size_t n = 0;
    char* out = maskTarget(src, dst, n);
    size_t keep = 0;
    // Half the length rounded down to even survives: 11 characters keep 4 and mask 7; two or fewer
    // are masked entirely.
    if (n > 2)
        keep = (n / 2) & ~static_cast<size_t>(1);
    for (size_t i = keep; i < n; ++i)
        out[i] = '*';
    return out;
}

char* BlankMessage::ChangeBlankToAllString(char* src, char* dst)
{
    if (!src)
        return dst;
    size_t n = 0;
    char* out = maskTarget(src, dst, n);
    std::memset(out, '*', n);
    return out;
}

// ---------------------------------------------------------- IZKLog / ZKLog

IZKLog::IZKLog()
{
    // Slots 0 to 3 get fixed names padded to seven characters, so level heads line up; 4 to 9
    // start empty.
    levelNames[0] = dupText("UNKNOW ");
    levelNames[1] = dupText("NORMAL ");
    levelNames[2] = dupText("ERROR  ");
    levelNames[3] = dupText("DEBUG  ");
    for (int i = 4; i < 10; ++i)
        levelNames[i] = dupText("");
}

IZKLog::~IZKLog()
{
    for (auto& name : levelNames)
        delete[] name;
}

int IZKLog::Write(int, const char* text, bool)
{
    std::fputs(text ? text : "", stdout);
    return 0;
}

int IZKLog::AddTimeHead(const tm* time, char* buffer)
{
    // Writes nine characters, "HH:MM:SS ".
    return std::sprintf(buffer, "%02d:%02d:%02d ", time->tm_hour, time->tm_min, time->tm_sec);
}

// The buffer holds LOG::LineMax bytes (as in Log_); a longer level name is
// cut to fit it.
int IZKLog::AddStringHead(int level, char* buffer)
{
    // Out-of-range levels and empty slots give an empty name.
    const char* name = (level >= 0 && level < slotCount && levelNames[level]) ? levelNames[level] : "";
    const int n = static_cast<int>(strnlen(name, LOG::LineMax - 1));
    std::memcpy(buffer, name, static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

int IZKLog::setLogType(int level, const char* name)
{
    if (level >= 0 && level <= 2) {
        std::printf("The level 0 to 3 is reserved by log class. Select another level on 3~9\n");
        return -1;
    }
    // Catches negative levels and levels past the last slot; the old name is freed and replaced by
    // a copy.
    if (level < 3 || level >= slotCount) {
        std::printf("%d Ivailed level. Select another level on 3~%d\n", level, slotCount);
        return -1;
    }
    delete[] levelNames[level];
    levelNames[level] = dupText(name ? name : "");
    return 0;
}

int IZKLog::Log_(int level, const char* format, ...)
{
    // Nothing is written for a level without a slot or a null format.
    if (level < 0 || level >= slotCount || !format)
        return -1;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The exchange stores today's day and compares it with that of the last line from any IZKLog,
    // so only one line per change of day sees newDay.
    const bool newDay = lastLogDay.exchange(local.tm_mday) != local.tm_mday;

    // Room for the nine-character time head, up to 512 name characters and the 1023-character
    // message.
    char line[2064];
    int used = 0;
    if (timeHead)
        used += AddTimeHead(&local, line + used);
    if (stringHead) {
        // Level names are owned copies set through setLogType, of any
        // length: AddStringHead cuts them to its buffer, the line to 512.
        char name[LOG::LineMax];
        AddStringHead(level, name);
        used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%.*s", 512, name);
    }
    std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%s", message);
    return Write(level, line, newDay);
}

ZKLog::ZKLog(const char* name, const char* dir) : dir_(dupText(dir)), name_(dupText(name))
{
    if (dir && *dir)
        Mkdir(dir);
}

ZKLog::~ZKLog()
{
    delete[] fileName_;
    delete[] dir_;
    delete[] name_;
}

int ZKLog::Write(int, const char* text, bool newDay)
{
    // The name is rebuilt on the first write and at each new day as dir/name-YYMMDD.log; the year
    // is tm_year % 100 unpadded, month and day two digits.
    if (newDay || !fileName_) {
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        char path[2048];
        std::snprintf(path, sizeof path, "%s/%s-%d%02d%02d.log", dir_ ? dir_ : "", name_ ? name_ : "",
                      local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
        delete[] fileName_;
        fileName_ = dupText(path);
    }
    // Opened in append mode and closed for each line, so no handle is kept between writes.
    FILE* file = std::fopen(fileName_, "a");
    if (!file) {
        std::snprintf(lastError, sizeof lastError, "Logfile(%s) opennig error", fileName_);
        std::fprintf(stderr, "%s\n", lastError);
        return -1;
    }
    std::fputs(text ? text : "", file);
    std::fclose(file);
    return 0;
}

// ------------------------------------------------------------ CRC-32

namespace {
// The reflected CRC-32 polynomial table, built once during static initialisation.
struct Crc32Table {
    unsigned long entries[256];
    Crc32Table()
    {
        for (unsigned long i = 0; i < 256; ++i) {
            unsigned long c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320UL ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};
const Crc32Table crcTable;
} // namespace

void CCrc32Static::CalcCrc32(char byte, unsigned long& crc)
{
    // Folds one byte into a running CRC; the caller starts it at all ones and complements the end
    // result.
    crc = ((crc >> 8) & 0x00FFFFFFUL) ^ crcTable.entries[(crc ^ static_cast<unsigned char>(byte)) & 0xFF];
}

int CCrc32Static::MemCrc32Win32(const char* data, unsigned len, unsigned long& crc)
{
    crc = 0xFFFFFFFFUL;
    for (unsigned i = 0; i < len; ++i)
        CalcCrc32(data[i], crc);
    // With the all-ones start and final complement this is standard CRC-32: "123456789" gives
    // 0xCBF43926. It always returns 0.
    crc = ~crc & 0xFFFFFFFFUL;
    return 0;
}

// ------------------------------------------------------- small helpers

IFCheckLeave::IFCheckLeave(const char* text) : text_(text)
{
    // Construction and destruction emit a matching Enter/Leave pair, so a scoped object traces a
    // block.
    char line[256];
    std::snprintf(line, sizeof line, "Enter :%s", text_ ? text_ : "");
    OutputDebugString(line);
}

IFCheckLeave::~IFCheckLeave()
{
    char line[256];
    std::snprintf(line, sizeof line, "Leave :%s", text_ ? text_ : "");
    OutputDebugString(line);
}

char* dumpcode(char* out, const void* data, int len)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    char* p = out;
    *p = '\0';
    auto chars = [&](int start, int count) {
        for (int j = 0; j < count; ++j) {
            if (j == 8)
                *p++ = ' ';
            const unsigned char c = bytes[start + j];
            *p++ = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
    };
    int i = 0;
    for (; i < len; ++i) {
        if (i % 16 == 0)
            p += std::sprintf(p, "0x%04x ", i);
        if (i % 8 == 0)
            *p++ = ' ';
        p += std::sprintf(p, "%02x ", bytes[i]);
        if (i % 16 == 15) {
            *p++ = ' ';
            *p++ = ' ';
            chars(i - 15, 16);
            *p++ = '\n';
        }
    }
    const int r = len % 16;
    if (r != 0) {
        // Pads the missing hex columns, adds the 2 separating spaces, plus 1 for the absent
        // mid-row space when r ≤ 8: r = 5 gives 33 + 2 + 1 = 36. The last partial row has no
        // newline.
        int pad = (16 - r) * 3 + 2 + (r <= 8 ? 1 : 0);
        while (pad-- > 0)
            *p++ = ' ';
        chars(len - r, r);
    }
    *p = '\0';
    return out;
}

bool Mkdir(const char* path)
{
    if (!path || !*path)
        return false;
    // A path already readable, writable and searchable is accepted without creating anything.
    if (access(path, R_OK | W_OK | X_OK) == 0)
        return true;
    std::string text(path);
    // Starting at 1 skips the leading '/' of an absolute path; each prefix ending before a '/' is
    // created in turn, and existing ones are accepted.
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '/')
            continue;
        const std::string parent = text.substr(0, i);
        std::printf("POS=[%s]\n", parent.c_str());
        if (mkdir(parent.c_str(), 0775) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(path, 0775) == 0 || errno == EEXIST;
}

int IFGetCurrentTimeG(char* buf, int size, int kind)
{
    if (!buf || size <= 0)
        return -1;
    const char* format = "%H:%M:%S";
    switch (kind) {
    case 1: format = "%Y%m%d_%H%M%S"; break;
    case 2: format = "%Y%m%d"; break;
    case 3: format = "%Y-%m-%d"; break;
    case 4: format = "%m/%d %H:%M:%S"; break;
    default: break;
    }
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // strftime gets at most 257 bytes; buf[0] is cleared first so the buffer starts out as an
    // empty string.
    const size_t room = static_cast<size_t>(size > 257 ? 257 : size);
    buf[0] = '\0';
    std::strftime(buf, room, format, &local);
    return 0;
}

extern "C" {

void TraceDebug(const char*) {}

void OutPutException(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    OutputDebugString(text);
}

int GetRootDrive(char*) { return 0; }

} // extern "C"
