// DeleteZKNetCL while a callback calls back in: for each callback of the
// client, the calls the docs allow there (a flushing and an immediate leave,
// a retry with AsyncJoin, AwaitAsyncJoin, Join, a write, the getters), made
// while another thread deletes the client at three moments: once the
// callback's calls are done, as they begin, and after the deletion has
// begun. The deletion returns only when no thread of the client runs any
// more: no callback is entered and no line of the client is logged after
// it, and a join a callback asks for once it has begun is refused with -3.
// Run under ASan and TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RelayServer.h"
#include "TestHarness.h"
#include "ZknetMember.h"
#include "network.h"
#include "relay_wire.h"
#include "zknet_cl.h"

using curalis::testing::relay::Faults;
using curalis::testing::relay::RelayServer;
using namespace std::chrono_literals;
namespace wire = curalis::testing::relay;

namespace {

using zknet_test::Signal;

enum class Moment { kCallsFirst, kAtOnce, kDeletionFirst };

const char* MomentName(Moment m)
{
    switch (m) {
    case Moment::kCallsFirst:
        return "the calls, then the deletion";
    case Moment::kAtOnce:
        return "the calls and the deletion at once";
    default:
        return "the deletion, then the calls";
    }
}

void NoOpDone(int, void*) {}

// One round: the client, the callback that calls back, what it was answered,
// and what happened after DeleteZKNetCL returned.
struct Round {
    ZKNetCL* client = nullptr;
    std::string event;  // the callback that calls back in
    Moment moment = Moment::kAtOnce;
    std::string relay_port;
    Signal began, ended, deletion_begun;
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<bool> deleted{false};
    std::atomic<int> late{0};  // callbacks entered or client lines logged after DeleteZKNetCL returned
    std::string prefix;        // the client's log lines start with it
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> answers;

    void Answer(const std::string& call, int result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(call, result);
    }

    // Every callback comes here with its name.
    void Called(const std::string& kind)
    {
        if (deleted.load())
            ++late;
        if (armed.load() && kind == event && !fired.exchange(true)) {
            began.Raise();
            if (moment == Moment::kDeletionFirst && !deletion_begun.Wait(10s))
                Answer("the deletion never began", 0);
            CallBackIn();
            ended.Raise();
        }
        if (deleted.load())
            ++late;
    }

    // The calls the docs allow from every callback of this table. The
    // flushing leave comes first, while the callback's own path still runs:
    // its stop joins the path's write thread while the deletion may be
    // joining the path's threads.
    void CallBackIn()
    {
        Answer("Disjoin(FLUSH)", client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false));
        Answer("Disjoin(IMMEDIATE)", client->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false));
        Answer("AsyncJoin", client->AsyncJoin("127.0.0.1", relay_port.c_str(), "room", 0, "retry", "viewer", false,
                                              5000, NoOpDone, nullptr));
        Answer("AwaitAsyncJoin", client->AwaitAsyncJoin());
        Answer("Join", client->Join("127.0.0.1", relay_port.c_str(), "room", 0, "again", "viewer", false, 5000));
        Answer("WriteText", client->WriteText(0, "hello", 0, 200, nullptr, 0));
        Answer("MemberCount", client->MemberCount() >= 0 ? 0 : -1);
    }
};

Round* g_round = nullptr;  // the round the callbacks and the log function serve
std::mutex g_round_mutex;

// Makes the round's client and has the log function watch its lines.
void Watch(Round& r)
{
    r.client = NewZKNetCL();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%x] ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(r.client)));
    r.prefix = prefix;
    std::lock_guard<std::mutex> lock(g_round_mutex);
    g_round = &r;
}

Round* Current()
{
    std::lock_guard<std::mutex> lock(g_round_mutex);
    return g_round;
}

void OnRead(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void* user)
{
    static_cast<Round*>(user)->Called("read");
}
void OnSync(const _Member*, int, void* user) { static_cast<Round*>(user)->Called("sync"); }
void OnIn(const _Member&, void* user) { static_cast<Round*>(user)->Called("in"); }
void OnOut(unsigned, const char*, ZKNet::DISCONNECT::TYPE, void* user) { static_cast<Round*>(user)->Called("out"); }
void OnQos(unsigned, ZKNet::QOS::LEVEL, void* user) { static_cast<Round*>(user)->Called("qos"); }
void OnDisconnect(void* user) { static_cast<Round*>(user)->Called("disconnect"); }
void OnState(ZKNet::CONNECTION::STATE state, void* user)
{
    static_cast<Round*>(user)->Called("state " + std::to_string(state));
}
void OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE, int, void*, int, void* user)
{
    static_cast<Round*>(user)->Called("exception " + std::to_string(command));
}
void OnDone(int result, void* user) { static_cast<Round*>(user)->Called(result == 0 ? "done" : "done failed"); }

// Sees every line: a line of the round's client after its deletion returned
// is a thread of it still running. For the log function's own row it calls
// what the docs allow there, on every line of the client.
void OnLine(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void*)
{
    // A getter below that logged would come back here.
    thread_local bool inside = false;
    if (inside)
        return;
    inside = true;
    struct Leave {
        ~Leave() { inside = false; }
    } leave;
    static const bool print = std::getenv("ZKNET_TEST_LOG") != nullptr;
    if (print && text != nullptr)
        std::fprintf(stderr, "%s\n", text);
    std::lock_guard<std::mutex> lock(g_round_mutex);
    Round* r = g_round;
    if (r == nullptr || text == nullptr || std::strncmp(text, r->prefix.c_str(), r->prefix.size()) != 0)
        return;
    if (r->deleted.load()) {
        ++r->late;
        std::fprintf(stderr, "line after the deletion: %s\n", text);
        return;
    }
    if (std::strstr(text, "Start Destroy.") != nullptr)
        r->deletion_begun.Raise();
    if (r->event == "log" && r->armed.load()) {
        char buf[64];
        r->client->MemberCount();
        r->client->InstantTag();
        r->client->GetLastError();
        r->client->GetStunServers();
        r->client->GetVersion(buf, sizeof buf);
        r->fired.store(true);
    }
}

struct Row {
    const char* event;
    // How the callback is brought about once the client has joined (none:
    // the join itself, or the deletion).
    enum Trigger { kJoin, kFailedJoin, kDeletion, kRelaySends, kWriteNotTaken, kAnyLine } trigger;
    // The row's name where the event has rows of several triggers.
    const char* label = nullptr;
};

std::string Name(const Row& row)
{
    if (row.label != nullptr)
        return row.label;
    std::string name;
    for (const char* c = row.event; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

void PrintTo(const Row& row, std::ostream* os) { *os << Name(row); }

// What the relay sends to bring a callback about, in its own codec.
std::string Bring(const std::string& event, uint32_t tag)
{
    std::string body;
    if (event == "in") {
        wire::PutU8(body, wire::kIn);
        wire::PutU8(body, 2);
        wire::PutU32(body, 0);
        wire::PutString(body, "bob");
        wire::PutU32(body, tag + 100);
        wire::PutString(body, "viewer");
    } else if (event == "out") {
        // Bob comes, then leaves: the host is called back only for a member
        // it was given.
        std::string in = Bring("in", tag);
        wire::PutU8(body, wire::kOut);
        wire::PutU8(body, 1);
        wire::PutU32(body, 0);
        wire::PutString(body, "bob");
        wire::PutU32(body, tag + 100);
        wire::PutU8(body, 1);
        return in + wire::EncodeFrame(wire::kEvent, 2, 0, 0, body);
    } else if (event == "sync") {
        wire::PutU8(body, wire::kSyncResp);
        wire::PutString(body, R"([{"protocol_version":2,"protocol_name":"zknet","identifier_id":"bob","instant_tag":)" +
                                  std::to_string(tag + 100) + R"(,"phase_space_id":"room","behavior_type":"viewer"}])");
    } else if (event == "qos") {
        wire::PutU8(body, wire::kQos);
        wire::PutU32(body, tag + 100);
        wire::PutU8(body, 3);
    } else if (event == "read") {
        wire::PutU8(body, 0);
        wire::PutString(body, "");
        wire::PutU32(body, 5);
        body += "bytes";
        return wire::EncodeFrame(wire::kBinary, 2, tag + 100, 1, body);
    } else {  // "exception 3": a message only the relay takes ends the path
        return wire::EncodeFrame(wire::kDisconnect, 2, 0, 0, "");
    }
    return wire::EncodeFrame(wire::kEvent, 2, 0, 0, body);
}

class DeleteWhileCalledBack : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        Faults faults;
        // For the write that is not taken: a small receive buffer (set
        // before the start) over a wide-area link, then a relay that reads
        // no more.
        if (GetParam().trigger == Row::kWriteNotTaken) {
            faults.read_bytes_per_second = 128 * 1024;
            faults.segment_bytes = 1460;
        }
        relay.SetFaults(faults);
        port = relay.Start();
        ASSERT_GT(port, 0);
        RegisterLogCallback(OnLine, ZKNETCL_LOG_INFO, nullptr);
    }
    void TearDown() override { RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr); }

    void Play(Moment moment);

    RelayServer relay;
    int port = 0;
};

void DeleteWhileCalledBack::Play(Moment moment)
{
    const Row& row = GetParam();
    SCOPED_TRACE(MomentName(moment));
    Round r;
    r.event = row.event;
    r.moment = moment;
    r.relay_port = std::to_string(port);
    Watch(r);
    ZKNetCL* c = r.client;
    c->RegisterReadCallback(OnRead, &r);
    c->RegisterExceptionCallback(OnException, &r);
    c->RegisterEventCallback(OnSync, OnIn, OnOut, OnQos, OnDisconnect, OnState, nullptr, &r);

    const bool by_join = row.trigger == Row::kJoin || row.trigger == Row::kFailedJoin;
    const std::string closed_port = std::to_string(curalis::testing::freeTcpPort());
    if (by_join || row.trigger == Row::kAnyLine)
        r.armed = true;
    const std::string& join_port = row.trigger == Row::kFailedJoin ? closed_port : r.relay_port;
    ASSERT_EQ(c->AsyncJoin("127.0.0.1", join_port.c_str(), "room", 0, "alice", "viewer", false, 5000, OnDone, &r), 0);
    std::future<int> write;
    if (!by_join && row.trigger != Row::kAnyLine) {
        ASSERT_EQ(c->AwaitAsyncJoin(), 0) << "the client did not join";
        r.armed = true;
        if (row.trigger == Row::kRelaySends) {
            ASSERT_TRUE(relay.SendRaw(c->InstantTag(), Bring(row.event, c->InstantTag())));
        } else if (row.trigger == Row::kWriteNotTaken) {
            Faults none;
            none.read_turn_ms = 60000;
            none.segment_bytes = 1460;
            relay.SetFaults(none);
            write = std::async(std::launch::async, [c] {
                std::vector<char> data(4 << 20, 'w');
                return c->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 100, nullptr, 0);
            });
        }
    }

    // The deletion on a thread of its own, at the round's moment; the
    // callbacks of a deletion come only with it. A host write must have
    // returned before it.
    Signal deleted_signal, written;
    const bool writing = write.valid();
    std::thread deleter([&] {
        if (row.trigger != Row::kDeletion) {
            Signal& after = moment == Moment::kCallsFirst ? r.ended : r.began;
            if (row.trigger != Row::kAnyLine)
                EXPECT_TRUE(after.Wait(10s)) << "the callback was not called (" << MomentName(moment) << ")";
            if (writing)
                written.Wait(20s);
        }
        DeleteZKNetCL(c);
        r.deleted = true;
        deleted_signal.Raise();
    });
    if (writing) {
        EXPECT_EQ(write.get(), ZKNETCL_ERROR) << "the write returns only once the path has ended";
        // The callback's joins and the leaving need not wait for a relay
        // that reads nothing.
        relay.SetFaults(Faults{});
        written.Raise();
    }
    const bool returned = deleted_signal.Wait(60s);
    if (!returned) {
        ADD_FAILURE() << "DeleteZKNetCL did not return";
        deleter.detach();
        std::_Exit(1);
    }
    deleter.join();
    // A thread of the client that outlived its deletion says so at once
    // (its lines, or a callback).
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard<std::mutex> lock(g_round_mutex);
        g_round = nullptr;
    }
    EXPECT_TRUE(r.fired.load()) << "the callback was never called";
    EXPECT_EQ(r.late.load(), 0) << "the client ran on after DeleteZKNetCL returned";

    // Each answer is one the docs give there; once the deletion has begun a
    // join is refused with -3.
    const std::map<std::string, std::set<int>> allowed = {
        {"Disjoin(FLUSH)", {0, ZKNETCL_ERROR_BUSY, ZKNETCL_ERROR_NOT_CONNECTED}},
        {"Disjoin(IMMEDIATE)", {0, ZKNETCL_ERROR_BUSY, ZKNETCL_ERROR_NOT_CONNECTED}},
        {"AsyncJoin", {0, ZKNETCL_ERROR_ALREADY_RUN, ZKNETCL_ERROR_BUSY}},
        {"AwaitAsyncJoin", {0, ZKNETCL_ERROR}},
        {"Join", {0, ZKNETCL_ERROR, ZKNETCL_ERROR_BUSY, ZKNETCL_ERROR_ALREADY_CONNECTED}},
        {"WriteText", {0, ZKNETCL_ERROR, ZKNETCL_ERROR_NOT_CONNECTED}},
        {"MemberCount", {0}},
    };
    const bool deleting = moment == Moment::kDeletionFirst || row.trigger == Row::kDeletion;
    for (const auto& [call, result] : r.answers) {
        auto it = allowed.find(call);
        ASSERT_NE(it, allowed.end()) << call;
        EXPECT_EQ(it->second.count(result), 1u) << call << " answered " << result;
        if (deleting && (call == "Join" || call == "AsyncJoin"))
            EXPECT_EQ(result, ZKNETCL_ERROR_BUSY) << call << " once the deletion has begun";
    }
}

TEST_P(DeleteWhileCalledBack, EveryAllowedCallReturnsAndNothingOutlivesTheDeletion)
{
    if (GetParam().trigger == Row::kDeletion) {
        Play(Moment::kAtOnce);
        return;
    }
    for (Moment moment : {Moment::kCallsFirst, Moment::kAtOnce, Moment::kDeletionFirst}) {
        Play(moment);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DeleteWhileCalledBack,
                         ::testing::Values(Row{"done", Row::kJoin}, Row{"done failed", Row::kFailedJoin},
                                           Row{"exception 0", Row::kFailedJoin}, Row{"state 2", Row::kJoin},
                                           Row{"state 3", Row::kDeletion}, Row{"disconnect", Row::kDeletion},
                                           // The path ends by itself: on its read thread (a message only
                                           // the relay takes), on its write thread (a write not taken).
                                           Row{"disconnect", Row::kRelaySends, "disconnectonthereadthread"},
                                           Row{"disconnect", Row::kWriteNotTaken, "disconnectonthewritethread"},
                                           Row{"sync", Row::kRelaySends}, Row{"in", Row::kRelaySends},
                                           Row{"out", Row::kRelaySends}, Row{"qos", Row::kRelaySends},
                                           Row{"read", Row::kRelaySends}, Row{"exception 3", Row::kRelaySends},
                                           Row{"exception 2", Row::kWriteNotTaken}, Row{"log", Row::kAnyLine}),
                         [](const ::testing::TestParamInfo<Row>& info) { return Name(info.param); });

// A relay, and a client made for round r whose callbacks and lines are
// watched (the log function counts its lines after the deletion) until this
// goes.
class Watched {
public:
    explicit Watched(Round& r) : round_(r)
    {
        port_ = relay_.Start();
        RegisterLogCallback(OnLine, ZKNETCL_LOG_INFO, nullptr);
        r.event = "none";
        Watch(r);
    }
    ~Watched()
    {
        {
            std::lock_guard<std::mutex> lock(g_round_mutex);
            g_round = nullptr;
        }
        RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);
    }
    // Joins the relay and has it send what brings the event about: false
    // when either fails.
    bool JoinAndBring(const std::string& event)
    {
        ZKNetCL* c = round_.client;
        return port_ > 0 &&
               c->Join("127.0.0.1", std::to_string(port_).c_str(), "room", 0, "alice", "viewer", false, 5000) == 0 &&
               relay_.SendRaw(c->InstantTag(), Bring(event, c->InstantTag()));
    }

private:
    Round& round_;
    RelayServer relay_;
    int port_ = 0;
};

// A path the host removes (RemoveConnection) leaves the client's table, and
// DeleteZKNetCL joins the threads of the paths in its table: the removal
// joins the removed path's threads itself, so that none of them is still in
// a callback, or logs, once the deletion has returned. The host removes the
// relay path and deletes the client while the path's read thread is in the
// read callback, which returns once the deletion has returned, or after a
// second.
struct Removal {
    Round round;  // counts what comes of the client after its deletion
    Signal entered, deleted, left;
};

void OnReadWhileRemoved(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void* user)
{
    auto* removal = static_cast<Removal*>(user);
    removal->entered.Raise();
    removal->deleted.Wait(1s);
    if (removal->round.deleted.load())
        ++removal->round.late;
    removal->left.Raise();
}

TEST(RemovedPath, ItsThreadsEndBeforeDeleteZKNetCLReturns)
{
    Removal removal;
    Round& r = removal.round;
    Watched watched(r);
    ZKNetCL* c = r.client;
    c->RegisterReadCallback(OnReadWhileRemoved, &removal);
    c->RegisterExceptionCallback(OnException, &r);
    c->RegisterEventCallback(OnSync, OnIn, OnOut, OnQos, OnDisconnect, OnState, nullptr, &r);
    ASSERT_TRUE(watched.JoinAndBring("read"));
    ASSERT_TRUE(removal.entered.Wait(10s)) << "the read callback was not called";

    EXPECT_EQ(c->RemoveConnection(c->Path(RELAY)), 0);
    DeleteZKNetCL(c);
    r.deleted = true;
    removal.deleted.Raise();
    EXPECT_TRUE(removal.left.Wait(10s)) << "the read callback did not return";
    // A thread of the client that outlived its deletion says so at once.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.late.load(), 0) << "the removed path ran on after DeleteZKNetCL returned";
}

// A lookup from a callback of a path that has ended (a write from the
// disconnect callback) takes the dead path out of the table and stops and
// joins it on that very thread, which lets itself go to the client: out of
// the table, the path is out of the deletion's JoinAll too. The host deletes
// the client while that stop calls the host back (DISCONNECTED_RELAY, on the
// path's read thread); the callback returns once the deletion has returned,
// or after a second. Nothing of the client may run after the deletion: not
// the callback, not the write it was called from.
struct Pruning {
    Round round;  // counts what comes of the client after its deletion
    Signal stopping, deleted;
    std::atomic<bool> writing{false};
};

void OnDisconnectWrites(void* user)
{
    auto* pruning = static_cast<Pruning*>(user);
    pruning->writing = true;
    pruning->round.client->WriteText(0, "after the end", 0, 200, nullptr, 0);
    if (pruning->round.deleted.load())
        ++pruning->round.late;
}

void OnStateWhilePruned(ZKNet::CONNECTION::STATE state, void* user)
{
    auto* pruning = static_cast<Pruning*>(user);
    if (state != ZKNet::CONNECTION::DISCONNECTED_RELAY || !pruning->writing.load())
        return;
    pruning->stopping.Raise();
    pruning->deleted.Wait(1s);
    if (pruning->round.deleted.load())
        ++pruning->round.late;
}

TEST(PrunedPath, ItsThreadsEndBeforeDeleteZKNetCLReturns)
{
    Pruning pruning;
    Round& r = pruning.round;
    Watched watched(r);
    ZKNetCL* c = r.client;
    c->RegisterEventCallback(nullptr, nullptr, nullptr, nullptr, OnDisconnectWrites, OnStateWhilePruned, nullptr,
                             &pruning);
    ASSERT_TRUE(watched.JoinAndBring("exception 3"));
    ASSERT_TRUE(pruning.stopping.Wait(10s)) << "the write did not stop the ended path";

    DeleteZKNetCL(c);
    r.deleted = true;
    pruning.deleted.Raise();
    // A thread of the client that outlived its deletion says so at once.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.late.load(), 0) << "the path's read thread ran on after DeleteZKNetCL returned";
}

}  // namespace
