// The relay and direct transports on their own: a long write through a real
// TLS server (openssl s_server), message reads with odd framing, closing
// twice, and the direct path's handshake in both roles over non-blocking
// descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RelayServer.h"
#include "TestHarness.h"
#include "connect_packer.h"
#include "error_controller.h"
#include "p2p_network.h"
#include "p2p_server_key.h"
#include "relay_network.h"

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using namespace std::chrono_literals;

namespace {

std::string Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + (i * 31 + i / 977) % 26);
    return s;
}

TEST(TransportTest, LongWriteArrivesOnceAndInOrder)
{
    TempDir dir("zknet-transport");
    ChildProcess::Options quiet;
    quiet.stdoutFile = dir / "req.out";
    quiet.stderrFile = dir / "req.err";
    ChildProcess req({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=localhost", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
                     quiet);
    ASSERT_TRUE(req.wait(30s));
    ASSERT_EQ(mkfifo((dir / "stdin").c_str(), 0600), 0);
    const int port = curalis::testing::freeTcpPort();
    ChildProcess::Options options;
    options.stdinFile = dir / "stdin";
    options.stdoutFile = dir / "received";
    options.stderrFile = dir / "server.err";
    ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-quiet"},
                        options);
    ASSERT_TRUE(server.waitForListener(port, 10s));

    RelayNetwork relay(1);
    ASSERT_EQ(relay.Connect("127.0.0.1", std::to_string(port).c_str(), 2000), 0);
    // Larger than a TLS record (16384): the rest resumes at the offset.
    const std::string data = Bytes(40000);
    EXPECT_EQ(relay.Write(reinterpret_cast<const unsigned char*>(data.data()), 40000, 0), 40000);
    std::string received;
    for (int i = 0; i < 500 && received.size() < data.size(); ++i) {
        std::this_thread::sleep_for(10ms);
        received = curalis::testing::readFile(dir / "received").value_or("");
    }
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "bytes lost, repeated or out of order";
    EXPECT_EQ(relay.Disconnect(), 0);
    EXPECT_EQ(relay.Disconnect(), -1) << "nothing open any more";
    EXPECT_FALSE(relay.IsOpen());
}

TEST(TransportTest, MessageReadsTakeTheAnnouncedBodyAndRefuseBadFraming)
{
    curalis::testing::relay::RelayServer double_;
    int port = double_.Start();
    ASSERT_GT(port, 0);
    RelayNetwork relay(1);
    ASSERT_EQ(relay.Connect("127.0.0.1", std::to_string(port).c_str(), 2000), 0);
    ZKPSnet::ConnectPacker connect(2);
    connect.set_protocol_name("zknet");
    connect.set_phase_space_id("room");
    ByteBuf out(256, 4096);
    connect.Packing(out);
    ASSERT_EQ(relay.Write(reinterpret_cast<const unsigned char*>(out.Array()), out.Length(), 1000), out.Length());
    ByteBuf in(64, 1 << 20);
    FixedPacker header;
    ASSERT_GT(relay.ReadData(in, header, 5000), 0);
    const uint32_t tag = header.tag_number();
    ASSERT_NE(tag, 0u);

    // A binary message of 300 body bytes: the header (type and version, tag,
    // whole, 300 in two length bytes), then the body.
    std::string message = std::string("\xB2\0\0\0\0\x01\xAC\x02", 8) + Bytes(300);
    ASSERT_EQ(message.size(), 308u);
    ASSERT_TRUE(double_.SendRaw(tag, message));
    in.Clear();
    EXPECT_GT(relay.ReadData(in, header, 5000), 0);
    EXPECT_EQ(in.Length(), 308);
    EXPECT_EQ(header.remaining_length(), 300);

    // Nothing comes: the quiet interval's time-out code.
    in.Clear();
    EXPECT_EQ(relay.ReadData(in, header, 200), -0x6800);

    // A remaining length of five bytes is refused, nothing thrown.
    ASSERT_TRUE(double_.SendRaw(tag, std::string("\x32\0\0\0\0\0\xFF\xFF\xFF\xFF\x01", 11)));
    in.Clear();
    EXPECT_EQ(relay.ReadData(in, header, 5000), -1);
}

// Both roles of the direct path's TLS over a pair of non-blocking sockets,
// as the connect race hands them over.
TEST(TransportTest, DirectPathHandshakeInBothRolesOverNonBlockingSockets)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    P2PNetwork server(1), client(2);
    server.SetSocket(pair[0]);
    client.SetSocket(pair[1]);
    auto served = std::async(std::launch::async, [&] { return server.SSLHandshakeServer(); });
    EXPECT_EQ(client.SSLHandshakeClient(), 0);
    EXPECT_EQ(served.get(), 0);

    const std::string there = Bytes(50000), back = Bytes(777);
    auto reader = std::async(std::launch::async, [&] {
        std::string got(there.size(), '\0');
        int r = server.Read(reinterpret_cast<unsigned char*>(got.data()), static_cast<unsigned>(got.size()), 5000);
        return r == static_cast<int>(got.size()) ? got : std::string();
    });
    EXPECT_EQ(client.Write(reinterpret_cast<const unsigned char*>(there.data()), there.size(), 0),
              static_cast<int>(there.size()));
    EXPECT_TRUE(reader.get() == there);
    EXPECT_EQ(server.Write(reinterpret_cast<const unsigned char*>(back.data()), back.size(), 0),
              static_cast<int>(back.size()));
    std::string got(back.size(), '\0');
    EXPECT_EQ(client.Read(reinterpret_cast<unsigned char*>(got.data()), got.size(), 5000),
              static_cast<int>(back.size()));
    EXPECT_EQ(got, back);
    EXPECT_EQ(server.Disconnect(), 0);
    EXPECT_EQ(server.Disconnect(), -1);
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "the transport closed its socket";

}

// What the peer took is what the transport handed to the socket less what
// the socket still holds. A send between the two readings must not count as
// taken: here one lands right after each reading of the socket's queue,
// while the peer reads nothing. Read the other way round (the queue first)
// each send showed as that many bytes taken.
class SendsWhileCounting : public P2PNetwork {
public:
    using P2PNetwork::P2PNetwork;
    std::atomic<bool> armed{false};

protected:
    long long QueuedInSocket(int fd) override
    {
        const long long queued = P2PNetwork::QueuedInSocket(fd);
        if (armed.load()) {
            const std::string piece(100, 's');
            EXPECT_EQ(Write(reinterpret_cast<const unsigned char*>(piece.data()), 100, 0), 100);
        }
        return queued;
    }
};

TEST(TransportTest, ASendWhileTheTakenBytesAreCountedIsNoProgress)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    P2PNetwork far(1);
    SendsWhileCounting near(2);
    far.SetSocket(pair[0]);
    near.SetSocket(pair[1]);
    auto served = std::async(std::launch::async, [&] { return far.SSLHandshakeServer(); });
    ASSERT_EQ(near.SSLHandshakeClient(), 0);
    ASSERT_EQ(served.get(), 0);
    const std::string unread = Bytes(3000);
    ASSERT_EQ(near.Write(reinterpret_cast<const unsigned char*>(unread.data()), 3000, 0), 3000);

    const long long taken = near.BytesTaken();
    near.armed = true;
    for (int i = 0; i < 5; ++i)
        EXPECT_LE(near.BytesTaken(), taken) << "a send counted as taken, reading " << i;
    near.armed = false;
    EXPECT_EQ(near.Disconnect(), 0);
    EXPECT_EQ(far.Disconnect(), 0);
}

// The server side presents a P-256 key and certificate made for its client
// instance: what a real TLS client (openssl s_client) is shown is that
// certificate, and two instances never share a key.
TEST(TransportTest, DirectPathServerPresentsAKeyOfItsOwn)
{
    std::string error;
    std::shared_ptr<const P2pServerKey> key = P2pServerKey::Make(&error);
    ASSERT_TRUE(key) << error;
    std::shared_ptr<const P2pServerKey> other = P2pServerKey::Make(&error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(key->key(), other->key());
    EXPECT_NE(key->certificate(), other->certificate());

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    TempDir dir("zknet-p2p");
    ChildProcess::Options options;
    options.stdoutFile = dir / "shown";
    options.stderrFile = dir / "client.err";
    options.stdinFile = "/dev/null";
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                         "-showcerts"},
                        options);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);
    P2PNetwork server(1);
    server.SetServerKey(key);
    server.SetSocket(fd);
    EXPECT_EQ(server.SSLHandshakeServer(), 0);
    EXPECT_EQ(server.Disconnect(), 0);
    ASSERT_TRUE(client.wait(20s));
    auto shown = curalis::testing::readFile(dir / "shown");
    ASSERT_TRUE(shown);
    const std::string pem = key->certificate().substr(0, key->certificate().find('\0'));
    EXPECT_NE(shown->find(pem), std::string::npos) << *shown;
    EXPECT_NE(shown->find("256 bit"), std::string::npos) << *shown;
}

// Each side of the direct path accepts only the certificate that the peer's
// candidates announced (the server then asks the client for one); without an
// announced hash nothing is checked. A side that refuses its peer fails its
// handshake; the other side, done by then, gets no data, only the end.
TEST(TransportTest, DirectPathSidesAcceptOnlyTheAnnouncedCertificate)
{
    std::string error;
    std::shared_ptr<const P2pServerKey> server_key = P2pServerKey::Make(&error);
    ASSERT_TRUE(server_key) << error;
    std::shared_ptr<const P2pServerKey> client_key = P2pServerKey::Make(&error);
    ASSERT_TRUE(client_key) << error;
    std::shared_ptr<const P2pServerKey> other_key = P2pServerKey::Make(&error);
    ASSERT_TRUE(other_key) << error;
    ASSERT_EQ(server_key->certificate_sha256().size(), 64u);
    EXPECT_NE(server_key->certificate_sha256(), client_key->certificate_sha256());
    struct Case {
        const char* name;
        std::shared_ptr<const P2pServerKey> client_shows;
        std::string server_expects;  // hash of the client's certificate
        std::string client_expects;  // hash of the server's certificate
        bool server_accepts;
        bool client_accepts;
    } cases[] = {
        {"nothing announced", client_key, "", "", true, true},
        {"both announced", client_key, client_key->certificate_sha256(), server_key->certificate_sha256(), true,
         true},
        {"the server is another", client_key, client_key->certificate_sha256(), other_key->certificate_sha256(),
         true, false},
        {"the client is another", client_key, other_key->certificate_sha256(), server_key->certificate_sha256(),
         false, true},
        {"the client shows none", nullptr, client_key->certificate_sha256(), server_key->certificate_sha256(),
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        P2PNetwork server(1), client(2);
        server.SetSocket(pair[0]);
        client.SetSocket(pair[1]);
        server.SetServerKey(server_key);
        server.SetPeerCertificateHash(c.server_expects);
        client.SetServerKey(c.client_shows);
        client.SetPeerCertificateHash(c.client_expects);
        auto served = std::async(std::launch::async, [&] { return server.SSLHandshakeServer(); });
        const int client_result = client.SSLHandshakeClient();
        const int server_result = served.get();
        EXPECT_EQ(server_result == 0, c.server_accepts) << server_result;
        EXPECT_EQ(client_result == 0, c.client_accepts) << client_result;
        // Data flows only between two sides that accepted each other.
        const std::string text = "host data";
        if (c.client_accepts && c.server_accepts) {
            ASSERT_EQ(client.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0),
                      static_cast<int>(text.size()));
            std::string got(text.size(), '\0');
            EXPECT_EQ(server.Read(reinterpret_cast<unsigned char*>(got.data()), got.size(), 5000),
                      static_cast<int>(text.size()));
            EXPECT_EQ(got, text);
        } else {
            P2PNetwork& accepted = c.client_accepts ? client : server;
            P2PNetwork& refused = c.client_accepts ? server : client;
            EXPECT_LT(refused.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0), 0);
            std::string got(text.size(), '\0');
            EXPECT_LT(accepted.Read(reinterpret_cast<unsigned char*>(got.data()), got.size(), 5000), 0);
        }
    }
}

TEST(TransportTest, ConnectFailuresAndTheirCodes)
{
    ErrCtrl::GetInstance()->SetError(ZKNET_NO_ERROR);
    RelayNetwork refused(1);
    EXPECT_EQ(refused.Connect("127.0.0.1", std::to_string(curalis::testing::freeTcpPort()).c_str(), 2000), -0x45);
    EXPECT_EQ(ErrCtrl::GetInstance()->GetLastError(), ZKNET_NO_ERROR) << "a refusal sets nothing";
    mbedtls_net_context ctx;
    EXPECT_EQ(mbedtls_net_connect_timeout(&ctx, "127.0.0.1", "not-a-port", 0, 1000), -0x52);
    EXPECT_EQ(ctx.fd, -1);
    RelayNetwork unresolved(1);
    EXPECT_EQ(unresolved.Connect("127.0.0.1", "not-a-port", 1000), -0x52);
    EXPECT_EQ(ErrCtrl::GetInstance()->GetLastError(), ZKNET_ERR_RESOLVE_HOST);
}

}  // namespace
