// libpd45's exported session functions called as a host calls them: every
// export at the edges of its arguments on a fresh, a stand-alone and a
// closed session; a log function that calls back into its own session;
// many threads calling at once.
#include "SessionTestSupport.h"

#include "EndsWithin.h"
#include "GatewayServer.h"
#include "PD45Exports.h"
#include "ProxyRelay.h"

#include <climits>
#include <functional>
#include <poll.h>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

// This process's threads before a test starts its own. A thread started
// and joined first: ThreadSanitizer starts a thread of its own with the
// first one a program makes.
int threadsBefore()
{
    std::thread([] {}).join();
    return taskCount();
}

// ------------------------------------------------------------ edges

// What a session is in when a case runs.
enum class State { Fresh, StandAlone, Closed };

const char* stateName(State s)
{
    switch (s) {
    case State::Fresh: return "fresh";
    case State::StandAlone: return "stand-alone viewer";
    default: return "closed";
    }
}

// A stand-alone viewer listening on a loopback port of this process.
_tagSERVERLOGININFO_IN viewerLogin()
{
    _tagSERVERLOGININFO_IN login{};
    login.product = 1001;
    put(login.GUID, "{edges-0123456789}");
    return login;
}

_tagNETWORKINFO_IN viewerNetwork(int port)
{
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, ownAddress("127.0.0.2"));
    network.viewerPort = port;
    return network;
}

void* sessionIn(State state)
{
    void* h = GetPD4Net();
    if (state == State::Fresh)
        return h;
    EXPECT_EQ(MakeSessionEx(h, viewerLogin(), viewerNetwork(freeTcpPortOn(ownAddress("127.0.0.2")))), 0);
    if (state == State::Closed)
        EXPECT_EQ(CloseSession(h), 0);
    return h;
}

struct EdgeCase {
    const char* name;
    std::function<int(void*)> call;
    // What each state answers (INT_MIN: any value, the call only has to
    // come back clean).
    int fresh;
    int standAlone;
    int closed;
};

constexpr int Any = INT_MIN;

// Null pointers, negative and huge lengths, times and values outside
// their range: each export answers its documented refusal (or its normal
// answer) without touching memory it was not given.
TEST(Pd45Interface, EveryExportAtTheEdgesOfItsArguments)
{
    char buf[64] = {};
    const EdgeCase cases[] = {
        {"Write, null data", [&](void* h) { return Write(h, nullptr, 5); }, -10, -10, -10},
        {"Write, negative length", [&](void* h) { return Write(h, buf, -1); }, -10, -10, -10},
        {"Write, INT_MIN length", [&](void* h) { return Write(h, buf, INT_MIN); }, -10, -10, -10},
        {"WriteExact, null data", [&](void* h) { return WriteExact(h, nullptr, 5); }, -10, -10, -10},
        {"Read, null buffer", [&](void* h) { return Read(h, nullptr, 5); }, 0, 0, 0},
        {"Read, negative length", [&](void* h) { return Read(h, buf, -1); }, 0, 0, 0},
        {"ReadExact, null buffer", [&](void* h) { return ReadExact(h, nullptr, 5, 0, 0); }, -3, -3, -3},
        {"ReadExact, negative length", [&](void* h) { return ReadExact(h, buf, -1, 0, 0); }, 0, 0, 0},
        {"IsReadable, negative time", [&](void* h) { return IsReadable(h, -1, -1); }, -999, -1, -1},
        {"IsReadable, largest time parts", [&](void* h) { return IsReadable(h, 0, INT_MAX); }, -999, -1, -1},
        {"IsReadable, largest seconds", [&](void* h) { return IsReadable(h, INT_MAX, 999999); }, -999, -1, -1},
        {"GetListenIP, null buffer", [&](void* h) { return GetListenIP(h, nullptr, 64); }, -1, -1, -1},
        {"GetListenIP, negative size", [&](void* h) { return GetListenIP(h, buf, -1); }, -1, -1, -1},
        {"GetListenIP, size 0", [&](void* h) { return GetListenIP(h, buf, 0); }, -1, -1, -1},
        {"SetEncKey, null key", [&](void* h) { SetEncKey(h, nullptr, 16); return 0; }, 0, 0, 0},
        {"SetEncKey, negative length", [&](void* h) { SetEncKey(h, buf, -5); return 0; }, 0, 0, 0},
        {"SetOpt, null integer", [&](void* h) { return SetOpt(h, 1000, 1001, nullptr, 4); }, 3, 3, 3},
        {"SetOpt, null text", [&](void* h) { return SetOpt(h, 1000, 1002, nullptr, 8); }, 3, 3, 3},
        {"SetOpt, text with negative length", [&](void* h) { return SetOpt(h, 2000, 2003, buf, -1); }, 0, 0, 0},
        {"SetOpt, text with huge length", [&](void* h) { return SetOpt(h, 8000, 8001, const_cast<char*>("ca.pem"), INT_MAX); }, 0, 0, 0},
        {"SetOpt, null time", [&](void* h) { return SetOpt(h, 9000, 9001, nullptr, 8); }, 3, 3, 3},
        {"SetOpt, unknown level", [&](void* h) { return SetOpt(h, -1000, 1, buf, 4); }, 1, 1, 1},
        {"GetOpt, null buffer", [&](void* h) { return GetOpt(h, 6000, 6001, nullptr, 4); }, 3, 3, 3},
        {"GetOpt, negative length", [&](void* h) { return GetOpt(h, 7000, 7002, buf, -8); }, 3, 3, 3},
        {"GetOpt, null certificate text", [&](void* h) { return GetOpt(h, 12000, 12006, nullptr, 64); }, 3, 3, 3},
        {"GetOpt, certificate value past the last", [&](void* h) { return GetOpt(h, 12000, 12020, buf, 4); }, 1, 1, 1},
        {"GetOpt 1001, null buffer", [&](void* h) { return GetOpt(h, 1001, 0, nullptr, 4); }, -12, -12, -12},
        {"SetLogBlankType, out of range", [&](void* h) { SetLogBlankType(h, 99); SetLogBlankType(h, 0); return 0; }, 0, 0, 0},
        {"SetLogFunction, nulls", [&](void* h) { SetLogFunction(h, nullptr, nullptr); return 0; }, 0, 0, 0},
        {"SetDelegate, null", [&](void* h) { SetDelegate(h, nullptr); return 0; }, 0, 0, 0},
        {"GetPeerName", [&](void* h) { return GetPeerName(h) ? 0 : -1; }, 0, 0, 0},
        {"CloseSession", [&](void* h) { return CloseSession(h); }, -1, 0, 0},
    };
    // One session per state takes the cases in order (the key comes after
    // the reads and writes, the close last).
    for (State state : {State::Fresh, State::StandAlone, State::Closed}) {
        void* h = sessionIn(state);
        ASSERT_NE(h, nullptr);
        for (const EdgeCase& c : cases) {
            SCOPED_TRACE(std::string(stateName(state)) + ": " + c.name);
            const int want = state == State::Fresh ? c.fresh : state == State::StandAlone ? c.standAlone : c.closed;
            const int got = c.call(h);
            if (want != Any)
                EXPECT_EQ(got, want);
        }
        DeletePD4Net(h);
    }
}

// A close that comes while MakeSessionEx is setting the viewer up (here
// from the log function, at the line just before the listener opens)
// leaves the session closed: the make fails, nothing listens, the status
// reads 40403.
struct ClosingHost {
    void* handle = nullptr;
    std::atomic<int> closes{0};
    static bool closeAtListen(void* user, int, const char* format, ...)
    {
        auto* host = static_cast<ClosingHost*>(user);
        va_list args;
        va_start(args, format);
        char line[2048];
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (std::strstr(line, "Listen Info") && host->closes.fetch_add(1) == 0)
            CloseSession(host->handle);
        return true;
    }
};

TEST(Pd45Interface, CloseWhileTheViewerIsBeingMade)
{
    const int before = threadsBefore();
    ClosingHost host;
    const int port = freeTcpPortOn(ownAddress("127.0.0.2"));
    endsWithin(30s, [&] {
        host.handle = GetPD4Net();
        SetLogFunction(host.handle, ClosingHost::closeAtListen, &host);
        EXPECT_EQ(MakeSessionEx(host.handle, viewerLogin(), viewerNetwork(port)), -2);
        EXPECT_EQ(host.closes.load(), 1);
        EXPECT_EQ(GetTunnelStatus(host.handle), 40403);
        const int fd = connectTo(ownAddress("127.0.0.2").c_str(), port);
        EXPECT_EQ(fd, -1) << "the closed viewer listens";
        if (fd >= 0)
            ::close(fd);
        DeletePD4Net(host.handle);
    });
    EXPECT_EQ(settle(taskCount, before), before);
}

// The proxy tunnel takes the proxy's port as it is given: one past 65535
// (or 0) is refused before any connection, where it used to wrap to another
// port (65536 + p reached p). The port itself is dialled.
TEST(Pd45Interface, ProxyTunnelRefusesAPortOutsideTheRange)
{
    int port = 0;
    const int listener = listenOnLoopback(0, 16, &port);
    ASSERT_GE(listener, 0);
    struct Case {
        unsigned dialled;
        bool reaches;
    };
    for (const Case& c : {Case{static_cast<unsigned>(port), true}, Case{65536u + static_cast<unsigned>(port), false},
                          Case{0, false}}) {
        SCOPED_TRACE(c.dialled);
        // Every connection that arrives is counted and closed at once (the
        // tunnel then gives up after its requests).
        std::atomic<bool> done{false};
        std::atomic<int> arrived{0};
        std::thread acceptor([&] {
            while (!done.load()) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) {
                    const int fd = accept(listener, nullptr, nullptr);
                    if (fd >= 0) {
                        arrived.fetch_add(1);
                        ::close(fd);
                    }
                }
            }
        });
        unsigned status = 0;
        char host[] = "127.0.0.1", empty[] = "", destination[] = "destination.example";
        EXPECT_EQ(ConnectProxyForRelayEx(host, c.dialled, empty, empty, empty, empty, destination, 443, &status, -1), 0);
        done.store(true);
        acceptor.join();
        EXPECT_EQ(arrived.load() > 0, c.reaches) << arrived.load();
        EXPECT_EQ(status, 0u);
    }
    ::close(listener);
}

// ------------------------------------------------------------ many threads

#ifndef PD45_INTERFACE_ROUNDS
#define PD45_INTERFACE_ROUNDS 200
#endif

// Worker threads kept over all rounds (a thread made per call and round
// costs more than the round under ThreadSanitizer): each phase hands every
// worker one task at once and waits until all have run.
class Crowd {
public:
    explicit Crowd(size_t workers)
    {
        for (size_t i = 0; i < workers; ++i)
            threads_.emplace_back([this, i] { work(i); });
    }
    ~Crowd()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    void start(std::vector<std::function<void()>> tasks)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            tasks_ = std::move(tasks);
            done_ = 0;
            ++phase_;
        }
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return done_ == threads_.size(); });
    }

private:
    void work(size_t index)
    {
        uint64_t seen = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return ending_ || phase_ != seen; });
                if (ending_)
                    return;
                seen = phase_;
                if (index < tasks_.size())
                    task = tasks_[index];
            }
            if (task)
                task();
            {
                std::lock_guard<std::mutex> hold(lock_);
                ++done_;
            }
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> tasks_;
    uint64_t phase_ = 0;
    size_t done_ = 0;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// Rounds of one session called from several threads at once, as the
// documented interface lets a host. While MakeSessionEx runs: the status
// getters, the options, a replaced log function and two closes. Once it
// has returned: a reader, a writer, every getter, the options, the log
// function and two closes. The session is a stand-alone viewer, every
// other round a remote-desktop session (which builds nothing). Each round
// ends clean (the sanitizer builds look for races and memory faults), every
// close answers, and a replaced log function is never called again.
TEST(Pd45Interface, ManyThreadsAtOnce)
{
    const int before = threadsBefore();
    auto crowd = std::make_unique<Crowd>(7);
    for (int round = 0; round < PD45_INTERFACE_ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LineCounter first, second;
        void* h = GetPD4Net();
        ASSERT_NE(h, nullptr);
        SetLogFunction(h, LineCounter::count, &first);
        auto status = [&] {
            for (int i = 0; i < 5; ++i) {
                GetTunnelStatus(h);
                GetConnectPath(h);
                GetConnectType(h);
                GetThreadNumber(h);
                GetRErrorCode(h);
            }
        };
        auto options = [&] {
            for (int i = 0; i < 5; ++i) {
                int32_t number = 0;
                int64_t bytes = 0;
                GetOpt(h, 6000, 6001, &number, 4);
                GetOpt(h, 11000, 11002, &number, 4);
                GetOpt(h, 7000, 7002, &bytes, 8);
                SetLogFunction(h, LineCounter::count, i % 2 ? &first : &second);
            }
            SetLogFunction(h, LineCounter::count, &second);
        };
        std::atomic<bool> closedSomething{false};
        std::atomic<bool> madeReturned{false};
        auto close = [&] {
            const int rc = CloseSession(h);
            // -1 before a mode was chosen, else the threads still running.
            EXPECT_GE(rc, -1);
            if (rc >= 0)
                closedSomething.store(true);
        };
        // The closes of the first phase come once the session has chosen
        // its mode (its status reads), while the make may still run.
        auto closeOnceChosen = [&] {
            while (GetTunnelStatus(h) == -1 && !madeReturned.load())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            close();
        };
        crowd->start({status, options, closeOnceChosen, closeOnceChosen});
        _tagSERVERLOGININFO_IN login = viewerLogin();
        if (round % 2)
            login.product = 1005;
        const int port = freeTcpPortOn(ownAddress("127.0.0.2"));
        const int made = MakeSessionEx(h, login, viewerNetwork(port));
        madeReturned.store(true);
        EXPECT_TRUE(made == 0 || made == -2) << made;
        crowd->wait();
        // A close that found the session while it was being made leaves it
        // closed: nothing listens, whatever the make did after the close.
        if (closedSomething.load() && login.product == 1001) {
            EXPECT_EQ(GetTunnelStatus(h), 40403);
            const int fd = connectTo(ownAddress("127.0.0.2").c_str(), port);
            EXPECT_EQ(fd, -1) << "the closed viewer still listens";
            if (fd >= 0)
                ::close(fd);
        }

        auto addresses = [&] {
            char ip[64];
            for (int i = 0; i < 5; ++i) {
                GetListenIP(h, ip, sizeof ip);
                GetListenPort(h);
                GetSocketFD(h);
                GetPeerName(h);
            }
        };
        auto reader = [&] {
            char buf[256];
            for (int i = 0; i < 5; ++i) {
                IsReadable(h, 0, 0);
                Read(h, buf, sizeof buf);
                ReadExact(h, buf, 16, 0, 0);
            }
        };
        auto writer = [&] {
            char data[100] = {};
            for (int i = 0; i < 5; ++i)
                Write(h, data, sizeof data);
        };
        crowd->start({status, options, addresses, reader, writer, close, close});
        crowd->wait();
        const int firstLines = first.lines.load();
        CloseSession(h);
        EXPECT_EQ(first.lines.load(), firstLines);
        EXPECT_GT(second.lines.load(), 0);
        // Closed, whoever came first.
        if (round % 2 == 0)
            EXPECT_EQ(GetTunnelStatus(h), 40403);
        DeletePD4Net(h);
    }
    crowd.reset();
    EXPECT_EQ(settle(taskCount, before), before);
}

// ------------------------------------------------------------ log function calling back

// A host whose log function asks its own session for its state at every
// line it gets.
struct CallingHost {
    void* handle = nullptr;
    std::atomic<int> lines{0};
    std::atomic<int> sawNet{0};
};

bool callsItsSession(void* user, int, const char*, ...)
{
    auto* host = static_cast<CallingHost*>(user);
    host->lines.fetch_add(1);
    if (GetConnectPath(host->handle) >= 0)
        host->sawNet.fetch_add(1);
    GetTunnelStatus(host->handle);
    GetThreadNumber(host->handle);
    int32_t number = 0;
    GetOpt(host->handle, 6000, 6001, &number, 4);
    char address[64];
    GetListenIP(host->handle, address, sizeof address);
    GetListenPort(host->handle);
    return true;
}

class Pd45InterfaceCallsBack : public SessionFixture, public ::testing::WithParamInterface<int> {};

// A log function that calls its session's getters (which log themselves)
// while the session logs from the host's thread and its own threads: every
// call returns, through the login (whose records the listen getters read),
// a second make that is refused, the echoes, the close and the delete.
TEST_P(Pd45InterfaceCallsBack, LogFunctionCallsItsOwnSessionsGetters)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    CallingHost host;
    endsWithin(60s, [&] {
        host.handle = GetPD4Net();
        SetLogFunction(host.handle, callsItsSession, &host);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        EXPECT_EQ(MakeSessionEx(host.handle, loginFor(1001, "{calls-back}", port, GetParam()), network), 0);
        EXPECT_EQ(MakeSessionEx(host.handle, loginFor(1001, "{calls-back}", port, GetParam()), network), -3);
        // The net's own threads log the echoes.
        EXPECT_TRUE(gateway.WaitForEvents(Event::Kind::Echo, 2, 10s));
        EXPECT_EQ(CloseSession(host.handle), 0);
        DeletePD4Net(host.handle);
    });
    EXPECT_GT(host.lines.load(), 5);
    EXPECT_GT(host.sawNet.load(), 0);
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45InterfaceCallsBack, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? std::string("Plain") : std::string("Tunnel"); });

} // namespace
