// The relay test double, driven by a raw OpenSSL client: join, member list,
// In/Out events, forwarding to everyone and to target lists (whole and in
// fragments), keep-alive, the Destory echo, and the scripted faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <optional>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "RelayServer.h"
#include "TestHarness.h"
#include "binary_packer.h"
#include "conn_ack_packer.h"
#include "connect_packer.h"
#include "disconnect_packer.h"
#include "phase_space_destory_packer.h"
#include "phase_space_in_event_packer.h"
#include "phase_space_out_event_packer.h"
#include "phase_space_sync_req_packer.h"
#include "phase_space_sync_resp_packer.h"
#include "ping_request_packer.h"
#include "ping_response_packer.h"
#include "text_packer.h"

using namespace ZKPSnet;
using curalis::testing::relay::Faults;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using namespace std::chrono_literals;

namespace {

// A member's side of the wire: TLS over a loopback socket, messages framed
// with the library's packet classes.
class RawClient {
public:
    explicit RawClient(uint8_t version = 2) : version_(version) {}
    ~RawClient() { Close(); }

    // receive_buffer: the socket's receive buffer size, 0 for the default.
    bool Connect(int port, std::chrono::milliseconds timeout = 5000ms, int receive_buffer = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return false;
        SetTimeout(timeout);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the double's certificate is made on the fly
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }

    void SetTimeout(std::chrono::milliseconds timeout)
    {
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    void Close()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            close(fd_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        fd_ = -1;
    }

    bool SendBytes(const std::string& bytes)
    {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    bool Send(Packer& packer, const std::string& payload = "")
    {
        ByteBuf buf(1024, 1 << 20);
        if (!packer.Packing(buf))
            return false;
        return SendBytes(std::string(buf.Array(), buf.WriterIndex()) + payload);
    }

    // The next whole message (header included), or nothing on time-out or close.
    std::optional<std::string> Next()
    {
        for (;;) {
            if (in_.size() >= 7) {
                ByteBuf buf(in_.data(), static_cast<int>(in_.size()), static_cast<int>(in_.size()), true);
                FixedPacker header;
                if (header.Unpack(buf) && buf.ReadableBytes() >= header.remaining_length()) {
                    size_t length = buf.ReaderIndex() + header.remaining_length();
                    std::string frame = in_.substr(0, length);
                    in_.erase(0, length);
                    return frame;
                }
            }
            char chunk[16384];
            int n = SSL_read(ssl_, chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            in_.append(chunk, n);
        }
    }

    // Reads the next message into packer; false when none came or it did not parse.
    template <typename P> bool Expect(P& packer, std::string* payload = nullptr)
    {
        auto frame = Next();
        if (!frame)
            return false;
        last_ = *frame;
        ByteBuf buf(last_.data(), static_cast<int>(last_.size()), static_cast<int>(last_.size()), true);
        if (!packer.Unpack(buf))
            return false;
        if (payload != nullptr)
            *payload = std::string(buf.ReadableArray(), buf.ReadableBytes());
        return true;
    }

    // CONNECT into a phase space; returns the tag from CONNACK, 0 when refused.
    uint32_t Join(const std::string& room, const std::string& identifier, const std::string& behavior = "viewer")
    {
        ConnectPacker connect(version_);
        connect.set_protocol_name(PROTOCOL_NAME);
        connect.set_phase_space_id(room);
        connect.set_identifier_id(identifier);
        connect.set_behavior_type(behavior);
        EXPECT_TRUE(Send(connect));
        ConnAckPacker ack(version_);
        EXPECT_TRUE(Expect(ack));
        EXPECT_EQ(ack.message_type(), 2);
        return ack.login_result() == 1 ? ack.tag_number() : 0;
    }

    nlohmann::json Sync()
    {
        PhaseSpaceSyncReqPacker request(version_);
        EXPECT_TRUE(Send(request));
        PhaseSpaceSyncRespPacker response(version_);
        EXPECT_TRUE(Expect(response));
        return nlohmann::json::parse(response.member_list());
    }

    const std::string& last() const { return last_; }
    uint8_t version() const { return version_; }

private:
    uint8_t version_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string in_;
    std::string last_;
};

std::string Targets(std::initializer_list<uint32_t> tags)
{
    nlohmann::json list = nlohmann::json::array();
    for (uint32_t t : tags)
        list.push_back({{"instant_tag", t}});
    return list.dump(1, '\t') + "\n";
}

bool SendText(RawClient& client, const std::string& targets, const char* text)
{
    TextPacker packer(client.version());
    packer.set_fragment_type(kFragmentWhole);
    packer.set_node_number(1);
    packer.set_member_list(targets);
    packer.set_text_message(text);
    return client.Send(packer);
}

TEST(RelayDoubleTest, MembersJoinSyncExchangeAndLeave)
{
    RelayServer relay;
    int port = relay.Start();
    ASSERT_GT(port, 0);

    RawClient a, b, c(1);
    ASSERT_TRUE(a.Connect(port));
    uint32_t tag_a = a.Join("room", "alice", "host");
    ASSERT_NE(tag_a, 0u);
    EXPECT_EQ(a.Sync(), nlohmann::json::array());

    ASSERT_TRUE(b.Connect(port));
    uint32_t tag_b = b.Join("room", "bob");
    ASSERT_NE(tag_b, 0u);
    EXPECT_NE(tag_b, tag_a);
    PhaseSpaceInEventPacker in_b(2);
    ASSERT_TRUE(a.Expect(in_b));
    EXPECT_EQ(in_b.tag_number(), tag_b);
    EXPECT_EQ(in_b.identifier_id(), "bob");
    EXPECT_EQ(in_b.behavior_type(), "viewer");
    nlohmann::json list = b.Sync();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["instant_tag"], tag_a);
    EXPECT_EQ(list[0]["identifier_id"], "alice");
    EXPECT_EQ(list[0]["behavior_type"], "host");
    EXPECT_EQ(list[0]["phase_space_id"], "room");
    EXPECT_EQ(list[0]["protocol_name"], "zknet");
    EXPECT_EQ(list[0]["protocol_version"], 2);

    // A member of another phase space sees none of this room.
    RawClient outsider;
    ASSERT_TRUE(outsider.Connect(port));
    ASSERT_NE(outsider.Join("elsewhere", "olga"), 0u);
    EXPECT_EQ(outsider.Sync(), nlohmann::json::array());

    ASSERT_TRUE(c.Connect(port));
    uint32_t tag_c = c.Join("room", "carol");
    ASSERT_NE(tag_c, 0u);
    PhaseSpaceInEventPacker in_c(2);
    ASSERT_TRUE(a.Expect(in_c));
    EXPECT_EQ(in_c.tag_number(), tag_c);
    ASSERT_TRUE(b.Expect(in_c));
    EXPECT_EQ(in_c.identifier_id(), "carol");
    EXPECT_EQ(c.Sync().size(), 2u);

    // Everyone: an empty member list. The relay stamps the sender's real tag.
    ASSERT_TRUE(SendText(a, "", "to all"));
    for (RawClient* r : {&b, &c}) {
        TextPacker got(2);
        ASSERT_TRUE(r->Expect(got));
        EXPECT_EQ(got.text_message(), "to all");
        EXPECT_EQ(got.tag_number(), tag_a);
        EXPECT_EQ(got.node_number(), 1);
    }

    // Target lists: only the named members get it.
    ASSERT_TRUE(SendText(a, Targets({tag_c}), "only carol"));
    TextPacker to_c(1);
    ASSERT_TRUE(c.Expect(to_c));
    EXPECT_EQ(to_c.text_message(), "only carol");
    PingRequestPacker ping(2);
    ASSERT_TRUE(b.Send(ping));
    auto next_for_b = b.Next();
    ASSERT_TRUE(next_for_b.has_value());
    EXPECT_EQ(static_cast<uint8_t>((*next_for_b)[0]) >> 4, 4) << "bob got something other than the keep-alive answer";

    // A fragmented binary message reaches its target piece by piece, in order.
    const uint8_t pieces[] = {kFragmentFirst, kFragmentMiddle, kFragmentLast};
    for (int i = 0; i < 3; ++i) {
        BinaryPacker piece(2);
        piece.set_fragment_type(pieces[i]);
        piece.set_member_list(Targets({tag_b}));
        piece.set_data_size(9);
        piece.add_remaining_length(3);
        ASSERT_TRUE(a.Send(piece, std::string(3, static_cast<char>('a' + i))));
    }
    for (int i = 0; i < 3; ++i) {
        BinaryPacker got(2);
        std::string payload;
        ASSERT_TRUE(b.Expect(got, &payload));
        EXPECT_EQ(got.fragment_type(), pieces[i]);
        EXPECT_EQ(got.data_size(), 9u);
        EXPECT_EQ(payload, std::string(3, static_cast<char>('a' + i)));
    }

    // Destory goes out, the member echoes it unchanged.
    ASSERT_TRUE(relay.SendDestory(tag_a));
    PhaseSpaceDestoryPacker destory(2);
    ASSERT_TRUE(a.Expect(destory));
    EXPECT_EQ(destory.event(), kPhaseSpaceDestory);
    ASSERT_TRUE(a.SendBytes(a.last()));
    EXPECT_TRUE(relay.WaitFor(
        [&](const Received& r) { return r.member == tag_a && r.frame.type == 12 && r.frame.event() == 7; }, 5000ms));

    // Leaving: DISCONNECT is a user request; a dropped connection is not.
    DisconnectPacker bye(2);
    ASSERT_TRUE(b.Send(bye));
    PhaseSpaceOutEventPacker out_v2(2);
    ASSERT_TRUE(a.Expect(out_v2));
    EXPECT_EQ(out_v2.tag_number(), tag_b);
    EXPECT_EQ(out_v2.identifier_id(), "bob");
    EXPECT_EQ(out_v2.disconnect_type(), 1);
    PhaseSpaceOutEventPacker out_v1(1);
    ASSERT_TRUE(c.Expect(out_v1));
    EXPECT_EQ(out_v1.version(), 1);
    EXPECT_EQ(out_v1.tag_number(), tag_b);
    EXPECT_EQ(c.last().size(), 7u + 12u + 3u) << "a version 1 Out event carries no disconnect type";

    c.Close();
    PhaseSpaceOutEventPacker dropped(2);
    ASSERT_TRUE(a.Expect(dropped));
    EXPECT_EQ(dropped.tag_number(), tag_c);
    EXPECT_EQ(dropped.disconnect_type(), 4);
    EXPECT_EQ(relay.Members("room"), std::vector<uint32_t>{tag_a});

    ASSERT_TRUE(a.Send(ping));
    auto pong = a.Next();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, std::string("\x42\0\0\0\0\0\0", 7));
}

TEST(RelayDoubleTest, ScriptedFaults)
{
    struct Case {
        const char* name;
        Faults faults;
    };
    Faults deny;
    deny.deny_login = true;
    Faults close_after;
    close_after.close_after_connack = true;
    Faults silent_tls;
    silent_tls.silent_after_tls = true;
    Faults silent_tcp;
    silent_tcp.silent_after_tcp = true;
    Faults no_pings;
    no_pings.ignore_pings = true;

    {
        RelayServer relay(deny);
        RawClient client;
        ASSERT_TRUE(client.Connect(relay.Start()));
        EXPECT_EQ(client.Join("room", "x"), 0u) << "login was not denied";
        EXPECT_TRUE(relay.Members("room").empty());
    }
    {
        RelayServer relay(close_after);
        RawClient client;
        ASSERT_TRUE(client.Connect(relay.Start()));
        EXPECT_NE(client.Join("room", "x"), 0u);
        EXPECT_FALSE(client.Next().has_value()) << "the connection stayed open";
    }
    {
        RelayServer relay(silent_tls);
        RawClient client;
        ASSERT_TRUE(client.Connect(relay.Start()));
        client.SetTimeout(300ms);
        ConnectPacker connect(2);
        ASSERT_TRUE(client.Send(connect));
        EXPECT_FALSE(client.Next().has_value()) << "a silent relay answered";
    }
    {
        RelayServer relay(silent_tcp);
        RawClient client;
        EXPECT_FALSE(client.Connect(relay.Start(), 300ms)) << "TLS completed against a silent relay";
        // The kernel completes the connection before the relay's thread
        // takes it, which a loaded machine may leave until after the
        // client gave up.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (relay.AcceptedConnections() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(relay.AcceptedConnections(), 1);
    }
    {
        RelayServer relay(no_pings);
        RawClient client;
        ASSERT_TRUE(client.Connect(relay.Start()));
        ASSERT_NE(client.Join("room", "x"), 0u);
        client.SetTimeout(300ms);
        PingRequestPacker ping(2);
        ASSERT_TRUE(client.Send(ping));
        EXPECT_FALSE(client.Next().has_value()) << "a ping was answered";
    }
}

TEST(RelayDoubleTest, StallAndP2pInfoFaults)
{
    Faults faults;
    faults.stall_mid_body_ms = 300;
    faults.drop_p2pinfo = true;
    RelayServer relay(faults);
    int port = relay.Start();
    RawClient a, b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    auto start = std::chrono::steady_clock::now();
    uint32_t tag_a = a.Join("room", "a");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the CONNACK was not held mid-body";
    ASSERT_NE(tag_a, 0u);
    ASSERT_NE(b.Join("room", "b"), 0u);
    PhaseSpaceInEventPacker in(2);
    ASSERT_TRUE(a.Expect(in));

    BinaryPacker candidates(2);
    candidates.set_fragment_type(kFragmentWhole);
    candidates.set_data_size(12);
    candidates.add_remaining_length(12);
    ASSERT_TRUE(a.Send(candidates, std::string("p2pinfo{}\0\0\0", 12)));
    BinaryPacker plain(2);
    plain.set_fragment_type(kFragmentWhole);
    plain.set_data_size(4);
    plain.add_remaining_length(4);
    ASSERT_TRUE(a.Send(plain, "data"));
    BinaryPacker got(2);
    std::string payload;
    ASSERT_TRUE(b.Expect(got, &payload));
    EXPECT_EQ(payload, "data") << "the candidate message was forwarded";
}

// A member that leaves with DISCONNECT and then closes a connection on which
// data for it is still unread (the kernel then sends a reset) while the
// relay still has data queued for it: the relay takes the DISCONNECT that
// came before the reset, and the others hear that the member left by
// request (1), not by time-out (4). The relay program is stopped while both
// arrive, so it finds them together, as a busy relay does.
TEST(RelayDoubleTest, ProgramTakesADisconnectThatCameBeforeAReset)
{
    int port = curalis::testing::freeTcpPort();
    curalis::testing::ChildProcess relay({RELAY_PROGRAM, "--port", std::to_string(port)});
    ASSERT_TRUE(relay.waitForListener(port, 30000ms));
    RawClient leaving, other;
    ASSERT_TRUE(leaving.Connect(port, 5000ms, 4096));  // reads nothing from here on
    const uint32_t tag = leaving.Join("room", "leaving");
    ASSERT_NE(tag, 0u);
    ASSERT_TRUE(other.Connect(port));
    ASSERT_NE(other.Join("room", "other"), 0u);
    ASSERT_EQ(other.Sync().size(), 1u);
    other.SetTimeout(120000ms);  // the relay reads 16 MB before it answers the ping (slow under sanitizers)

    // Far more for the leaving member than its buffers hold; once the relay
    // has answered the ping after it, the rest waits in the relay's queue.
    const std::string chunk(16000, 'd');
    for (int i = 0; i < 1024; ++i) {
        BinaryPacker data(2);
        data.set_fragment_type(kFragmentWhole);
        data.set_data_size(static_cast<uint32_t>(chunk.size()));
        data.add_remaining_length(static_cast<int>(chunk.size()));
        ASSERT_TRUE(other.Send(data, chunk)) << i;
    }
    PingRequestPacker ping(2);
    ASSERT_TRUE(other.Send(ping));
    PingResponsePacker pong(2);
    ASSERT_TRUE(other.Expect(pong));

    relay.signal(SIGSTOP);
    DisconnectPacker disconnect(2);
    ASSERT_TRUE(leaving.Send(disconnect));
    leaving.Close();  // unread data: a reset follows the DISCONNECT
    relay.signal(SIGCONT);

    PhaseSpaceOutEventPacker out(2);
    ASSERT_TRUE(other.Expect(out));
    EXPECT_EQ(out.tag_number(), tag);
    EXPECT_EQ(out.disconnect_type(), 1) << "1: left by request, 4: by time-out";
}

TEST(RelayDoubleTest, ProgramServesOnTheGivenPort)
{
    int port = curalis::testing::freeTcpPort();
    curalis::testing::ChildProcess relay({RELAY_PROGRAM, "--port", std::to_string(port), "--deny-login"});
    ASSERT_TRUE(relay.waitForListener(port, 30000ms));
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.Join("room", "x"), 0u) << "the program ignored --deny-login";
}

}  // namespace
