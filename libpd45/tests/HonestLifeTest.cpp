// The honest side's whole life beside the hostile rows (HostilePeerTest):
// every cap, refusal and ceiling that holds a hostile peer back must let an
// honest one through. Host and viewer of the library on the tunnel through
// the gateway double; the viewer writes (in one row in non-block mode),
// and the host's program pauses far longer than the line check, or reads
// at a few KiB a second, through cuts, or writes 8 MiB of its own before it
// reads while the viewer's program reads and writes on two threads, at the
// test's cap and at the library's own; each option a program may set while its session runs (the
// reconnect times 9001 to 9011, and 10001; the others reach only the next
// session, docs/pd45.md) is set mid-session on both programs and followed
// by a cut. Every byte a Write reported written arrives, neither side
// hears of a failure, and the session goes on both ways afterwards.
//
// The knobs scale the life down: the protocol reader holds 128 KiB for a
// host that does not read (2 MiB in the library, which the write-first rows
// also run at), the line check waits 4 s
// (60 s; twice the keep-alive's period), a pause of 18 s stands for two
// minutes, a crawl of 16 KiB/s for 4 KiB/s (a crawl of 20 s holds the
// reader back at its cap as one of minutes would). Each row prints the
// process's figures (threads, virtual size, mappings, descriptors: before,
// highest, after) and its counts, so that runs before and after a change
// can be compared.
#include "SessionTestSupport.h"

#include "GatewayServer.h"
#include "ReconnectNet.h"

#include <fstream>
#include <future>
#include <map>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    int threads = 0;
    long virtualKiB = 0;
    int mappings = 0;
    int descriptors = 0;
};

Figures processFigures()
{
    Figures f;
    f.threads = threadCount();
    f.descriptors = openDescriptorCount();
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    f.virtualKiB = pages * (sysconf(_SC_PAGESIZE) / 1024);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++f.mappings;
    return f;
}

// The highest figures while it runs (a sample every 50 ms).
class Sampler {
public:
    Sampler()
        : thread_([this] {
              std::unique_lock<std::mutex> hold(lock_);
              while (!stop_) {
                  hold.unlock();
                  const Figures f = processFigures();
                  hold.lock();
                  highest_.threads = std::max(highest_.threads, f.threads);
                  highest_.virtualKiB = std::max(highest_.virtualKiB, f.virtualKiB);
                  highest_.mappings = std::max(highest_.mappings, f.mappings);
                  highest_.descriptors = std::max(highest_.descriptors, f.descriptors);
                  wake_.wait_for(hold, 50ms, [this] { return stop_; });
              }
          })
    {
    }
    ~Sampler() { stop(); }
    Figures stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return highest_;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    Figures highest_;
    std::thread thread_;
};

enum class Reading {
    Pauses,  // reads nothing for the pause, then at full speed
    Crawls,  // 4 KiB every 250 ms for the crawl, then at full speed
    Steady,  // at full speed throughout
    // Writes as much as the viewer's program (8 MiB, a cut halfway), and
    // only then reads (without a cut after a pause of twice the line
    // check); the viewer's program reads throughout.
    AfterWriting,
};

constexpr int kHeldForHost = 128 * 1024;

struct LifeCase {
    const char* name;
    Reading reading;
    int cuts;    // cuts spread evenly over the pause (the crawl: one, halfway)
    int option;  // Steady: the option both programs set mid-session (a cut follows), 10001 the enforced reconnection
    int comm = 2;  // the tunnel over plain TCP (2), look-alike TLS (3) or real TLS (6)
    // The viewer's program writes in non-block mode (option 11001), a write
    // every 50 ms, so that it also writes between the cuts: a write the
    // tunnel keeps for later returns -10, and its bytes count as written.
    bool nonBlock = false;
    // What the protocol reader holds for a program that does not read.
    int heldForHost = kHeldForHost;
};

void PrintTo(const LifeCase& c, std::ostream* out) { *out << c.name; }

constexpr int kRealCap = ReconnectNet::HeldForHostMax;
constexpr int64_t kLineCheck = 4;
constexpr auto kPause = 18s;
constexpr auto kCrawl = 20s;
// The longest a write-first row's life may take (a write that never
// returns fails the row before ctest's limit, with its figures).
constexpr auto kWriteFirstLife = 90s;

// The reconnect times both programs start with (TunnelPair sets them on the
// viewer; the host gets its own from it): the reconnection's maximum wait,
// the resume's, the line check and the pauses around a re-login.
const std::map<int, int64_t> kStartTimes = {{9001, 30}, {9002, 10}, {9003, 30}, {9004, 10}, {9005, kLineCheck},
                                            {9006, 0},  {9007, 1},  {9008, 0},  {9009, 1},  {9010, 1},
                                            {9011, 1}};

class Pd45HonestLife : public SessionFixture, public ::testing::WithParamInterface<LifeCase> {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        ReconnectNet::SetPausePercent(20);
        ReconnectNet::SetHeldForHostMaxForTests(GetParam().heldForHost);
    }
    void TearDown() override
    {
        ReconnectNet::SetPausePercent(100);
        ReconnectNet::SetHeldForHostMaxForTests(0);
    }
};

// One honest life: the viewer's program writes `data` while the host's
// program reads as the row says; the cut and the option change come from
// the host's program thread at their moment.
TEST_P(Pd45HonestLife, KeepsTheSessionAndEveryByte)
{
    const LifeCase& c = GetParam();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const Figures before = processFigures();
    Sampler sampler;
    baseline();
    const std::string guid = std::string("{honest-") + c.name + "}";
    const bool bothWays = c.reading == Reading::AfterWriting;
    const std::string data =
        randomBytes(c.reading == Reading::Steady ? 2u << 20 : bothWays ? 8u << 20 : 4u << 20, 91);
    // What the host's program writes (AfterWriting), and what of it the
    // viewer's program got.
    const std::string back = bothWays ? randomBytes(8u << 20, 93) : std::string();
    std::string gotBack;
    size_t writtenBack = 0;
    std::string got;
    size_t written = 0;
    int heldAtPauseEnd = -1;
    size_t cuts = 0;
    {
        TunnelPair pair;
        if (c.nonBlock)
            pair.beforeMake = [](CZKNet4& viewer, CZKNet4&) {
                int32_t on = 1;
                EXPECT_EQ(viewer.SetOpt(11000, 11001, &on, 4), 0);
            };
        ASSERT_NO_FATAL_FAILURE(pair.open(port, guid, c.comm, kStartTimes.at(9006), kStartTimes.at(9001), kLineCheck,
                                          false, 0, kStartTimes.at(9002)));
        // The pair's one line is reset (once it is relayed: a reconnection
        // may be under way).
        auto cutNow = [&] {
            if (settle([&] { return gateway.CutAll(); }, 1, 20s) == 1)
                ++cuts;
        };
        auto writing = std::async(std::launch::async, [&] {
            for (size_t at = 0; at < data.size();) {
                const size_t n = std::min<size_t>(40000, data.size() - at);
                const int rc = pair.viewer.Write(const_cast<char*>(data.data() + at), static_cast<int>(n));
                if (rc != 0 && !(c.nonBlock && rc == -10))
                    break;
                at += n;
                written = at;
                if (c.nonBlock)
                    std::this_thread::sleep_for(50ms);
            }
        });
        auto readingBack = std::async(std::launch::async, [&] {
            std::vector<char> buffer(65536);
            while (gotBack.size() < back.size()) {
                const int n = pair.viewer.Read(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0)
                    return;
                gotBack.append(buffer.data(), static_cast<size_t>(n));
            }
        });
        auto reading = std::async(std::launch::async, [&] {
            std::vector<char> buffer(65536);
            // Reads what waits (at most `most` bytes); false once the session
            // ended or nothing came for a long while.
            const auto giveUp = Clock::now() + 150s;
            auto readSome = [&](int most) {
                while (Clock::now() < giveUp) {
                    const int ready = pair.host.IsReadable(1, 0);
                    if (ready < 0)
                        return false;
                    if (ready == 0)
                        continue;
                    const int n = pair.host.Read(buffer.data(), std::min(most, static_cast<int>(buffer.size())));
                    if (n <= 0)
                        return false;
                    got.append(buffer.data(), static_cast<size_t>(n));
                    return true;
                }
                return false;
            };
            const auto start = Clock::now();
            if (c.reading == Reading::Pauses) {
                // Held back by the cap first, then the pause runs on.
                settle([&] { return std::min(pair.host.IsReadable(0, 0), kHeldForHost); }, kHeldForHost, 10s);
                for (int i = 1; i <= c.cuts; ++i) {
                    std::this_thread::sleep_until(start + kPause * i / (c.cuts + 1));
                    cutNow();
                }
                std::this_thread::sleep_until(start + kPause);
                heldAtPauseEnd = pair.host.IsReadable(0, 0);
            } else if (c.reading == Reading::AfterWriting) {
                for (size_t at = 0; at < back.size();) {
                    if (c.cuts > 0 && at < back.size() / 2 && at + 40000 >= back.size() / 2)
                        cutNow();
                    const size_t n = std::min<size_t>(40000, back.size() - at);
                    if (pair.host.Write(const_cast<char*>(back.data() + at), static_cast<int>(n)) != 0)
                        break;
                    at += n;
                    writtenBack = at;
                }
                heldAtPauseEnd = pair.host.IsReadable(0, 0);
                if (c.cuts == 0)
                    std::this_thread::sleep_for(std::chrono::seconds(2 * kLineCheck));
            } else if (c.reading == Reading::Crawls) {
                bool cutDone = c.cuts == 0;
                while (Clock::now() < start + kCrawl && got.size() < data.size()) {
                    if (!readSome(4096))
                        return;
                    if (!cutDone && Clock::now() >= start + kCrawl / 2) {
                        cutNow();
                        cutDone = true;
                    }
                    std::this_thread::sleep_for(250ms);
                }
            } else {
                while (got.size() < data.size() / 4)
                    if (!readSome(65536))
                        return;
                if (c.option == 10001) {
                    EXPECT_EQ(pair.viewer.SetOpt(10000, 10001, nullptr, 0), 0);
                } else {
                    int64_t changed = kStartTimes.at(c.option) + 1;
                    EXPECT_EQ(pair.viewer.SetOpt(9000, c.option, &changed, 8), 0);
                    EXPECT_EQ(pair.host.SetOpt(9000, c.option, &changed, 8), 0);
                    cutNow();
                }
            }
            while (got.size() < data.size())
                if (!readSome(65536))
                    return;
        });
        const bool ended = reading.wait_for(bothWays ? kWriteFirstLife : 180s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the host's program did not end";
        if (!ended) {
            pair.viewer.CloseSession();
            pair.host.CloseSession();
        }
        reading.get();
        // A writer still waiting has nothing more to give: the session ends.
        if (writing.wait_for(10s) != std::future_status::ready) {
            pair.viewer.CloseSession();
            pair.host.CloseSession();
        }
        writing.get();
        if (readingBack.wait_for(10s) != std::future_status::ready) {
            pair.viewer.CloseSession();
            pair.host.CloseSession();
        }
        readingBack.get();

        const size_t failedViewer = pair.viewerStates.count(3), failedHost = pair.hostStates.count(3);
        if (c.reading == Reading::Steady || c.cuts > 0) {
            // (A life that did not end was closed: no reconnection comes.)
            EXPECT_TRUE(pair.reconnected(1, ended ? 30s : 0s)) << pair.viewerLog.all() << pair.hostLog.all();
        } else {
            // A host held back by the cap while bytes wait is no dead line,
            // nor a viewer whose writer waits for such a host.
            EXPECT_EQ(pair.hostLog.count("line disconnected!!"), 0u) << pair.hostLog.all();
            if (bothWays) {
                EXPECT_EQ(pair.viewerLog.count("line disconnected!!"), 0u) << pair.viewerLog.all();
            }
        }
        EXPECT_EQ(failedViewer + failedHost, 0u) << pair.viewerLog.all() << pair.hostLog.all();
        EXPECT_EQ(pair.hostLog.count("re-login refused") + pair.viewerLog.count("re-login refused"), 0u);
        EXPECT_EQ(written, data.size());
        EXPECT_EQ(got.size(), written);
        const size_t same = static_cast<size_t>(
            std::mismatch(got.begin(), got.begin() + static_cast<long>(std::min(got.size(), data.size())), data.begin())
                .first -
            got.begin());
        EXPECT_TRUE(got == data.substr(0, got.size()))
            << "the bytes that arrived are not those written, from byte " << same;
        EXPECT_EQ(writtenBack, back.size());
        EXPECT_EQ(gotBack.size(), writtenBack);
        EXPECT_TRUE(gotBack == back.substr(0, gotBack.size())) << "the host's bytes that arrived are not those written";
        if (heldAtPauseEnd >= 0) {
            EXPECT_LE(static_cast<size_t>(heldAtPauseEnd), ReconnectNet::HeldMax());
        }
        // Read past the cap for the host's own writer: an honest peer sends
        // at most a queue's worth past an answer given below the cap.
        if (bothWays) {
            EXPECT_LE(heldAtPauseEnd, c.heldForHost + ReconnectNet::ResendLimit);
        }

        // The session goes on both ways after its life.
        const std::string after = randomBytes(100000, 92);
        if (failedViewer + failedHost == 0 && got == data) {
            EXPECT_EQ(sha256(transfer(pair.host, pair.viewer, after)), sha256(after));
            EXPECT_EQ(sha256(transfer(pair.viewer, pair.host, after, c.nonBlock)), sha256(after));
        }
        std::printf("[ honest life ] %s: written %zu, delivered %zu of %zu; cuts %zu, reconnections viewer %zu host %zu, "
                    "failed viewer %zu host %zu, line-check cuts viewer %zu host %zu, re-logins refused %zu, "
                    "held at the pause's end %d\n",
                    c.name, written, got.size(), data.size(), cuts, pair.viewerStates.count(2),
                    pair.hostStates.count(2), failedViewer, failedHost, pair.viewerLog.count("line disconnected!!"),
                    pair.hostLog.count("line disconnected!!"),
                    pair.hostLog.count("re-login refused") + pair.viewerLog.count("re-login refused"), heldAtPauseEnd);
        if (bothWays)
            std::printf("[ honest life ] %s: the host's program wrote %zu, the viewer's got %zu of %zu\n", c.name,
                        writtenBack, gotBack.size(), back.size());
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
    // Every descriptor of the sessions is closed (the double lets go of a
    // pair's legs a moment after both ended).
    EXPECT_EQ(settle(openDescriptorCount, before.descriptors, 20s), before.descriptors);
    const Figures highest = sampler.stop();
    const Figures after = processFigures();
    std::printf("[ honest life ] %s: threads %d/%d/%d, virtual KiB %ld/%ld/%ld, mappings %d/%d/%d, descriptors "
                "%d/%d/%d (before/highest/after)\n",
                c.name, before.threads, highest.threads, after.threads, before.virtualKiB, highest.virtualKiB,
                after.virtualKiB, before.mappings, highest.mappings, after.mappings, before.descriptors,
                highest.descriptors, after.descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Lives, Pd45HonestLife,
    ::testing::Values(LifeCase{"PausesTwoMinutes", Reading::Pauses, 0, 0},
                      LifeCase{"PausesThroughACut", Reading::Pauses, 1, 0},
                      LifeCase{"PausesThroughACutLookalike", Reading::Pauses, 1, 0, 3},
                      LifeCase{"PausesThroughACutRealTls", Reading::Pauses, 1, 0, 6},
                      LifeCase{"CrawlsThroughACut", Reading::Crawls, 1, 0},
                      LifeCase{"NonBlockWriterPausesThroughTwoCuts", Reading::Pauses, 2, 0, 2, true},
                      LifeCase{"SetsViewerWait", Reading::Steady, 0, 9001},
                      LifeCase{"SetsViewerRecoverWait", Reading::Steady, 0, 9002},
                      LifeCase{"SetsHostWait", Reading::Steady, 0, 9003},
                      LifeCase{"SetsHostRecoverWait", Reading::Steady, 0, 9004},
                      LifeCase{"SetsLineCheckWait", Reading::Steady, 0, 9005},
                      LifeCase{"SetsViewerFirstConnectWait", Reading::Steady, 0, 9006},
                      LifeCase{"SetsViewerFailConnectWait", Reading::Steady, 0, 9007},
                      LifeCase{"SetsHostFirstConnectWait", Reading::Steady, 0, 9008},
                      LifeCase{"SetsHostFailConnectWait", Reading::Steady, 0, 9009},
                      LifeCase{"SetsLineCheckWaitEx", Reading::Steady, 0, 9010},
                      LifeCase{"SetsLineCheckSlowNet", Reading::Steady, 0, 9011},
                      LifeCase{"EnforcesAReconnection", Reading::Steady, 0, 10001},
                      LifeCase{"WritesThenReads", Reading::AfterWriting, 0, 0},
                      LifeCase{"WritesThenReadsThroughACut", Reading::AfterWriting, 1, 0},
                      LifeCase{"WritesThenReadsLookalike", Reading::AfterWriting, 0, 0, 3},
                      LifeCase{"WritesThenReadsThroughACutLookalike", Reading::AfterWriting, 1, 0, 3},
                      LifeCase{"WritesThenReadsRealTls", Reading::AfterWriting, 0, 0, 6},
                      LifeCase{"WritesThenReadsThroughACutRealTls", Reading::AfterWriting, 1, 0, 6},
                      LifeCase{"WritesThenReadsAtTheRealCap", Reading::AfterWriting, 0, 0, 2, false, kRealCap},
                      LifeCase{"WritesThenReadsThroughACutAtTheRealCap", Reading::AfterWriting, 1, 0, 2, false, kRealCap},
                      LifeCase{"WritesThenReadsLookalikeAtTheRealCap", Reading::AfterWriting, 0, 0, 3, false, kRealCap},
                      LifeCase{"WritesThenReadsThroughACutLookalikeAtTheRealCap", Reading::AfterWriting, 1, 0, 3, false,
                               kRealCap},
                      LifeCase{"WritesThenReadsRealTlsAtTheRealCap", Reading::AfterWriting, 0, 0, 6, false, kRealCap},
                      LifeCase{"WritesThenReadsThroughACutRealTlsAtTheRealCap", Reading::AfterWriting, 1, 0, 6, false,
                               kRealCap}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
