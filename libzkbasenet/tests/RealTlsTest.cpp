// The real-TLS transport: against openssl s_server and s_client in both
// roles, against itself, the default certificate from its setting, the
// verify flags, the handshake time-out and the error text.
#include "LookalikeWire.h"
#include "LoopbackServer.h"
#include "NetTestSupport.h"
#include "StallingPeers.h"
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <future>
#include <mutex>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using zktest::Fd;
using zktest::Listener;

namespace {

// Empty when no openssl program is found; each test that needs it skips on that.
std::string openssl()
{
    return curalis::testing::findProgram("openssl");
}

// 100 lines of 99 characters and a line feed.
std::string lines10000()
{
    std::string s;
    for (int i = 0; i < 100; ++i) {
        std::string line(99, char('a' + i % 26));
        line[0] = char('A' + i % 26);
        line[98] = char('0' + i % 10);
        s += line + "\n";
    }
    return s;
}

std::string reversedLines(const std::string& text)
{
    std::string out;
    std::size_t start = 0;
    // Treats the text as whole lines, each ended by a line feed, and reverses each line's
    // characters the way openssl s_server -rev echoes them.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        out += std::string(line.rbegin(), line.rend()) + "\n";
        start = end + 1;
    }
    return out;
}

std::filesystem::path defaultCertFile()
{
    return zktest::bundleDir() / "Resources/zkbasenet/default_server_cert.pem";
}

// A TLS server of this library on an accepted descriptor, run on its own thread.
std::future<int> serveTls(ZKNetBaseSocket& server, Listener& listener)
{
    // Runs on its own thread because the server's handshake inside SetSocket needs the client side
    // running at the same time. server and listener are captured by reference and must outlive the
    // future. -100 means nothing connected within the listener's default ten seconds.
    return std::async(std::launch::async, [&server, &listener] {
        const int fd = listener.accept();
        // The server role is set before SetSocket, where the handshake takes place.
        server.SetRealSSLType(REAL_SSL_TYPE_SERVER);
        return fd < 0 ? -100 : server.SetSocket(fd);
    });
}

}  // namespace

TEST(RealTls, ClientRoundTripsWithOpensslServerAndReportsItsCertificate)
{
    if (openssl().empty()) {
        GTEST_SKIP() << "openssl not installed";
    }
    TempDir dir;
    // The port is chosen first and handed to s_server; the test then waits until s_server is
    // listening on it.
    const int port = curalis::testing::freeTcpPort();
    ChildProcess server({openssl(), "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-rev",
                         "-cert", zktest::testData("expired_peer_cert.pem").string(), "-key",
                         zktest::testData("expired_peer_key.pem").string()},
                        {{}, dir / "server.out", dir / "server.err", {}});
    ASSERT_TRUE(server.waitForListener(port, std::chrono::seconds(30)));

    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    ASSERT_EQ(client.Connect("127.0.0.1", port, 5, 0), 0) << client.GetLastErrorNo();
    // The peer's certificate is expired and trusted by nobody; the session
    // still stands and says so.
    EXPECT_EQ(client.GetRealSslBadCertExpired(), 1);
    EXPECT_EQ(client.GetRealSslBadCertNotTrusted(), 1);
    EXPECT_EQ(client.GetRealSslBadCertRevoked(), 0);

    const std::string data = lines10000();
    // Ten thousand bytes in whole lines; s_server sends each line back reversed, so ReadExact
    // waits for exactly as many bytes in return.
    ASSERT_EQ(client.Write(data.data(), int(data.size())), 0);
    std::string back(data.size(), '\0');
    ASSERT_EQ(client.ReadExact(back.data(), int(back.size()), 5, 0), 0) << client.GetLastErrorNo();
    EXPECT_EQ(back, reversedLines(data));
}

TEST(RealTls, ServerWithTheDefaultCertificateRoundTripsWithOpensslClient)
{
    if (openssl().empty()) {
        GTEST_SKIP() << "openssl not installed";
    }
    ASSERT_TRUE(std::filesystem::exists(defaultCertFile()));
    TempDir dir;
    const std::string data = zktest::patternBytes(10000);
    curalis::testing::writeFile(dir / "in", data);
    Listener listener;
    // -verify_return_error: s_client refuses the session unless our
    // certificate verifies against the shipped file.
    zktest::Spawned client({openssl(), "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                            "-quiet", "-verify_return_error", "-CAfile", defaultCertFile().string()},
                           dir / "in", dir / "out", dir / "err");
    // s_client is started before accept, so its connection is already queued; the server's
    // handshake then runs on this thread.
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    ZKNetBaseSocket server(NET_MODE_REAL_SSL);
    server.SetRealSSLType(REAL_SSL_TYPE_SERVER);
    ASSERT_EQ(server.SetSocket(fd), 0) << server.GetLastErrorNo();
    std::string got(data.size(), '\0');
    // s_client sends its standard input, the pattern file, once the session stands; -quiet keeps
    // its session report out of the output file.
    ASSERT_EQ(server.ReadExact(got.data(), int(got.size()), 10, 0), 0);
    EXPECT_EQ(got, data);
    ASSERT_EQ(server.Write(data.data(), int(data.size())), 0);
    // s_client prints what it received; let it drain, then end the session.
    for (int i = 0; i < 100 && std::filesystem::file_size(dir / "out") < data.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Closing the server ends the session, which makes s_client exit with its output complete.
    server.Close();
    int status = 0;
    EXPECT_TRUE(client.waitExit(std::chrono::seconds(10), &status));
    EXPECT_EQ(curalis::testing::readFile(dir / "out").value_or(""), data)
        << curalis::testing::readFile(dir / "err").value_or("");
}

TEST(RealTls, LibraryAgainstItselfWithDefaultAndFileCertificates)
{
    const std::string expiredCert = zktest::testData("expired_peer_cert.pem").string();
    const std::string expiredKey = zktest::testData("expired_peer_key.pem").string();
    // expired is the expected GetRealSslBadCertExpired result. It is 1 only for the expired test
    // certificate; paths that cannot be read leave the default certificate in use, so 0.
    const struct {
        const char* what;
        std::string cert;
        std::string key;
        int expired;
    } cases[] = {
        {"default certificate", "", "", 0},
        {"certificate files", expiredCert, expiredKey, 1},
        {"unreadable files fall back to the default", "/nonexistent/cert.pem", "/nonexistent/key.pem", 0},
    };
    // Each case builds a fresh listener, server and client, so nothing carries over from one case
    // to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener;
        ZKNetBaseSocket server(NET_MODE_REAL_SSL);
        // The first and fourth paths are empty in every case; only the certificate and key files
        // vary.
        ASSERT_EQ(server.SetRealSSLCertFilePath("", c.cert.c_str(), c.key.c_str(), ""), 0);
        auto served = serveTls(server, listener);
        ZKNetBaseSocket client(NET_MODE_REAL_SSL);
        // Connect runs the client's handshake while the server thread runs its own; served.get
        // then gives the server's SetSocket result.
        ASSERT_EQ(client.Connect("127.0.0.1", listener.port(), 5, 0), 0);
        ASSERT_EQ(served.get(), 0);
        EXPECT_EQ(client.GetRealSslBadCertExpired(), c.expired);
        // NotTrusted is 1 in every case, the default certificate included, because the client is
        // given no CA file.
        EXPECT_EQ(client.GetRealSslBadCertNotTrusted(), 1);

        ASSERT_EQ(client.Write("hello", 5), 0);
        char buf[5];
        EXPECT_EQ(server.ReadExact(buf, 5, 5, 0), 0);
        EXPECT_EQ(std::string(buf, 5), "hello");
        ASSERT_EQ(server.Write("world!", 6), 0);
        // The server sent 6 bytes. Reading 3 leaves 3 decrypted bytes held in the TLS layer, and
        // IsReadable with no wait must still report them even when the socket itself has nothing
        // left.
        EXPECT_GT(client.IsReadable(5, 0), 0);
        char in[3];
        EXPECT_EQ(client.Read(in, 3), 3);
        EXPECT_EQ(client.IsReadable(0, 0), 1) << "decrypted bytes are waiting";
        EXPECT_EQ(client.Read(in, 3), 3);
        EXPECT_EQ(std::string(in, 3), "ld!");

        _REALSSL_CERT_INFORMATION info;
        // Filled with 0x7f first, so the comparison shows the call wrote zeros over the whole
        // structure.
        std::memset(&info, 0x7f, sizeof info);
        EXPECT_EQ(client.GetReslSslCertInfo(&info), 0);
        const _REALSSL_CERT_INFORMATION zero{};
        EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    }
}

TEST(RealTls, DefaultCertificateComesFromItsSetting)
{
    ::setenv("CURALIS_ZKBASENET_CERT_FILE", zktest::testData("expired_peer_cert.pem").c_str(), 1);
    ::setenv("CURALIS_ZKBASENET_KEY_FILE", zktest::testData("expired_peer_key.pem").c_str(), 1);
    // Both settings stay until the server's handshake has finished. They are removed before any
    // assertion, which could return early and leave them set for later tests.
    Listener listener;
    ZKNetBaseSocket server(NET_MODE_REAL_SSL);
    auto served = serveTls(server, listener);
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    const int r = client.Connect("127.0.0.1", listener.port(), 5, 0);
    const int s = served.get();
    ::unsetenv("CURALIS_ZKBASENET_CERT_FILE");
    ::unsetenv("CURALIS_ZKBASENET_KEY_FILE");
    ASSERT_EQ(r, 0);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(client.GetRealSslBadCertExpired(), 1) << "the set files, not the shipped default";

    // A setting naming no readable file leaves the server without a certificate.
    ::setenv("CURALIS_ZKBASENET_CERT_FILE", "/nonexistent/cert.pem", 1);
    Listener second;
    ZKNetBaseSocket broken(NET_MODE_REAL_SSL);
    auto failed = serveTls(broken, second);
    // A plain connection is enough for accept to return and SetSocket to be tried; Fd closes it
    // when the test ends.
    Fd peer(zktest::connectLoopback(second.port()));
    const int f = failed.get();
    ::unsetenv("CURALIS_ZKBASENET_CERT_FILE");
    EXPECT_EQ(f, -1);
    EXPECT_EQ(broken.GetLastErrorNo(), 36004);
}

TEST(RealTls, NoSessionMeansMinusTenAndNoVerifyResult)
{
    ZKNetBaseSocket s(NET_MODE_REAL_SSL);
    char buf[8];
    // Each error number checked is the one left by the call just before it.
    EXPECT_LT(s.Read(buf, sizeof buf), 0);
    EXPECT_EQ(s.GetLastErrorNo(), 36010);
    EXPECT_EQ(s.GetRealSslBadCertExpired(), -1);
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_EQ(s.RealSslReHandshake(), -11);
    EXPECT_EQ(s.GetLastErrorNo(), 36004);
    _REALSSL_CERT_INFORMATION info{};
    EXPECT_EQ(s.GetReslSslCertInfo(&info), -1);
    EXPECT_EQ(s.GetLastErrorNo(), 36012);

    // Other modes have no TLS settings or verify results and leave records alone.
    for (NET_MODE mode : {NET_MODE_TCPIP, NET_MODE_FAKE_SSL}) {
        ZKNetBaseSocket other(mode);
        EXPECT_EQ(other.SetRealSSLCertFilePath("", "", "", ""), -1);
        EXPECT_EQ(other.RealSslReHandshake(), -1);
        EXPECT_EQ(other.GetRealsslBadCertCnMismatch(), -1);
        // Filled with 0x11 so the check below shows the call wrote nothing into info.
        std::memset(&info, 0x11, sizeof info);
        EXPECT_EQ(other.GetReslSslCertInfo(&info), -1);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[0], 0x11);
    }
}

TEST(RealTls, CertificatePathsMustFitTheirFields)
{
    ZKNetBaseSocket s(NET_MODE_REAL_SSL);
    // 511 characters is the longest accepted for the three file paths, and 127 for the last
    // argument; one character more is refused with -1.
    const std::string fits(511, 'a');
    const std::string tooLong(512, 'a');
    EXPECT_EQ(s.SetRealSSLCertFilePath(fits.c_str(), fits.c_str(), fits.c_str(), std::string(127, 'p').c_str()), 0);
    EXPECT_EQ(s.SetRealSSLCertFilePath(tooLong.c_str(), "", "", ""), -1);
    EXPECT_EQ(s.SetRealSSLCertFilePath("", "", tooLong.c_str(), ""), -1);
    EXPECT_EQ(s.SetRealSSLCertFilePath("", "", "", std::string(128, 'p').c_str()), -1);
}

TEST(RealTls, FailedHandshakeKeepsTheTlsErrorText)
{
    Listener listener;
    // Connects before accepting, so both ends exist on this thread; the client then does its
    // handshake on fd directly through SetSocket.
    const int fd = zktest::connectLoopback(listener.port());
    Fd peer(listener.accept());
    auto talker = std::async(std::launch::async, [&] {
        char hello[5];
        // Takes the 5-byte header of the client's first record, then answers with HTTP text, which
        // is not a TLS record.
        lookalike_wire::readFull(peer.get(), hello, sizeof hello);
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        lookalike_wire::writeFull(peer.get(), reply, sizeof reply - 1);
    });
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    EXPECT_EQ(client.SetSocket(fd), -1);
    talker.get();
    EXPECT_EQ(client.GetLastErrorNo(), 36004);
    EXPECT_EQ(client.GetSocket(), -1) << "unbound after the failure";
    unsigned char text[ZKNET_ERROR_TEXT_SIZE + 16];
    // The 16 bytes past ZKNET_ERROR_TEXT_SIZE stay 0xEE only if the text, its terminator included,
    // fits within that size.
    std::memset(text, 0xEE, sizeof text);
    client.GetLastErrorString(text);
    EXPECT_GT(std::strlen(reinterpret_cast<char*>(text)), 0u);
    for (std::size_t i = ZKNET_ERROR_TEXT_SIZE; i < sizeof text; ++i) {
        EXPECT_EQ(text[i], 0xEE) << "wrote past 256 bytes";
    }
    ::close(fd);

    // Modes other than real TLS leave the buffer untouched.
    ZKNetBaseSocket plain(static_cast<NET_MODE>(7));
    // Refilled so that the first byte shows whether this mode wrote anything.
    std::memset(text, 0xEE, sizeof text);
    plain.GetLastErrorString(text);
    EXPECT_EQ(text[0], 0xEE);
}

TEST(RealTls, SilentPeerEndsTheHandshakeAtItsTimeOut)
{
    Listener listener;
    const int fd = zktest::connectLoopback(listener.port());
    // The peer is accepted but never reads or writes, so only the handshake's own time-out can end
    // SetSocket; the 40 s check bounds it.
    Fd peer(listener.accept());
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SetSocket(fd), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(client.GetLastErrorNo(), 36004);
    unsigned char text[ZKNET_ERROR_TEXT_SIZE];
    client.GetLastErrorString(text);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "TLS handshake timed out");
    ::close(fd);
}

// Every way a real-TLS connection fails leaves the process with the
// descriptors and threads it had: a connect whose peer closes at once or
// answers with bytes that are no TLS (the object closed, or only
// destroyed), a look-alike connect likewise, and a re-handshake the peer no
// longer joins.
TEST(RealTls, FailedConnectsLeaveNoDescriptorBehind)
{
    using curalis::testing::LoopbackServer;
    using curalis::testing::openDescriptorCount;
    using curalis::testing::threadCount;
    // A thread started and joined first: a sanitizer's helper thread, which
    // comes with the first thread, is then in the counts from the start.
    std::thread([] {}).join();
    // Counted here and compared after the block below, once every server, peer and client in it
    // has been destroyed.
    const int fds = openDescriptorCount();
    const int threads = threadCount();
    {
        // One server closes each connection straight away; the other sends HTTP text instead of a
        // TLS answer.
        LoopbackServer closes([](int, const std::atomic<bool>&) {});
        LoopbackServer garbage([](int fd, const std::atomic<bool>&) {
            curalis::testing::sendAllBytes(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        });
        // result and error are what Connect must return and leave behind in each case; look-alike
        // mode fails with its own numbers.
        const struct {
            const char* what;
            int port;
            NET_MODE mode;
            int result;
            int error;
        } cases[] = {
            {"TLS, peer closes at once", closes.port(), NET_MODE_REAL_SSL, -2, 36004},
            {"TLS, peer answers garbage", garbage.port(), NET_MODE_REAL_SSL, -2, 36004},
            {"look-alike, peer closes at once", closes.port(), NET_MODE_FAKE_SSL, -1000, 34005},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Fifty rounds per case, so a descriptor or thread left behind by any round shows up
            // in the counts.
            for (int round = 0; round < 50; ++round) {
                ZKNetBaseSocket client(c.mode);
                ASSERT_EQ(client.Connect("127.0.0.1", c.port, 5, 0), c.result);
                EXPECT_EQ(client.GetLastErrorNo(), c.error);
                // Even rounds close explicitly and odd rounds leave it to the destructor, so both
                // ways of ending are checked.
                if (round % 2 == 0) {
                    client.Close();
                }
            }
        }
        for (int round = 0; round < 10; ++round) {
            ZKNetBaseSocket client(NET_MODE_REAL_SSL);
            {
                // The peer completes the handshake and is destroyed at the end of this block, so
                // the re-handshake below has no one to answer it.
                curalis::testing::TlsRecordPeer peer;
                ASSERT_EQ(client.Connect("127.0.0.1", peer.port(), 5, 0), 0);
                ASSERT_TRUE(peer.waitForHandshake(std::chrono::seconds(30)));
            }
            EXPECT_EQ(client.RealSslReHandshake(), -1) << "the peer is gone";
            EXPECT_EQ(client.GetLastErrorNo(), 36004);
            if (round % 2 == 0) {
                client.Close();
            }
        }
    }
    EXPECT_EQ(openDescriptorCount(), fds);
    EXPECT_EQ(threadCount(), threads);
}

// ReadExact's time-out bounds the whole call: readable says only that a
// record has begun, and the read after it waits for the rest no longer than
// is left. A record cut off halfway ends the call with the time-out (-2) and
// its bytes stay for the next call; a record dripping in a byte at a time
// ends it too.
TEST(RealTls, ReadExactEndsAtItsTimeOutInsideARecord)
{
    using namespace std::chrono_literals;
    curalis::testing::TlsRecordPeer peer;
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    ASSERT_EQ(client.Connect("127.0.0.1", peer.port(), 5, 0), 0);
    ASSERT_TRUE(peer.waitForHandshake(30s));
    // Shutting the peer's socket both ways ends any read still waiting on it, so a ReadExact that
    // overran cannot hang the test.
    auto release = [&] { ::shutdown(peer.fd(), SHUT_RDWR); };
    char buf[10];

    const std::string record = peer.seal("0123456789");
    ASSERT_FALSE(record.empty());
    // Only the first half of a sealed 10-byte record is sent: the client sees a record begin but
    // cannot finish it within 1 s.
    ASSERT_TRUE(curalis::testing::sendAllBytes(peer.fd(), record.substr(0, record.size() / 2)));
    ASSERT_EQ(curalis::testing::resultWithin(30s, [&] { return client.ReadExact(buf, 10, 1, 0); }, release),
              std::optional<int>(-2))
        << "ReadExact outlived its time-out";
    EXPECT_EQ(client.GetLastErrorNo(), 36010);
    // The second half completes the record. Getting all 10 bytes back shows the first half was
    // kept through the call that timed out.
    ASSERT_TRUE(curalis::testing::sendAllBytes(peer.fd(), record.substr(record.size() / 2)));
    ASSERT_EQ(client.ReadExact(buf, 10, 5, 0), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    const std::string dripped = peer.seal("abcdefghij");
    // At 100 ms a byte, the record's 15 or more bytes (a 5-byte header and 10 of data) take well
    // over the 1 s allowed, even though bytes keep arriving.
    curalis::testing::Dripper drip(peer.fd(), dripped, 100ms);
    EXPECT_EQ(curalis::testing::resultWithin(30s, [&] { return client.ReadExact(buf, 10, 1, 0); }, release),
              std::optional<int>(-2))
        << "a record of " << dripped.size() << " bytes, 100 ms apart, ends a 1 s ReadExact";
}

TEST(RealTls, BoundDescriptorIsKeptAndCloseWakesReaderAndWriter)
{
    Listener listener;
    ZKNetBaseSocket server(NET_MODE_REAL_SSL);
    auto served = serveTls(server, listener);
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    const int fd = zktest::connectLoopback(listener.port());
    // The client does its handshake on a descriptor it did not open, while the server side runs on
    // the serveTls thread.
    ASSERT_EQ(client.SetSocket(fd), 0);
    ASSERT_EQ(served.get(), 0);
    EXPECT_EQ(client.SetSocket(fd), 0) << "the bound descriptor again: nothing to do";
    EXPECT_EQ(client.GetSocket(), fd);

    // The reader blocks, since the client never writes. The writer sends up to 50 blocks of 4096
    // bytes and stops at its first non-zero result.
    auto reader = std::async(std::launch::async, [&server] {
        char buf[16];
        return server.Read(buf, sizeof buf);
    });
    auto writer = std::async(std::launch::async, [&server] {
        const std::string big = zktest::patternBytes(4096);
        int r = 0;
        for (int i = 0; i < 50 && r == 0; ++i) {
            r = server.Write(big.data(), int(big.size()));
        }
        return r;
    });
    char buf[4096];
    // 4096 bytes reach the client while the reader thread is inside Read on the same server
    // object.
    ASSERT_EQ(client.ReadExact(buf, sizeof buf, 5, 0), 0) << "data flows while the server also reads";
    // Still waiting after 100 ms shows the reader is blocked, so the Close that follows has to
    // wake it.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    server.Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LE(reader.get(), 0);
    // The writer's result is not checked, only that Close ended it within 5 s.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    writer.get();
}

TEST(RealTls, BothSidesCanStartANewHandshakeOnTheSameDescriptor)
{
    Listener listener;
    ZKNetBaseSocket server(NET_MODE_REAL_SSL);
    auto served = serveTls(server, listener);
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    ASSERT_EQ(client.Connect("127.0.0.1", listener.port(), 5, 0), 0);
    ASSERT_EQ(served.get(), 0);
    const int fd = client.GetSocket();

    // The server's re-handshake runs on another thread because both sides take part at the same
    // time; the descriptor stays the same and data still flows afterwards.
    auto again = std::async(std::launch::async, [&server] { return server.RealSslReHandshake(); });
    EXPECT_EQ(client.RealSslReHandshake(), 0);
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(client.GetSocket(), fd);
    ASSERT_EQ(client.Write("after", 5), 0);
    char buf[5];
    EXPECT_EQ(server.ReadExact(buf, 5, 5, 0), 0);
    EXPECT_EQ(std::string(buf, 5), "after");
}

namespace {

// Forwards bytes between a client and a server connection and notes the
// record type and length of every TLS record the client sends.
class RecordingRelay {
public:
    // The relay owns both descriptors through Fd, and its thread starts at once.
    RecordingRelay(int client, int server) : client_(client), server_(server)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~RecordingRelay()
    {
        // The thread sees stop_ within one 50 ms poll and returns; join then waits for it to
        // finish.
        stop_ = true;
        thread_.join();
    }
    std::vector<std::pair<int, int>> clientRecords()
    {
        // Copied under the lock, because the relay thread appends while the test reads.
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    void run()
    {
        std::vector<unsigned char> pending;
        // Ends when either side reaches end of file or an error, or when stop_ is set; the
        // descriptors are closed only when the relay is destroyed.
        while (!stop_) {
            pollfd pfds[2] = {{client_.get(), POLLIN, 0}, {server_.get(), POLLIN, 0}};
            if (::poll(pfds, 2, 50) <= 0) {
                continue;
            }
            unsigned char buf[16384];
            if (pfds[0].revents & POLLIN) {
                const ssize_t n = ::recv(client_.get(), buf, sizeof buf, 0);
                if (n <= 0) {
                    return;
                }
                // Noted before it is passed on, so whatever the server has
                // received is already in the list.
                pending.insert(pending.end(), buf, buf + n);
                // Bytes 3 and 4 of a record header hold the body length, high byte first: 16 and
                // 24 give 4120, so the record takes 4125 bytes with its header. A record split
                // across reads waits in pending for the rest.
                while (pending.size() >= 5) {
                    const std::size_t length = (std::size_t(pending[3]) << 8) | pending[4];
                    if (pending.size() < 5 + length) {
                        break;
                    }
                    std::lock_guard lock(mutex_);
                    records_.emplace_back(pending[0], int(length));
                    pending.erase(pending.begin(), pending.begin() + 5 + long(length));
                }
                // The received bytes go on unchanged, whatever the parsing found.
                lookalike_wire::writeFull(server_.get(), buf, std::size_t(n));
            }
            if (pfds[1].revents & POLLIN) {
                const ssize_t n = ::recv(server_.get(), buf, sizeof buf, 0);
                if (n <= 0) {
                    return;
                }
                lookalike_wire::writeFull(client_.get(), buf, std::size_t(n));
            }
        }
    }

    Fd client_;
    Fd server_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<int, int>> records_;
    std::thread thread_;
};

}  // namespace

TEST(RealTls, LargeWritesTravelInPiecesOfAtMost4096Bytes)
{
    Listener serverSide;
    ZKNetBaseSocket server(NET_MODE_REAL_SSL);
    auto served = serveTls(server, serverSide);
    Listener relaySide;
    // The client reaches the server only through the relay: the client connects to relaySide, and
    // the relay connects to serverSide, where the serveTls thread accepts.
    const int clientFd = zktest::connectLoopback(relaySide.port());
    RecordingRelay relay(relaySide.accept(), zktest::connectLoopback(serverSide.port()));
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    ASSERT_EQ(client.SetSocket(clientFd), 0);
    ASSERT_EQ(served.get(), 0);

    const std::string data = zktest::patternBytes(10000);
    ASSERT_EQ(client.Write(data.data(), int(data.size())), 0);
    std::string got(data.size(), '\0');
    ASSERT_EQ(server.ReadExact(got.data(), int(got.size()), 5, 0), 0);
    EXPECT_EQ(got, data);

    std::vector<int> applicationData;
    // Record type 23 is TLS application data; other record types are left out.
    for (const auto& [type, length] : relay.clientRecords()) {
        if (type == 23) {
            applicationData.push_back(length);
        }
    }
    // 4096, 4096 and 1808 bytes of plain text, each with the same overhead.
    ASSERT_EQ(applicationData.size(), 3u);
    // The first two carry the same amount of plain text, so equal lengths show equal overhead. The
    // last must be shorter than them but longer than its 1808 bytes of plain text.
    EXPECT_EQ(applicationData[0], applicationData[1]);
    EXPECT_GT(applicationData[0], 4096);
    EXPECT_LT(applicationData[2], applicationData[0]);
    EXPECT_GT(applicationData[2], 1808);
}
