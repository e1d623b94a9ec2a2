// What a host may call from inside libpd45's callbacks (its log function,
// the process-wide delegate, both reconnect-state callbacks), made from each
// on the kinds of thread that run them, against the gateway double. Every
// call comes back; the getters answer; reads and writes are refused (-20);
// a close returns at once and the session reads 40403 from then on; a log
// function replaced from the delegate or a reconnect-state callback is never
// called again once the replacement has returned. Then the faults such
// calls met, each with its window held open: a replacement lost while the
// net is made, a close and a replacement waiting for each other, a
// replacement at an accept thread's last line, a close from an accept
// thread, a close from a tunnel reader that holds the path lock, and a
// second close from another session's delegate.
#include "SessionTestSupport.h"

#include "EndsWithin.h"
#include "GatewayServer.h"
#include "PD45Exports.h"
#include "ReconnectNet.h"
#include "ZKDelegate.h"

#include <future>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

std::string formatted(const char* format, va_list args)
{
    char line[2048];
    std::vsnprintf(line, sizeof line, format ? format : "", args);
    return line;
}

// A host log function that hands each line, formatted, to Host::take.
template <typename Host>
bool lineTo(void* user, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = formatted(format, args);
    va_end(args);
    static_cast<Host*>(user)->take(line);
    return true;
}

// What a call made from a log function answered (-100 until it has): the
// line may reach the function on a thread that was handing lines over
// already, after the call that logged it returned.
int answerOf(const std::atomic<int>& answer)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (answer.load() == -100 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    return answer.load();
}

// Waits (bounded) for a flag; its value at the end.
bool waitFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    return flag.load();
}

class Pd45Callbacks : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        ReconnectNet::SetPausePercent(20);
    }
    void TearDown() override
    {
        ZKDelegate_c::GetInstance()->Regist(nullptr);
        ReconnectNet::SetPausePercent(100);
    }
    // The gateway double's port (0 when it did not start); the thread count
    // is taken after it.
    int startGateway(const Options& knobs = {})
    {
        gateway_ = std::make_unique<GatewayServer>(knobs);
        const int port = gateway_->Start();
        baseline();
        return port > 0 ? port : 0;
    }
    GatewayServer& gateway() { return *gateway_; }

private:
    std::unique_ptr<GatewayServer> gateway_;
};

// A lone viewer of the gateway that listens for its host at an address of
// this process's own.
struct LoneViewer {
    std::string address = ownAddress("127.0.0.2");
    int port = freeTcpPortOn(address);
    _tagNETWORKINFO_IN network() const
    {
        _tagNETWORKINFO_IN n{};
        put(n.viewerAddr, address);
        n.viewerPort = port;
        return n;
    }
    // Makes a session object as this viewer (the tunnel on comm bit 2) with
    // its log function registered first; the make's result.
    int make(void*& handle, int gatewayPort, const char* guid, int comm, PD_LOG_FUNCTION fn, void* user) const
    {
        handle = GetPD4Net();
        SetLogFunction(handle, fn, user);
        return MakeSessionEx(handle, loginFor(1001, guid, gatewayPort, comm), network());
    }
    bool listening() const { return waitForTcpPort(port, std::chrono::seconds(10), address.c_str()); }
    // A connector that fails the direct-peer handshake: the accept thread
    // logs its refusal.
    bool sendBadHead() const
    {
        const int fd = connectTo(address.c_str(), port);
        if (fd < 0)
            return false;
        const char head[16] = {1, 2, 3, 4};
        const bool sent = ::write(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
        std::this_thread::sleep_for(50ms);
        ::close(fd);
        return sent;
    }
};

// ------------------------------------------------------------ the table

enum class Via { LogFunction, Delegate, ReconnectState, ReconnectStateEx };
enum class Scene {
    LoneLogin,      // a lone viewer logging in (the host's thread in MakeSessionEx)
    LoneConnector,  // a lone viewer whose accept thread refuses a connector
    Settle,         // a pair settling its path
    Cut,            // a settled pair, its line cut
    CutRefused,     // the same, every re-login refused: the reconnection fails
    Reader,         // the same with the viewer's program reading when the cut comes
};

struct CallbackCase {
    const char* name;
    Via via;
    Scene scene;
    int event;          // delegate event, reconnect state
    const char* line;   // log function: the line it acts at
};

void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }

// What the calls the docs allow answered, made on one session.
struct Answers {
    int statusAfter = 0;
    int close = -100;
    int option = -100;
    int read = 0, readExact = 0, readable = 0, write = 0, writeExact = 0;
    bool peerName = false;
    void* made = nullptr;
};

struct Row;

// One session of a row: its log function's user, what the calls answered.
struct Side {
    Row* row = nullptr;
    CZKNet4* session = nullptr;
    LogSink log;
    LogSink replacement;
    // Set once a replacement made from the delegate or a reconnect-state
    // callback has returned: the function must not be called again.
    std::atomic<bool> retired{false};
    std::atomic<int> late{0};
    std::atomic<bool> called{false};
    Answers answers;

    void take(const std::string& line);
};

std::atomic<Row*> activeRow{nullptr};
void rowDelegate(int event, char*);

struct Row {
    CallbackCase c;
    Side viewer;
    Side host;
    std::atomic<bool> fired{false};

    explicit Row(const CallbackCase& kase) : c(kase)
    {
        viewer.row = this;
        host.row = this;
    }

    // The calls in the order a host may make them, the close last.
    void callOn(Side& side)
    {
        void* h = side.session;
        Answers& a = side.answers;
        GetConnectPath(h);
        GetConnectType(h);
        GetTunnelStatus(h);
        GetThreadNumber(h);
        char text[64];
        GetListenIP(h, text, sizeof text);
        GetListenPort(h);
        GetSocketFD(h);
        int32_t number = 0;
        a.option = GetOpt(h, 6000, 6001, &number, 4);
        GetOpt(h, 11000, 11002, &number, 4);
        a.peerName = GetPeerName(h) != nullptr;
        GetRErrorCode(h);
        SetLogBlankType(h, 0);
        SetDelegate(h, rowDelegate);
        EnforceGateway(h);
        StartWait(h, 0);
        StopWait(h);
        TSS(h, 0);
        a.made = GetPD4Net();
        char buffer[16] = {};
        a.read = Read(h, buffer, sizeof buffer);
        a.readExact = ReadExact(h, buffer, sizeof buffer, 1, 0);
        a.readable = IsReadable(h, 0, 0);
        a.write = Write(h, buffer, sizeof buffer);
        a.writeExact = WriteExact(h, buffer, sizeof buffer);
        SetLogFunction(h, LogSink::capture, &side.replacement);
        // From a log function the replacement does not wait for calls on
        // other threads: the earlier function's user data stays.
        if (c.via != Via::LogFunction)
            side.retired.store(true);
        char key[] = "a key set from a callback";
        SetEncKey(h, key, sizeof key - 1);
        a.close = CloseSession(h);
        a.statusAfter = GetTunnelStatus(h);
        side.called.store(true);
    }
    // The delegate calls on the host too once both are made.
    bool onBoth() const { return c.via == Via::Delegate && c.scene != Scene::Settle; }
    bool done() const { return viewer.called.load() && (!onBoth() || host.called.load()); }
};

void Side::take(const std::string& line)
{
    if (retired.load())
        late.fetch_add(1);
    LogSink::capture(&log, 0, "%s", line.c_str());
    if (row->c.via == Via::LogFunction && this == &row->viewer && line.find(row->c.line) != std::string::npos &&
        !row->fired.exchange(true))
        row->callOn(*this);
}

// The delegate is the process's: it calls on both sessions of the row,
// whichever raised the event (on the viewer alone while the host may still
// be being made).
void rowDelegate(int event, char*)
{
    Row* row = activeRow.load();
    if (!row || row->c.via != Via::Delegate || event != row->c.event || row->fired.exchange(true))
        return;
    row->callOn(row->viewer);
    if (row->onBoth())
        row->callOn(row->host);
}

void rowState(int, int state)
{
    Row* row = activeRow.load();
    if (row && row->c.via == Via::ReconnectState && state == row->c.event && !row->fired.exchange(true))
        row->callOn(row->viewer);
}

void rowStateEx(int, int state, void* user)
{
    auto* row = static_cast<Row*>(user);
    if (row->c.via == Via::ReconnectStateEx && state == row->c.event && !row->fired.exchange(true))
        row->callOn(row->viewer);
}

class Pd45CallbackCalls : public Pd45Callbacks, public ::testing::WithParamInterface<CallbackCase> {};

void expectAnswers(const Side& side)
{
    const Answers& a = side.answers;
    EXPECT_EQ(a.option, 0);
    EXPECT_TRUE(a.peerName);
    EXPECT_NE(a.made, nullptr);
    for (int refused : {a.read, a.readExact, a.readable, a.write, a.writeExact})
        EXPECT_EQ(refused, CZKNet4::RefusedInCallback);
    EXPECT_EQ(a.close, 0);
    EXPECT_EQ(a.statusAfter, 40403);
    EXPECT_EQ(side.late.load(), 0) << "a replaced log function was called again";
    DeletePD4Net(a.made);
}

// Each documented call from one callback on one kind of thread: they all
// come back with their answers, the session closes and goes with every
// thread it started.
TEST_P(Pd45CallbackCalls, EveryAllowedCallComesBack)
{
    const CallbackCase& c = GetParam();
    Options knobs;
    if (c.scene == Scene::CutRefused)
        knobs.refuse_relogins = -1;
    const int port = startGateway(knobs);
    ASSERT_GT(port, 0);
    Row row(c);
    activeRow.store(&row);
    ZKDelegate_c::GetInstance()->Regist(rowDelegate);
    endsWithin(90s, [&] {
        auto pair = std::make_unique<TunnelPair>();
        row.viewer.session = &pair->viewer;
        row.host.session = &pair->host;
        auto registerRow = [&](CZKNet4& viewer, CZKNet4& host) {
            viewer.SetLogFunction(lineTo<Side>, &row.viewer);
            host.SetLogFunction(lineTo<Side>, &row.host);
            viewer.SetReConnectStateCallbackFunc(rowState);
            viewer.SetReConnectStateCallbackFuncEx(rowStateEx, &row);
        };
        std::thread reader;
        switch (c.scene) {
        case Scene::LoneLogin:
        case Scene::LoneConnector: {
            registerRow(pair->viewer, pair->host);
            LoneViewer lone;
            const int made = pair->viewer.MakeSessionEx(loginFor(1001, std::string("{") + c.name + "}", port, 2),
                                                        lone.network());
            if (c.scene == Scene::LoneConnector) {
                ASSERT_EQ(made, 0) << row.viewer.log.all();
                ASSERT_TRUE(lone.listening());
                EXPECT_TRUE(lone.sendBadHead());
            }
            break;
        }
        case Scene::Settle:
            pair->beforeMake = registerRow;
            ASSERT_NO_FATAL_FAILURE(pair->make(port, std::string("{") + c.name + "}", 2));
            break;
        case Scene::Cut:
        case Scene::CutRefused:
        case Scene::Reader:
            pair->beforeMake = registerRow;
            ASSERT_NO_FATAL_FAILURE(pair->open(port, std::string("{") + c.name + "}", 2, 0,
                                               c.scene == Scene::CutRefused ? 4 : 30));
            if (c.scene == Scene::Reader) {
                reader = std::thread([&] {
                    char byte;
                    pair->viewer.Read(&byte, 1);
                });
                // The read waits on the line when the cut comes.
                std::this_thread::sleep_for(200ms);
            }
            ASSERT_EQ(gateway().CutAll(), 1);
            break;
        }
        EXPECT_TRUE(waitFlag(row.fired, 30s)) << row.viewer.log.all();
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!row.done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        if (reader.joinable())
            reader.join();
        ASSERT_TRUE(row.done());
        expectAnswers(row.viewer);
        if (row.onBoth())
            expectAnswers(row.host);
        pair.reset();
    });
    activeRow.store(nullptr);
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pd45CallbackCalls,
    ::testing::Values(
        CallbackCase{"LogFunctionOnTheHostsThreadLoggingIn", Via::LogFunction, Scene::LoneLogin, 0,
                     "Step : Make Server Session"},
        CallbackCase{"LogFunctionOnThePathThread", Via::LogFunction, Scene::Settle, 0, "Step: send comm path"},
        CallbackCase{"LogFunctionOnAnAcceptThread", Via::LogFunction, Scene::LoneConnector, 0, "handshake type err"},
        CallbackCase{"LogFunctionOnAReaderHoldingThePath", Via::LogFunction, Scene::Reader, 0, "] - Read "},
        CallbackCase{"LogFunctionOnTheReconnectWorker", Via::LogFunction, Scene::Cut, 0, "Reconnect Start"},
        CallbackCase{"DelegateAtTheTunnelOnThePathThread", Via::Delegate, Scene::Settle, 40404, nullptr},
        CallbackCase{"DelegateAtReconnectingOnTheWorker", Via::Delegate, Scene::Cut, 41, nullptr},
        CallbackCase{"DelegateAtStillReconnectingOnTheLineCheck", Via::Delegate, Scene::CutRefused, 1000, nullptr},
        CallbackCase{"DelegateAtReconnectionFailedOnTheWorker", Via::Delegate, Scene::CutRefused, 43, nullptr},
        CallbackCase{"ReconnectStateAtStartOnTheWorker", Via::ReconnectState, Scene::Cut, 1, nullptr},
        CallbackCase{"ReconnectStateExAtReconnectedOnTheWorker", Via::ReconnectStateEx, Scene::Cut, 2, nullptr},
        CallbackCase{"ReconnectStateExAtFailedOnTheWorker", Via::ReconnectStateEx, Scene::CutRefused, 3, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ faults

// A log function that, at the net's first line, has another thread replace
// it and waits a while for that replacement to return: the net's later
// lines go to the replacement alone, and once the replacement has returned
// the function is never called again.
struct HandOver {
    void* handle = nullptr;
    LogSink replacement;
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    std::thread replacer;

    void take(const std::string& line)
    {
        if (returned.load())
            late.fetch_add(1);
        if (line.find("SetReConnectStateCallbackFunc=") != std::string::npos && !started.exchange(true)) {
            replacer = std::thread([this] {
                SetLogFunction(handle, LogSink::capture, &replacement);
                returned.store(true);
            });
            // Time for the replacement to return, were it not to wait for
            // this call.
            waitFlag(returned, 300ms);
        }
    }
};

// The registrations are handed to the new net while MakeSessionEx makes it,
// before it is reachable: a SetLogFunction from another thread in that
// window used to update the session's own log only and return, and the
// making thread then gave the net the earlier function and user pointer.
TEST_F(Pd45Callbacks, LogFunctionReplacedWhileTheNetIsMade)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    HandOver host;
    endsWithin(60s, [&] {
        EXPECT_EQ(LoneViewer().make(host.handle, port, "{hand-over}", 2, lineTo<HandOver>, &host), 0);
        ASSERT_TRUE(waitFlag(host.started, 10s));
        host.replacer.join();
        EXPECT_EQ(CloseSession(host.handle), 0);
        DeletePD4Net(host.handle);
    });
    EXPECT_EQ(host.late.load(), 0) << "the replaced function was called after the replacement returned";
    EXPECT_GT(host.replacement.count("SetReConnectStateCallbackFuncEx="), 0u) << host.replacement.all();
    expectNoThreadLeft();
}

// A log function that closes its session at a line it gets, once it is told
// to, after another callback has begun to wait for it.
struct Closing {
    void* handle = nullptr;
    const char* at = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<bool> inside{false};
    std::atomic<int> closed{-100};
    LogSink replacement;

    void take(const std::string& line)
    {
        if (armed.load() && line.find(at) != std::string::npos && !inside.exchange(true)) {
            // The other callback replaces this function meanwhile and waits
            // for this call to end.
            std::this_thread::sleep_for(300ms);
            closed.store(CloseSession(handle));
        }
    }

};

std::atomic<Closing*> replaceAt40403{nullptr};

void replacingDelegate(int event, char*)
{
    if (event != 40403)
        return;
    if (Closing* host = replaceAt40403.exchange(nullptr))
        SetLogFunction(host->handle, LogSink::capture, &host->replacement);
}

class Pd45CallbacksComm : public Pd45Callbacks, public ::testing::WithParamInterface<int> {};

// The log function closes the session from the host's thread; the path
// thread's delegate, at 40403, replaces that function. The close used to
// join the path thread while the replacement there waited for the log
// call: neither returned.
TEST_P(Pd45CallbacksComm, CloseFromTheLogFunctionWhileTheDelegateReplacesIt)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    Closing host;
    host.at = "Connect Path Value";
    endsWithin(60s, [&] {
        LoneViewer lone;
        ASSERT_EQ(lone.make(host.handle, port, "{close-replace}", GetParam(), lineTo<Closing>, &host), 0);
        // The path thread has logged its first lines once it listens.
        ASSERT_TRUE(lone.listening());
        replaceAt40403.store(&host);
        ZKDelegate_c::GetInstance()->Regist(replacingDelegate);
        host.armed.store(true);
        // Logs a line on this thread, which reaches the log function.
        GetConnectPath(host.handle);
        EXPECT_EQ(answerOf(host.closed), 0);
        EXPECT_EQ(GetTunnelStatus(host.handle), 40403);
        EXPECT_TRUE(host.replacement.waitFor("Thread", 10s)) << "the replacement got no line";
        DeletePD4Net(host.handle);
    });
    expectNoThreadLeft();
}

std::atomic<Closing*> replaceAtReconnecting{nullptr};

// At the start of the reconnection (on the worker), once the log function
// has been entered, it replaces that function.
void replacingStateCallback(int, int state)
{
    Closing* host = replaceAtReconnecting.load();
    if (state != 1 || !host || !replaceAtReconnecting.compare_exchange_strong(host, nullptr))
        return;
    host->armed.store(true);
    waitFlag(host->inside, 10s);
    SetLogFunction(host->handle, LogSink::capture, &host->replacement);
}

// The same with the reconnect-state callback on the reconnect worker: the
// close joined the worker, whose callback waited for the log call.
TEST_F(Pd45Callbacks, CloseFromTheLogFunctionWhileAReconnectStateCallbackReplacesIt)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    Closing viewer;
    viewer.at = "Connect Path Value";
    endsWithin(60s, [&] {
        TunnelPair pair;
        viewer.handle = &pair.viewer;
        pair.beforeMake = [&](CZKNet4& v, CZKNet4&) {
            v.SetLogFunction(lineTo<Closing>, &viewer);
            v.SetReConnectStateCallbackFunc(replacingStateCallback);
        };
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{close-replace-worker}", 2));
        replaceAtReconnecting.store(&viewer);
        ASSERT_EQ(gateway().CutAll(), 1);
        ASSERT_TRUE(waitFlag(viewer.armed, 20s));
        GetConnectPath(&pair.viewer);
        EXPECT_EQ(answerOf(viewer.closed), 0);
        EXPECT_EQ(GetTunnelStatus(&pair.viewer), 40403);
    });
    expectNoThreadLeft();
}

// A log function that replaces itself at the accept thread's last line,
// which the thread logs while the close joins it.
struct ReplacedAtTheLastLine {
    void* handle = nullptr;
    std::atomic<int> replaced{0};
    void take(const std::string& line)
    {
        if (line.find("thread close - accept closed") != std::string::npos) {
            replaced.fetch_add(1);
            SetLogFunction(handle, lineTo<ReplacedAtTheLastLine>, this);
        }
    }
};

// The direct session was closed under the lock the replacement takes, and
// its close joined the accept thread: a hang.
TEST_F(Pd45Callbacks, LogFunctionReplacedAtTheAcceptThreadsLastLine)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    ReplacedAtTheLastLine host;
    endsWithin(60s, [&] {
        LoneViewer lone;
        ASSERT_EQ(lone.make(host.handle, port, "{last-line}", 0, lineTo<ReplacedAtTheLastLine>, &host), 0);
        ASSERT_TRUE(lone.listening());
        EXPECT_EQ(CloseSession(host.handle), 0);
        DeletePD4Net(host.handle);
    });
    EXPECT_EQ(host.replaced.load(), 1);
    expectNoThreadLeft();
}

// A log function that closes the session on the accept thread that refuses
// a connector, and then stays a while in the call.
struct ClosingOnTheAcceptThread {
    void* handle = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<bool> deleted{false};
    std::atomic<bool> left{false};
    void take(const std::string& line)
    {
        if (line.find("handshake type err") != std::string::npos && !closed.load()) {
            CloseSession(handle);
            closed.store(true);
            waitFlag(deleted, 1s);
            left.store(true);
        }
    }
};

// The accept thread's close waited for its own thread: the failed join was
// taken for done, the close freed the handle, and DeletePD4Net freed the
// direct session under the still running thread. Now the session's
// destruction waits for that thread.
TEST_F(Pd45Callbacks, CloseFromAnAcceptThreadThenDelete)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    ClosingOnTheAcceptThread host;
    endsWithin(60s, [&] {
        LoneViewer lone;
        ASSERT_EQ(lone.make(host.handle, port, "{accept-close}", 0, lineTo<ClosingOnTheAcceptThread>, &host), 0);
        ASSERT_TRUE(lone.listening());
        ASSERT_TRUE(lone.sendBadHead());
        ASSERT_TRUE(waitFlag(host.closed, 10s));
        DeletePD4Net(host.handle);
        EXPECT_TRUE(host.left.load()) << "DeletePD4Net returned while the accept thread still ran";
        host.deleted.store(true);
    });
    expectNoThreadLeft();
}

// A log function on the program's reader, which holds the path lock, that
// closes the session once the reconnect worker has begun to renew the path
// (and waits for that lock).
struct ClosingOnTheReader {
    void* handle = nullptr;
    std::atomic<bool> reconnecting{false};
    std::atomic<bool> done{false};
    std::atomic<int> closed{-100};
    void take(const std::string& line)
    {
        if (line.find("] - Read ") != std::string::npos && !done.exchange(true)) {
            waitFlag(reconnecting, 20s);
            // The worker closes the old path and goes for the path lock.
            std::this_thread::sleep_for(1s);
            closed.store(CloseSession(handle));
        }
    }
    static void state(int, int state, void* user)
    {
        if (state == 1)
            static_cast<ClosingOnTheReader*>(user)->reconnecting.store(true);
    }
};

// The reader's failed read logs while it holds the path lock; the line
// check asks for a reconnection, whose worker holds the renewal lock and
// waits for the path lock. A close there waited for the renewal lock.
TEST_F(Pd45Callbacks, CloseFromTheLogFunctionOfAReaderThatHoldsThePathLock)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    ClosingOnTheReader viewer;
    endsWithin(60s, [&] {
        TunnelPair pair;
        viewer.handle = &pair.viewer;
        pair.beforeMake = [&](CZKNet4& v, CZKNet4&) {
            v.SetLogFunction(lineTo<ClosingOnTheReader>, &viewer);
            v.SetReConnectStateCallbackFuncEx(ClosingOnTheReader::state, &viewer);
        };
        // The line check asks after one silent second.
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{reader-close}", 2, 0, 30, 1));
        std::thread reader([&] {
            char byte;
            pair.viewer.Read(&byte, 1);
        });
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(gateway().CutAll(), 1);
        reader.join();
        EXPECT_TRUE(viewer.reconnecting.load());
        EXPECT_EQ(answerOf(viewer.closed), 0);
        EXPECT_EQ(GetTunnelStatus(&pair.viewer), 40403);
    });
    expectNoThreadLeft();
}

std::atomic<void*> closeAtFirstStatus{nullptr};
std::atomic<int> earlyClose{-100};

void closingBeforeTheNet(int event, char*)
{
    if (event != 40402)
        return;
    if (void* target = closeAtFirstStatus.exchange(nullptr))
        earlyClose.store(CloseSession(target));
}

// The net's first status reaches the delegate before the session object
// has published the net: a close there found nothing and was lost (-1),
// and the make logged in. The close now takes: nothing logs in, the make
// fails, the session reads 40403.
TEST_F(Pd45Callbacks, CloseFromTheDelegateBeforeTheNetIsReachable)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    endsWithin(60s, [&] {
        void* h = GetPD4Net();
        closeAtFirstStatus.store(h);
        ZKDelegate_c::GetInstance()->Regist(closingBeforeTheNet);
        LoneViewer lone;
        EXPECT_EQ(MakeSessionEx(h, loginFor(1001, "{early-close}", port, 2), lone.network()), -1);
        EXPECT_EQ(earlyClose.load(), 0);
        EXPECT_EQ(GetTunnelStatus(h), 40403);
        EXPECT_TRUE(gateway().Logins().empty());
        DeletePD4Net(h);
    });
    expectNoThreadLeft();
}

// The session a delegate closes, and what its status read right after.
std::atomic<CZKNet4*> closeAt40402{nullptr};
std::atomic<int> secondClose{-100};
std::atomic<int> statusAfterSecond{-100};

void closingDelegate(int event, char*)
{
    if (event != 40402)
        return;
    if (CZKNet4* target = closeAt40402.exchange(nullptr)) {
        secondClose.store(target->CloseSession());
        statusAfterSecond.store(target->GetTunnelStatus());
    }
}

// While one close of a tunnel session is telling its peer, a second comes
// from the delegate of another session being made: it returns at once, and
// the session reads 40403 from then on (it read 40404 until the first was
// done).
class Pd45CallbacksTunnel : public Pd45Callbacks, public ::testing::WithParamInterface<int> {};

TEST_P(Pd45CallbacksTunnel, SecondCloseFromAnotherSessionsDelegate)
{
    const int port = startGateway();
    ASSERT_GT(port, 0);
    endsWithin(60s, [&] {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{second-close}", GetParam()));
        auto first = std::async(std::launch::async, [&] { return pair.viewer.CloseSession(); });
        ASSERT_TRUE(pair.viewerLog.waitFor("CloseSession() Called : do", 20s)) << pair.viewerLog.all();
        closeAt40402.store(&pair.viewer);
        ZKDelegate_c::GetInstance()->Regist(closingDelegate);
        {
            // Its net says 40402 as it is made, on this thread.
            CZKNet4 other;
            other.MakeSessionEx(loginFor(1001, "{other}", freeTcpPort(), GetParam()), _tagNETWORKINFO_IN{});
        }
        EXPECT_EQ(secondClose.load(), 0);
        EXPECT_EQ(statusAfterSecond.load(), 40403);
        const auto end = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < end && first.wait_for(0s) != std::future_status::ready)
            ASSERT_EQ(pair.viewer.GetTunnelStatus(), 40403);
        EXPECT_EQ(first.get(), 0);
        EXPECT_EQ(pair.viewer.GetTunnelStatus(), 40403);
        EXPECT_EQ(pair.host.CloseSession(), 0);
    });
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45CallbacksComm, ::testing::Values(0, 2, 6),
                         [](const auto& info) { return "Comm" + std::to_string(info.param); });
INSTANTIATE_TEST_SUITE_P(Comm, Pd45CallbacksTunnel, ::testing::Values(2, 6),
                         [](const auto& info) { return "Comm" + std::to_string(info.param); });

} // namespace
