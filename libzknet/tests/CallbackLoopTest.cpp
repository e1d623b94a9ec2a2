// A host that calls back in from a callback round after round over one
// client's life: it rejoins from its exception or disconnect callback,
// retries from its done callback, leaves and comes back from its member
// list. Each row makes the calls the docs allow from one callback a few
// hundred times; the process's threads, virtual size, memory mappings and
// descriptors are the same at the last round as after the first, every join
// made in the loop succeeds, and the loop never hangs (a call that waited
// for itself ends the run). The relay is the relay program in a process of
// its own, so the figures are the client's alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestHarness.h"
#include "ZknetMember.h"
#include "zknet_cl.h"

using curalis::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

using zknet_test::Signal;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A round (a TLS handshake and a path's two threads) takes some three times
// as long under the sanitizers, and the relay program runs under them too:
// a fifth of the rounds keeps each row within its time (a thread kept a
// round still adds some 300 MiB). Their own bookkeeping also maps memory as
// the rounds go (the state ThreadSanitizer keeps of every thread ever
// started, the blocks AddressSanitizer keeps freed a while), so the mappings
// are compared in the plain build only; a thread kept shows in the virtual
// size there too.
constexpr int kRoundShare = 5;
constexpr bool kMappingsAreTheClients = false;
#else
constexpr int kRoundShare = 1;
constexpr bool kMappingsAreTheClients = true;
#endif

// What the process holds: threads, virtual size, memory mappings, descriptors.
struct Figures {
    int threads = 0;
    long vsize_kib = 0;
    int mappings = 0;
    int descriptors = 0;
    bool operator==(const Figures& o) const
    {
        return threads == o.threads && vsize_kib == o.vsize_kib && mappings == o.mappings &&
               descriptors == o.descriptors;
    }
};

std::ostream& operator<<(std::ostream& os, const Figures& f)
{
    return os << f.threads << " threads, " << f.vsize_kib / 1024 << " MiB virtual (" << f.vsize_kib << " KiB), "
              << f.mappings << " mappings, " << f.descriptors << " descriptors";
}

Figures Now()
{
    Figures f;
    f.threads = zknet_test::ThreadCount();
    f.descriptors = curalis::testing::openDescriptorCount();
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            f.vsize_kib = std::strtol(line.c_str() + 7, nullptr, 10);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++f.mappings;
    return f;
}

// The figures once they hold still: a thread that has just returned from
// its last call may still be on its way out.
Figures Settled()
{
    Figures last = Now();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        Figures now = Now();
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

struct Loop;

struct LoopRow {
    const char* name;
    // The relay program's options: "--close-after-connack" ends every
    // session right after CONNACK, which ends each path on its read thread.
    std::vector<std::string> relay_options;
    // The callback that calls back in, as the member records it.
    const char* event;
    // The path is ended by a write the stopped relay does not take (the
    // write thread ends first), instead of by the relay.
    bool stopped_relay_write;
    // Another member in the room (the member list then names it).
    bool with_other_member;
    // What the callback calls; each call's answer goes to the loop.
    std::function<void(Loop&)> calls;
    int rounds;  // under the sanitizers a fifth of them
};

// ZKNET_LOOP_ROUNDS sets every row's rounds, for measuring longer lives.
int Rounds(const LoopRow& row)
{
    if (const char* rounds = std::getenv("ZKNET_LOOP_ROUNDS"); rounds != nullptr && std::atoi(rounds) > 2)
        return std::atoi(rounds);
    return row.rounds / kRoundShare;
}

void PrintTo(const LoopRow& row, std::ostream* os) { *os << row.name; }

struct Loop {
    ZKNetCL* client = nullptr;
    ChildProcess* relay = nullptr;
    std::string port;
    const LoopRow* row = nullptr;
    std::atomic<int> rounds{0};    // rounds whose calls were made
    std::atomic<int> finished{0};  // rounds whose calls returned
    std::atomic<int> joined{0};    // relay paths added (CONNECTED_RELAY), the first join's too
    std::atomic<int> failed{0};    // joins of the loop answered otherwise than 0
    std::mutex mutex;
    std::vector<std::string> wrong;  // answers the docs do not give there
    std::vector<std::string> recent;  // the last callbacks, for a run that stops moving
    std::atomic<int> last_write{1};   // what the last write not taken answered
    // The callback of these rounds waits before its calls, so that the
    // figures are taken at the same point of each round.
    int park_first = 2;
    int park_last = 0;
    Signal parked_first, resume_first, parked_last, resume_last;

    void Expect(const std::string& call, int result, std::initializer_list<int> allowed)
    {
        for (int a : allowed)
            if (a == result)
                return;
        std::lock_guard<std::mutex> lock(mutex);
        if (wrong.size() < 10)
            wrong.push_back(call + " answered " + std::to_string(result) + " in round " +
                            std::to_string(rounds.load()));
    }
    void JoinAnswered(int result)
    {
        if (result != 0)
            ++failed;
    }
    // Waits until done() holds while the loop goes on; false once nothing
    // moved (no round begun or ended, no join settled) for 30 s.
    bool WaitWhileMoving(const std::function<bool()>& done)
    {
        auto moves = [this] { return rounds.load() + finished.load() + joined.load() + failed.load(); };
        int seen = moves();
        auto moved = std::chrono::steady_clock::now();
        while (!done()) {
            std::this_thread::sleep_for(10ms);
            const auto now = std::chrono::steady_clock::now();
            if (moves() != seen) {
                seen = moves();
                moved = now;
            } else if (now - moved > 30s) {
                return false;
            }
        }
        return true;
    }

    int Join()
    {
        return client->Join("127.0.0.1", port.c_str(), "room", 0, "looper", "viewer", false, 5000);
    }
    int AsyncJoin()
    {
        return client->AsyncJoin("127.0.0.1", port.c_str(), "room", 0, "looper", "viewer", false, 5000, OnDone, this);
    }
    static void OnDone(int result, void* user)
    {
        auto* self = static_cast<Loop*>(user);
        self->JoinAnswered(result);
        self->Called("done");
    }

    // Every callback of the client comes here with its name.
    void Called(const std::string& event)
    {
        // A join that succeeded (a cancelled asynchronous join, one whose
        // path the next round ends before its result is settled, calls no
        // done callback).
        if (event == "state 2")
            ++joined;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (recent.size() == 8)
                recent.erase(recent.begin());
            recent.push_back(event);
        }
        if (event.rfind(row->event, 0) != 0)
            return;
        const int round = rounds.load() + 1;
        if (round > Rounds(*row))
            return;
        rounds.store(round);
        if (round == park_first) {
            parked_first.Raise();
            resume_first.Wait(60s);
        } else if (round == park_last) {
            parked_last.Raise();
            resume_last.Wait(60s);
        }
        row->calls(*this);
        finished.store(round);
    }
};

// The calls of each row.
void RejoinImmediately(Loop& l)
{
    l.Expect("Disjoin", l.client->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), {0});
    const int r = l.Join();
    l.JoinAnswered(r);
    l.Expect("Join", r, {0});
}

void RetryAsynchronously(Loop& l)
{
    l.Expect("Disjoin", l.client->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), {0});
    // The relay may end the session before the join that made it has
    // settled its result (-2 until then): the host tries again a moment
    // later (that join waits for nothing of this thread's).
    int r = l.AsyncJoin();
    for (int i = 0; i < 5000 && r == ZKNETCL_ERROR_ALREADY_RUN; ++i) {
        std::this_thread::sleep_for(1ms);
        r = l.AsyncJoin();
    }
    l.Expect("AsyncJoin", r, {0});
    // On a path's thread it does not wait.
    l.Expect("AwaitAsyncJoin", l.client->AwaitAsyncJoin(), {0, ZKNETCL_ERROR});
}

void FlushThenRejoin(Loop& l)
{
    l.Expect("Disjoin", l.client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), {0});
    const int r = l.Join();
    l.JoinAnswered(r);
    l.Expect("Join", r, {0});
}

// The stopped relay goes on first: the rejoin needs it.
void ResumeRelayAndRejoin(Loop& l)
{
    l.relay->signal(SIGCONT);
    RejoinImmediately(l);
}

void LeaveAndRetry(Loop& l)
{
    l.Expect("Disjoin", l.client->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), {0});
    l.Expect("AsyncJoin", l.AsyncJoin(), {0});
}

// A client whose callbacks keep nothing (a recording member would grow
// with every round): each comes to the loop by the name the test members
// use ("exception 3", "disconnect", "state 2", "sync 1", ...).
class Client {
public:
    explicit Client(Loop* loop) : client_(NewZKNetCL())
    {
        if (loop == nullptr)
            return;
        client_->RegisterExceptionCallback(
            [](ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE, int, void*, int, void* user) {
                static_cast<Loop*>(user)->Called("exception " + std::to_string(command));
            },
            loop);
        client_->RegisterEventCallback(
            [](const _Member*, int count, void* user) {
                static_cast<Loop*>(user)->Called("sync " + std::to_string(count));
            },
            nullptr, nullptr, nullptr, [](void* user) { static_cast<Loop*>(user)->Called("disconnect"); },
            [](ZKNet::CONNECTION::STATE state, void* user) {
                static_cast<Loop*>(user)->Called("state " + std::to_string(state));
            },
            nullptr, loop);
    }
    ~Client() { Delete(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ZKNetCL* operator->() { return client_; }
    ZKNetCL* get() { return client_; }
    void Delete()
    {
        if (client_ != nullptr)
            DeleteZKNetCL(client_);
        client_ = nullptr;
    }

private:
    ZKNetCL* client_;
};

const std::vector<std::string> kClosesAfterConnack = {"--close-after-connack"};

const LoopRow kRows[] = {
    // The relay ends every session: the READ exception rejoins.
    {"ReadExceptionRejoins", kClosesAfterConnack, "exception 3", false, false, RejoinImmediately, 200},
    {"ReadExceptionRetriesAsynchronously", kClosesAfterConnack, "exception 3", false, false, RetryAsynchronously,
     200},
    // The disconnect callback on the read thread, which ends first.
    {"DisconnectOnTheReadThreadRejoins", kClosesAfterConnack, "disconnect", false, false, RejoinImmediately, 200},
    {"DisconnectOnTheReadThreadFlushesThenRejoins", kClosesAfterConnack, "disconnect", false, false,
     FlushThenRejoin, 150},
    // A write the stopped relay does not take ends the write thread first.
    {"WriteExceptionRejoins", {}, "exception 2", true, false, ResumeRelayAndRejoin, 200},
    {"DisconnectOnTheWriteThreadRejoins", {}, "disconnect", true, false, ResumeRelayAndRejoin, 200},
    // Callbacks of a session that goes on.
    {"DoneRetries", {}, "done", false, false, LeaveAndRetry, 200},
    {"MemberListRejoins", {}, "sync 1", false, true, RejoinImmediately, 200},
};

class CallbackLoop : public ::testing::TestWithParam<LoopRow> {
protected:
    void SetUp() override
    {
        std::vector<std::string> argv = {ZKNET_TEST_RELAY, "--port", ""};
        argv.insert(argv.end(), GetParam().relay_options.begin(), GetParam().relay_options.end());
        ASSERT_TRUE(curalis::testing::startOnFreePort(relay, port, [&](int p) {
            argv[2] = std::to_string(p);
            return ChildProcess(argv);
        }));
    }
    void TearDown() override { relay.signal(SIGCONT); }

    ChildProcess relay;
    int port = 0;
};

// SIGSTOP stops the relay's threads one by one: the kernel wakes one of
// them for the signal, and the others go on until that one has run, which
// under load may come several milliseconds after kill() returned (up to
// 12 ms, six copies of the row on two cores). Meanwhile a session thread
// goes on reading what the client writes, and its socket's buffer grows
// with what it reads: a write begun then was taken whole (the relay read
// some 850 KB of the 1 MiB), and the path ended only when the relay's
// silence ran out the read time-out, by a READ exception. True once every
// thread of the relay has stopped. The stop stays to be reported (WNOWAIT);
// the harness's own waits ask only for the end.
bool RelayStopped(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
            info.si_code == CLD_STOPPED)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

// A write far larger than what the stopped relay's socket takes, whose
// buckets may wait 20 ms each: the write thread gives up and ends the path.
// Once the relay has stopped, the kernel takes some 270 KB at most (the
// client's send queue and the relay's receive queue; 2,400 rounds), the
// ring and the write thread's batch 256 KiB. One buffer for every round:
// the figures are the client's.
int WriteNotTaken(ZKNetCL* client)
{
    static std::vector<char> data(1 << 20, 'w');
    return client->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 20, nullptr, 0);
}

TEST_P(CallbackLoop, EveryRoundLeavesNothingBehind)
{
    const LoopRow& row = GetParam();
    const int rounds = Rounds(row);
    Loop loop;
    loop.row = &row;
    loop.relay = &relay;
    loop.port = std::to_string(port);
    loop.park_last = rounds;
    Client other(nullptr);
    if (row.with_other_member) {
        ASSERT_EQ(other->Join("127.0.0.1", loop.port.c_str(), "room", 0, "other", "viewer", false, 5000), 0);
    }
    Client m(&loop);
    loop.client = m.get();
    // A flush is held at most 2 s (not 30), whatever it meets.
    m->SetFlushCeiling(2000, 8192);
    const auto started = std::chrono::steady_clock::now();

    // Whatever happens below, the loop's callbacks stop before the test's
    // locals go, and a loop that waits for itself ends the run.
    struct Resume {
        Loop& loop;
        ~Resume()
        {
            loop.resume_first.Raise();
            loop.resume_last.Raise();
        }
    } resume{loop};
    // What the loop saw is told without a call into the client: a path
    // lookup (IsAlive) ends a dead path and calls the state callback, which
    // takes the loop's lock, on the calling thread, and it may wait for a
    // callback that is stuck itself. Whether the client is alive is asked
    // last, on a thread of its own, and waited for 5 s at most.
    auto stuck = [&](const std::string& what) {
        ADD_FAILURE() << what << " (round " << loop.rounds.load() << " of " << rounds << " begun, "
                      << loop.finished.load() << " ended; joins " << loop.joined.load() << " made, "
                      << loop.failed.load() << " failed): nothing moved for 30 s";
        {
            std::lock_guard<std::mutex> lock(loop.mutex);
            for (const std::string& w : loop.wrong)
                ADD_FAILURE() << w;
            std::string recent;
            for (const std::string& e : loop.recent)
                recent += " [" + e + "]";
            ADD_FAILURE() << "the last write not taken answered " << loop.last_write.load()
                          << "; the last callbacks:" << recent;
        }
        std::fflush(nullptr);
        auto alive = std::make_shared<std::atomic<int>>(-1);
        std::thread([alive, client = m.get()] { *alive = client->IsAlive() ? 1 : 0; }).detach();
        for (int i = 0; i < 500 && *alive < 0; ++i)
            std::this_thread::sleep_for(10ms);
        ADD_FAILURE() << "the client "
                      << (*alive < 0 ? "did not tell within 5 s whether it" : *alive > 0 ? "is" : "is not")
                      << " alive";
        std::fflush(nullptr);
        relay.signal(SIGKILL);
        std::_Exit(1);
    };

    Figures first, last;
    // The joins: the first one and one a round.
    const bool by_done = row.event == std::string("done");
    const int joins = rounds + 1;
    if (by_done) {
        ASSERT_EQ(loop.AsyncJoin(), 0);
    } else {
        ASSERT_EQ(m->Join("127.0.0.1", loop.port.c_str(), "room", 0, "looper", "viewer", false, 5000), 0);
    }
    if (!row.stopped_relay_write) {
        // The rounds follow one another by themselves.
        if (!loop.WaitWhileMoving([&] { return loop.parked_first.Raised(); }))
            stuck("the second round never came");
        first = Settled();
        loop.resume_first.Raise();
        if (!loop.WaitWhileMoving([&] { return loop.parked_last.Raised(); }))
            stuck("the last round never came");
        last = Settled();
        loop.resume_last.Raise();
    } else {
        // Each round: the relay stops, a write is not taken, the callback
        // resumes the relay and rejoins.
        for (int round = 1; round <= rounds; ++round) {
            if (!loop.WaitWhileMoving([&] { return m->IsAlive(); }))
                stuck("the client did not rejoin");
            relay.signal(SIGSTOP);
            if (!RelayStopped(relay.pid(), 30s))
                stuck("the relay did not stop");
            if (round == loop.park_first || round == loop.park_last) {
                const bool first_round = round == loop.park_first;
                Signal written;
                std::thread writer([&] {
                    loop.last_write = WriteNotTaken(m.get());
                    written.Raise();
                });
                if (!(first_round ? loop.parked_first : loop.parked_last).Wait(30s))
                    stuck("the write was never given up");
                // The write returns once the ring is unusable, before the
                // callback is called: the test's own thread is joined
                // before the figures are taken, which would otherwise count
                // it or not by how far its way out had come.
                if (!written.Wait(30s))
                    stuck("the write did not return");
                writer.join();
                (first_round ? first : last) = Settled();
                (first_round ? loop.resume_first : loop.resume_last).Raise();
            } else {
                loop.last_write = WriteNotTaken(m.get());
            }
            if (!loop.WaitWhileMoving([&] { return loop.finished.load() >= round; }))
                stuck("the callback's calls did not return");
        }
    }
    if (!loop.WaitWhileMoving(
            [&] { return loop.finished.load() >= rounds && loop.joined.load() + loop.failed.load() >= joins; }))
        stuck("the last round's calls did not return");
    const auto took = std::chrono::steady_clock::now() - started;
    relay.signal(SIGCONT);
    m.Delete();

    RecordProperty("rounds", rounds);
    RecordProperty("took_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::ostringstream figures;
    figures << "after the first round: " << first << "; at the last round: " << last;
    RecordProperty("figures", figures.str());
    std::printf("%s: %s; joins %d of %d; %lld ms\n", row.name, figures.str().c_str(), loop.joined.load(), joins,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(loop.joined.load(), joins) << loop.failed.load() << " joins of the loop failed";
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        for (const std::string& w : loop.wrong)
            ADD_FAILURE() << w;
    }
    EXPECT_EQ(last.threads, first.threads) << figures.str();
    EXPECT_EQ(last.descriptors, first.descriptors) << figures.str();
    if (kMappingsAreTheClients) {
        EXPECT_EQ(last.mappings, first.mappings) << figures.str();
    }
    // The heap's top moves with what is allocated at that moment (a path
    // holds some 300 KiB); a thread kept holds its 8 MiB stack.
    EXPECT_LE(std::abs(last.vsize_kib - first.vsize_kib), 1024) << figures.str();
}

INSTANTIATE_TEST_SUITE_P(Loops, CallbackLoop, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<LoopRow>& info) { return std::string(info.param.name); });

}  // namespace
