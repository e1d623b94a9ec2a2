// The library log, masking, the offered file log, and the error store/texts.
#include "EndsWithin.h"
#include "ErrorCodes.h"
#include "Log.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each call of a host log function adds one entry to all three vectors, so the same index gives
// the level, the raw format and the formatted text of one call.
struct Captured {
    std::vector<int> levels;
    std::vector<std::string> formats;
    std::vector<std::string> lines;
};

// The text a host log function was handed.
std::string lineOf(const char* format, va_list args)
{
    // vsnprintf cuts text longer than the buffer and still ends it with a terminator, so lineOf
    // returns at most 4095 characters.
    char line[4096];
    std::vsnprintf(line, sizeof line, format, args);
    return line;
}

// Matches the host log function signature that SetLogFunction takes; user is the pointer
// registered with it, here a Captured. It always returns true.
bool capture(void* user, int level, const char* format, ...)
{
    auto* c = static_cast<Captured*>(user);
    c->levels.push_back(level);
    c->formats.push_back(format);
    va_list args;
    va_start(args, format);
    // The va_list is read once by lineOf, between va_start and va_end, so it is never reused after
    // being consumed.
    c->lines.push_back(lineOf(format, args));
    va_end(args);
    return true;
}

TEST(Pd45Log, SendBeforeAndAfterRegistration)
{
    LOG log;
    // With no function registered yet, Send reports -99 and hands nothing anywhere.
    EXPECT_EQ(log.Send(LOG_INFO, "early %d", 1), -99);
    Captured got;
    log.SetLogFunction(capture, &got);
    log.SetHead("ZKNet45 NB - 1234:7");
    EXPECT_EQ(log.Send(LOG_ERROR, "value %d", 42), 0);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.levels[0], LOG_ERROR);
    // The library passes the finished line as the argument of a plain "%s" format, so a host
    // function can format it without reading directives that came from the message.
    EXPECT_EQ(got.formats[0], "%s");
    // The head goes inside square brackets, followed by " - " and the formatted message.
    EXPECT_EQ(got.lines[0], "[ZKNet45 NB - 1234:7] - value 42");
    // Nulls mute the function but keep the mode.
    log.SetLogFunction(nullptr, nullptr);
    // After nulls, Send still returns 0, and no line reaches got.
    EXPECT_EQ(log.Send(LOG_INFO, "muted"), 0);
    EXPECT_EQ(got.lines.size(), 1u);
}

// A host function that calls back into the library from inside: it logs
// (through the same log or another one of the session) or replaces itself.
// Every call comes back; the lines the host's own calls cause are printed
// but not handed back to it; a function replaced from inside is not called
// again.
struct CallingBack {
    LOG* log = nullptr;
    LOG* other = nullptr;
    // The kind picks what callsBack does after recording a line: log through log, log through
    // other, or swap log's function for capture.
    enum Kind { SameLog, OtherLog, ReplacesItself } kind = SameLog;
    Captured got;
    // Receives the lines that log hands over after ReplacesItself has swapped the function.
    Captured replacement;
};

bool callsBack(void* user, int level, const char* format, ...)
{
    auto* c = static_cast<CallingBack*>(user);
    va_list args;
    va_start(args, format);
    c->got.levels.push_back(level);
    c->got.lines.push_back(lineOf(format, args));
    va_end(args);
    switch (c->kind) {
    case CallingBack::SameLog:
        // A Send made from inside the host function; the test expects it to return without its
        // line being handed back to callsBack.
        c->log->Send(LOG_INFO, "from inside %zu", c->got.lines.size());
        break;
    case CallingBack::OtherLog:
        c->other->Send(LOG_INFO, "from inside %zu", c->got.lines.size());
        break;
    case CallingBack::ReplacesItself:
        // Replaces the function while the library is still inside a call to it; the next line,
        // "two", must go to replacement only.
        c->log->SetLogFunction(capture, &c->replacement);
        break;
    }
    return true;
}

TEST(Pd45Log, HostFunctionCallsBackIntoTheLibrary)
{
    // Each kind gets fresh LOG objects and a fresh CallingBack, so nothing carries over between
    // rounds.
    for (auto kind : {CallingBack::SameLog, CallingBack::OtherLog, CallingBack::ReplacesItself}) {
        SCOPED_TRACE(kind);
        LOG log, other;
        CallingBack c;
        c.log = &log;
        c.other = &other;
        c.kind = kind;
        log.SetLogFunction(callsBack, &c);
        // Both logs register the same function and user, so in OtherLog the inner Send on other
        // would reach callsBack again if the library handed it back.
        other.SetLogFunction(callsBack, &c);
        // Both Sends must finish within 30 seconds, so a re-entry that blocks shows up as a
        // failure instead of a hang.
        pd45test::endsWithin(30s, [&] {
            EXPECT_EQ(log.Send(LOG_INFO, "one"), 0);
            EXPECT_EQ(log.Send(LOG_WARN, "two"), 0);
        });
        if (kind == CallingBack::ReplacesItself) {
            // "one" reached callsBack, which then replaced itself, so "two" went to capture and
            // its replacement vector.
            EXPECT_EQ(c.got.lines, std::vector<std::string>{"one"});
            EXPECT_EQ(c.replacement.lines, std::vector<std::string>{"two"});
        } else {
            EXPECT_EQ(c.got.lines, (std::vector<std::string>{"one", "two"}));
            // Only the two outer lines appear; the "from inside" lines are missing, which shows
            // the host's own calls are not handed back to it.
            EXPECT_EQ(c.got.levels, (std::vector<int>{LOG_INFO, LOG_WARN}));
        }
    }
}

// A host function that holds every call until the gate opens.
struct Gate {
    // The lock guards open, entered and got; the condition variable serves both directions, slow's
    // entry and the test's opening of the gate.
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    bool entered = false;
    Captured got;

    // Formats the line before locking, then marks itself entered and blocks until open, so the
    // first Send stays inside the host function for as long as the test wants.
    static bool slow(void* user, int level, const char* format, ...)
    {
        auto* g = static_cast<Gate*>(user);
        va_list args;
        va_start(args, format);
        const std::string line = lineOf(format, args);
        va_end(args);
        std::unique_lock<std::mutex> hold(g->lock);
        g->entered = true;
        g->opened.notify_all();
        // The predicate form also covers a wakeup that comes before open is set, and the case
        // where open was set before the wait began.
        g->opened.wait(hold, [&] { return g->open; });
        g->got.levels.push_back(level);
        g->got.lines.push_back(line);
        return true;
    }
};

// A host function that takes its time holds no thread that logs: their
// lines wait for it, in order, up to LOG::QueueMax of them; beyond, a line
// is printed only, and the function hears how many it missed.
TEST(Pd45Log, LinesWaitForABusyHostFunctionUpToABound)
{
    struct Case {
        size_t sent;
        size_t missed;
    };
    // Exactly QueueMax lines all fit and none are missed; QueueMax + 5 lines overflow the queue by
    // five, so missed is 5.
    for (const Case& k : {Case{LOG::QueueMax, 0}, Case{LOG::QueueMax + 5, 5}}) {
        SCOPED_TRACE(k.sent);
        Gate gate;
        LOG log;
        log.SetLogFunction(Gate::slow, &gate);
        pd45test::endsWithin(30s, [&] {
            // This thread's Send enters slow and blocks there, which keeps the host function busy
            // for every Send below.
            std::thread first([&] { log.Send(LOG_INFO, "first"); });
            {
                std::unique_lock<std::mutex> hold(gate.lock);
                // Waits until slow has set entered, so the later Sends surely find the function
                // busy instead of racing with the first call.
                gate.opened.wait(hold, [&] { return gate.entered; });
            }
            // These Sends must return 0 while the function is blocked; if they waited for it, the
            // test would never reach the lines that open the gate.
            for (size_t i = 0; i < k.sent; ++i)
                EXPECT_EQ(log.Send(LOG_INFO, "line %zu", i), 0);
            {
                std::lock_guard<std::mutex> hold(gate.lock);
                // open is set under the lock so slow's predicate cannot miss it between its check
                // and its wait.
                gate.open = true;
            }
            gate.opened.notify_all();
            // The checks below run after the join, so the queued lines and the notice must have
            // been handed over by the time the first Send returns.
            first.join();
        });
        const size_t handed = std::min(k.sent, LOG::QueueMax);
        // For sent = QueueMax + 5, handed is QueueMax, so got holds 1 + QueueMax + 1 lines:
        // "first", the queued lines and one notice.
        ASSERT_EQ(gate.got.lines.size(), 1 + handed + (k.missed ? 1 : 0));
        EXPECT_EQ(gate.got.lines[0], "first");
        for (size_t i = 0; i < handed; ++i)
            EXPECT_EQ(gate.got.lines[1 + i], "line " + std::to_string(i));
        if (k.missed) {
            // The notice comes last, gives the count of dropped lines (5), and is handed over at
            // LOG_WARN.
            EXPECT_EQ(gate.got.lines.back(), "[5 log lines were not handed over: the log function was busy]");
            EXPECT_EQ(gate.got.levels.back(), LOG_WARN);
        }
    }
}

#ifndef PD45_LOG_ROUNDS
// The default of 200 rounds can be set at build time by defining PD45_LOG_ROUNDS.
#define PD45_LOG_ROUNDS 200
#endif

// A host function that notes which thread's line came, and whether two
// calls overlapped or came after it was replaced.
struct Sink {
    // Counts the calls currently inside record; a nonzero value at entry means two calls
    // overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Set by the test only after SetLogFunction has returned with the replacement; any call that
    // sees it raises calledRetired.
    std::atomic<bool> retired{false};
    std::atomic<bool> calledRetired{false};
    // A plain vector that only record writes, which depends on the calls not overlapping;
    // overlapped checks exactly that.
    std::vector<std::pair<int, int>> seen;   // (thread, number)

    static bool record(void* user, int, const char* format, ...)
    {
        auto* s = static_cast<Sink*>(user);
        // fetch_add returns the earlier count, so anything other than 0 means another call was
        // already inside.
        if (s->inside.fetch_add(1) != 0)
            s->overlapped.store(true);
        if (s->retired.load())
            s->calledRetired.store(true);
        va_list args;
        va_start(args, format);
        const std::string line = lineOf(format, args);
        va_end(args);
        int thread = -1, number = -1;
        // Reads back the thread and line number from "t%d n%d"; if parsing fails, they stay -1,
        // and the range check later rejects them.
        std::sscanf(line.c_str(), "t%d n%d", &thread, &number);
        s->seen.emplace_back(thread, number);
        s->inside.fetch_sub(1);
        return true;
    }
};

// Rounds of four threads logging at once while the function is replaced:
// one call at a time, every thread's lines in its order, each line handed
// to one function, and the replaced function never called once the
// replacement has returned.
TEST(Pd45Log, ThreadsLoggingWhileTheFunctionIsReplaced)
{
    // Four threads of 50 lines each give 200 lines per round, which the two sinks must share
    // between them.
    constexpr int Threads = 4, Lines = 50;
    for (int round = 0; round < PD45_LOG_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        Sink first, second;
        LOG log;
        log.SetLogFunction(Sink::record, &first);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                // Every thread spins until go is set, so all four start close together and the
                // replacement lands in the middle of their logging.
                while (!go.load())
                    std::this_thread::yield();
                for (int n = 0; n < Lines; ++n)
                    log.Send(LOG_INFO, "t%d n%d", t, n);
            });
        go.store(true);
        // Yields so the threads can start sending before the replacement happens.
        std::this_thread::yield();
        log.SetLogFunction(Sink::record, &second);
        first.retired.store(true);
        for (auto& t : threads)
            t.join();
        EXPECT_FALSE(first.overlapped.load() || second.overlapped.load());
        EXPECT_FALSE(first.calledRetired.load());
        // Every line reaches exactly one sink: none is lost or handed to both.
        EXPECT_EQ(first.seen.size() + second.seen.size(), static_cast<size_t>(Threads * Lines));
        std::vector<int> next(Threads, 0);
        // first is checked before second, so each thread's numbers must run 0, 1, 2 … without gaps
        // or repeats across both sinks together.
        for (const auto* sink : {&first, &second})
            for (const auto& [thread, number] : sink->seen) {
                ASSERT_TRUE(thread >= 0 && thread < Threads);
                EXPECT_EQ(number, next[static_cast<size_t>(thread)]) << "thread " << thread;
                next[static_cast<size_t>(thread)] = number + 1;
            }
    }
}

TEST(Pd45Log, LongLinesAreCut)
{
    LOG log;
    Captured got;
    log.SetLogFunction(capture, &got);
    log.SetHead(std::string(600, 'h').c_str());
    const std::string big(5000, 'x');
    log.Send(LOG_INFO, "%s", big.c_str());
    ASSERT_EQ(got.lines.size(), 1u);
    // The 600-character head is cut to HeadMax characters inside the brackets.
    EXPECT_EQ(got.lines[0].substr(0, 1 + LOG::HeadMax), "[" + std::string(LOG::HeadMax, 'h'));
    // One for "[", HeadMax for the head, 4 for "] - ", and the message cut to LineMax - 1
    // characters out of its 5000.
    EXPECT_EQ(got.lines[0].size(), 1u + LOG::HeadMax + 4 + (LOG::LineMax - 1));
}

TEST(Pd45Log, MaskingTable)
{
    struct Case {
        int type;
        const char* in;
        const char* out;
    };
    // Type 1 keeps a leading part: 8 characters keep 4, 10 keep 4, 6 keep 2, and 3 or fewer are
    // fully masked. Type 2 masks everything; types 0 and 3 leave the text unchanged.
    const Case cases[] = {
        {1, "12345678", "1234****"}, {1, "1234567890", "1234******"}, {1, "abcdef", "ab****"},
        {1, "abc", "***"},           {1, "ab", "**"},                 {2, "user", "****"},
        {0, "user", "user"},         {3, "user", "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The blank type is static and applies to every call afterwards, which is why the test
        // ends by setting it back to 0.
        BlankMessage::SetBlankType(c.type);
        char src[64];
        std::strcpy(src, c.in);
        char dst[64] = {};
        EXPECT_STREQ(BlankMessage::ChangeBlankToString(src, dst), c.out);
        // When a destination is given, the source stays unchanged.
        EXPECT_STREQ(src, c.in);
    }
    BlankMessage::SetBlankType(1);
    char inPlace[] = "12345678";
    // A null destination masks the source in place and returns the source pointer.
    EXPECT_EQ(BlankMessage::ChangeBlankToString(inPlace, nullptr), inPlace);
    EXPECT_STREQ(inPlace, "1234****");
    std::string huge(2000, 'q');
    char out[2100];
    // A 2000-character input to ChangeBlankToHalfString gives a 128-character result.
    EXPECT_EQ(std::strlen(BlankMessage::ChangeBlankToHalfString(huge.data(), out)), 128u);
    BlankMessage::SetBlankType(0);
}

TEST(Pd45Log, AddressMasks)
{
    LOG log;
    char out[64];
    // An IPv4 address keeps its first two parts; text without dots gives an empty string.
    EXPECT_STREQ(log.ChangeBlankToIP("192.168.10.20", out), "192.168.x.x");
    EXPECT_STREQ(log.ChangeBlankToIP("host", out), "");
    // An IPv6 address keeps its first two groups; text without a colon gives a single space.
    EXPECT_STREQ(log.ChangeBlankToIPv6("fe80:1:2:3", out), "fe80:1:x:x");
    EXPECT_STREQ(log.ChangeBlankToIPv6("nosep", out), " ");
}

TEST(Pd45Log, ZKLogWritesDailyFileAndLevels)
{
    curalis::testing::TempDir dir("pd45-zklog");
    const std::string folder = (dir.path() / "a" / "b").string();
    // The folder is two levels deep under a fresh directory, yet the write below must succeed and
    // the file must exist there.
    ZKLog log("app", folder.c_str());
    // Levels 2 and 10 are refused and level 5 is accepted; Log_ likewise returns -1 for levels -1
    // and 10.
    EXPECT_EQ(log.setLogType(2, "X"), -1);
    EXPECT_EQ(log.setLogType(10, "X"), -1);
    EXPECT_EQ(log.setLogType(5, "FIVE "), 0);
    EXPECT_EQ(log.Log_(-1, "dropped"), -1);
    EXPECT_EQ(log.Log_(10, "dropped"), -1);
    ASSERT_EQ(log.Log_(5, "hello %d\n", 7), 0);
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[64];
    // Builds the expected daily name: the prefix, a two-digit year (tm_year % 100), then the
    // two-digit month and day, all in local time.
    std::snprintf(name, sizeof name, "app-%d%02d%02d.log", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
    EXPECT_EQ(std::string(log.fileName()), folder + "/" + name);
    const auto text = curalis::testing::readFile(log.fileName());
    ASSERT_TRUE(text.has_value());
    // The line starts with a 9-character time head whose third character is ':', then the level
    // name "FIVE ", then the formatted message.
    EXPECT_EQ(text->substr(9), "FIVE hello 7\n");
    EXPECT_EQ((*text)[2], ':');
}

// A level name of any length set through setLogType stays inside the
// buffers that AddStringHead and Log_ format it into.
TEST(Pd45Log, LongLevelNamesStayInsideTheirBuffers)
{
    // Overrides Write to keep the last line in memory, so the test sees what Log_ produces without
    // any file.
    struct Capture : IZKLog {
        std::string line;
        int Write(int, const char* text, bool) override
        {
            line = text;
            return 0;
        }
    } log;
    const std::string name(6000, 'N');
    ASSERT_EQ(log.setLogType(5, name.c_str()), 0);

    std::vector<char> head(8192, '#');
    const int written = log.AddStringHead(5, head.data());
    // AddStringHead stops at LineMax - 1 characters and puts its terminator right there; the '#'
    // at LineMax shows nothing was written beyond it.
    EXPECT_EQ(written, LOG::LineMax - 1);
    EXPECT_EQ(head[LOG::LineMax - 1], '\0');
    EXPECT_EQ(head[LOG::LineMax], '#');

    ASSERT_EQ(log.Log_(5, "after %s", "the name"), 0);
    // Time head, then the name cut to 512 characters, then the message.
    ASSERT_GT(log.line.size(), 9u);
    // In Log_, the 6000-character name is cut to 512 characters before the message.
    EXPECT_EQ(log.line.substr(9), std::string(512, 'N') + "after the name");
}

TEST(Pd45Log, DumpcodeAlignsThePartialLine)
{
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>('A' + i);
    // Room for two output lines of 77 characters each, plus the terminator, since 20 bytes make
    // one full row of 16 and one row of 4.
    char out[77 * 2 + 1];
    dumpcode(out, data, 20);
    const std::string text(out);
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string first = text.substr(0, newline), second = text.substr(newline + 1);
    // The character column of the partial row must start at the same position as the full row's
    // "ABCDEFGH IJKLMNOP", so the shorter hex part is padded.
    EXPECT_EQ(first.find("ABCDEFGH IJKLMNOP"), second.find("QRST"));
    EXPECT_EQ(first.substr(0, 7), "0x0000 ");
    EXPECT_EQ(second.substr(0, 7), "0x0010 ");
}

TEST(Pd45Log, Crc32)
{
    unsigned long crc = 0;
    CCrc32Static::MemCrc32Win32("123456789", 9, crc);
    // 0xCBF43926 is the standard CRC-32 check value for "123456789"; the result comes back through
    // the crc reference.
    EXPECT_EQ(crc, 0xCBF43926UL);
}

TEST(Pd45Errors, ComposedValues)
{
    struct Case {
        int commMode;
        bool proxy;
        int ipVersion;
        int base;
    };
    // From the table: IP version 4 adds 100 and 6 adds 200. With a proxy, mode 1 or 5 adds 3000
    // and mode 4 or 6 adds 5000. Without one, mode 1 or 5 adds 4000 and mode 4 adds 6000. Modes 0
    // and 2 add nothing.
    const Case cases[] = {
        {1, true, 4, 3100},  {1, false, 4, 4100}, {1, false, 6, 4200}, {4, true, 6, 5200},
        {4, false, 4, 6100}, {5, false, 4, 4100}, {5, true, 6, 3200},  {0, true, 4, 100},
        {2, false, 6, 200},  {6, true, 4, 5100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RErrorCode::CalcRErrorCode(c.commMode, c.proxy, c.ipVersion), c.base)
            << c.commMode << " " << c.proxy << " " << c.ipVersion;

    RErrorCode* store = RErrorCode::GetInstance();
    // GetInstance returns the same store every time, so its value persists across the calls below.
    EXPECT_EQ(store, RErrorCode::GetInstance());
    store->SetRErrorCode(4, true, 6, 23);
    // 30000 + 5200 (mode 4, proxy, IPv6) + 23 gives 35223.
    EXPECT_EQ(store->GetRErrorCode(), 35223);
    store->SetRErrorCode(-5);
    // A negative code is stored by its magnitude: 30000 + 5 = 30005.
    EXPECT_EQ(store->GetRErrorCode(), 30005);
    store->SetRErrorCode(4);
    store->AddRErrorCode(4000);
    store->AddRErrorCode(0, false, 4);
    // The trace is 30004 after the Set, 34004 after adding 4000, then 34104 after adding the base
    // 100 for mode 0, no proxy, IPv4.
    EXPECT_EQ(store->GetRErrorCode(), 34104);
}

TEST(Pd45Errors, TextsByFamily)
{
    TalmErrorNo* texts = TalmErrorNo::Getinstance();
    // DeleteInsance runs before the lookup, yet the texts pointer and the static getters must
    // still work.
    TalmErrorNo::DeleteInsance();
    // A pointer taken before the delete stays usable.
    EXPECT_STREQ(texts->GetReadError(-103), "DAZI Header Check Fail.");
    const std::string notFound = "Error Check Not Found.";
    using Getter = const char* (*)(int);
    const Getter getters[] = {TalmErrorNo::GetReadError,          TalmErrorNo::GetWriteError,
                              TalmErrorNo::GetServerConnectError, TalmErrorNo::GetP2PConnectError,
                              TalmErrorNo::GetListenError,        TalmErrorNo::GetDAZIAcceptError,
                              TalmErrorNo::GetDAZIHandShakeError, TalmErrorNo::GetMakeSessionError};
    for (Getter g : getters) {
        // Each family gives the same not-found text for an unknown code, whether it is 0 or 12345.
        EXPECT_EQ(g(0), notFound);
        EXPECT_EQ(g(12345), notFound);
    }
    EXPECT_STREQ(TalmErrorNo::GetWriteError(-10), "Send(socket) fail. Network Status Check.");
    EXPECT_STREQ(TalmErrorNo::GetServerConnectError(-7000), "Talmoro-SSL HandShake Fail.");
    EXPECT_STREQ(TalmErrorNo::GetP2PConnectError(-5), "Connect fail - socket error return");
    EXPECT_STREQ(TalmErrorNo::GetDAZIAcceptError(-63), "DAZI HandShake Data Length Fail.");
    EXPECT_STREQ(TalmErrorNo::GetDAZIHandShakeError(-52), "Not DAZI HandShake Data.");
    EXPECT_STREQ(TalmErrorNo::GetMakeSessionError(-6), "Server Login Fail.");
    // Every look-alike handshake code of the connecting side has a text.
    for (int record = 1; record <= 7; ++record)
        for (int step = 1; step <= 4; ++step)
            EXPECT_NE(TalmErrorNo::GetDAZIHandShakeError(-(10 * record + step)), notFound) << record << step;
}

} // namespace
