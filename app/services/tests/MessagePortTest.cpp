// Message ports over real sockets: replies, the result codes of every
// failure, and the 3 s limits for a silent service and a stalled reader.
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestHarness.h"
#include "util/MessagePort.h"

using namespace std::chrono_literals;
using curalis::platform::IpcConnection;
using curalis::platform::IpcListener;

namespace {

// Test delegate: it gives no answer for an empty request and an upper-cased copy of any other
// request, so each reply shows that the request reached the delegate.
struct Upper : MessagePortServiceDelegate {
    std::optional<MessagePortData> responseFromRequestData(const MessagePortData& request) override
    {
        if (request.empty()) {
            return std::nullopt;
        }
        MessagePortData out = request;
        for (auto& c : out) {
            // std::toupper on each byte value turns ASCII letters into capitals and leaves the
            // other bytes as they are.
            c = static_cast<std::uint8_t>(std::toupper(c));
        }
        return out;
    }
};

// Points CURALIS_RUNTIME_DIR at a folder inside the test's own temporary directory; TearDown
// unsets it so later tests do not inherit it.
class MessagePort : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("CURALIS_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1); }
    void TearDown() override { ::unsetenv("CURALIS_RUNTIME_DIR"); }
    curalis::testing::TempDir dir_{"curalis-port"};
};

// Copies the characters as raw bytes with no terminator; "" gives an empty request.
MessagePortData bytes(const std::string& s)
{
    return MessagePortData(s.begin(), s.end());
}

}  // namespace

// Result codes as these checks show them: 0 on success, 1 when no service is connected, 3 when an
// awaited reply never comes.
TEST_F(MessagePort, RequestsGetTheDelegatesAnswer)
{
    MessagePortClient client;
    MessagePortData reply{1};
    EXPECT_EQ(client.sendMessagePortData(bytes("x"), true, &reply), 1) << "never connected";
    // No one serves this name yet, so the connect fails and the next send still reports 1.
    EXPECT_FALSE(client.connectService("com.talmoro.test.port"));
    EXPECT_EQ(client.sendMessagePortData(bytes("x"), false), 1);

    Upper upper;
    MessagePortService service;
    service.setDelegate(&upper);
    ASSERT_TRUE(service.startServiceWithName("com.talmoro.test.port"));
    ASSERT_TRUE(client.connectService("com.talmoro.test.port"));
    EXPECT_EQ(client.sendMessagePortData(bytes("hello"), true, &reply), 0);
    EXPECT_EQ(reply, bytes("HELLO"));
    // The delegate answers an empty request with nullopt, and the client sees that as an empty
    // reply with result 0.
    EXPECT_EQ(client.sendMessagePortData(bytes(""), true, &reply), 0);
    EXPECT_TRUE(reply.empty()) << "no answer from the delegate is an empty reply";
    EXPECT_EQ(client.sendMessagePortData(bytes("fire and forget"), false), 0);
    // This calls the delegate directly, with no socket in between.
    EXPECT_EQ(service.getResponseDataFromRequest(bytes("direct")), bytes("DIRECT"));

    service.stopService();
    // Once the service is stopped, a send that waits for a reply ends with 3.
    EXPECT_EQ(client.sendMessagePortData(bytes("gone"), true, &reply), 3);
    client.disconnectService();
    // After disconnectService the client is back in the never-connected state, so the result is 1
    // again.
    EXPECT_EQ(client.sendMessagePortData(bytes("x"), true, &reply), 1);
}

TEST_F(MessagePort, ASilentServiceAndAStalledReaderRunIntoTheLimits)
{
    // Accepts and never reads: neither a reply nor room for a large request.
    std::vector<std::shared_ptr<IpcConnection>> held;
    // The accept callback can run on another thread, so the mutex guards held, which keeps every
    // accepted connection open.
    std::mutex m;
    auto listener = IpcListener::listenNamed(
        "com.talmoro.test.silent",
        [&](std::shared_ptr<IpcConnection> l) {
            std::lock_guard lock(m);
            held.push_back(std::move(l));
        },
        {});
    ASSERT_TRUE(listener);
    MessagePortClient client;
    ASSERT_TRUE(client.connectService("com.talmoro.test.silent"));
    MessagePortData reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.sendMessagePortData(bytes("anyone?"), true, &reply), 3);
    // The lower bound is 2900 ms rather than 3 s to leave slack for timer granularity while still
    // showing that the wait ran out its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);

    start = std::chrono::steady_clock::now();
    // 3 MiB is more than a peer that never reads can take in, so the write stalls until the limit
    // and reports 2.
    EXPECT_EQ(client.sendMessagePortData(MessagePortData(3 * 1024 * 1024, 'x'), false), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}
