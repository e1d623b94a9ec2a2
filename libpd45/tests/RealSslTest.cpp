// The real-TLS transport against openssl s_server / s_client, and against
// itself for hand-over, re-handshake and closing from another thread.
#include "ErrorCodes.h"
#include "RealSSL.h"

#include "StallingPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mbedtls/x509.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

std::filesystem::path certDir() { return sourceDir() / "libpd45" / "certs"; }

int lastError() { return RErrorCode::GetInstance()->GetRErrorCode() - 30000; }

std::string readAll(const std::filesystem::path& path) { return readFile(path).value_or(""); }

// Waits until `text` shows up in the file (a peer's output).
bool waitForText(const std::filesystem::path& path, const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readAll(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// openssl s_server with the project's default certificate, answering each
// line reversed.
struct OpensslServer {
    TempDir dir{"pd45-s-server"};
    int port = freeTcpPort();
    std::unique_ptr<ChildProcess> child;
    OpensslServer()
    {
        ChildProcess::Options options;
        options.stdoutFile = dir / "out";
        options.stderrFile = dir / "err";
        child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     (certDir() / "default_cert.pem").string(), "-key",
                                     (certDir() / "default_key.pem").string(), "-pass",
                                     "file:" + (certDir() / "default_key.pass").string(), "-rev", "-quiet"},
            options);
    }
    // s_server's own listener, not another program that took the port.
    bool up() { return child->waitForListener(port, 30s); }
};

// A connected pair of the library's own transports over loopback.
struct Pair {
    _tagPD45Option serverOption;
    std::unique_ptr<CRealSSLNet> server = std::make_unique<CRealSSLNet>();
    std::unique_ptr<CRealSSLNet> client = std::make_unique<CRealSSLNet>();
    int serverResult = 1;

    Pair()
    {
        CRealSSLNet listener;
        const int port = freeTcpPort();
        EXPECT_EQ(listener.Listen(port, nullptr), 0);
        std::thread accept([&] {
            const int fd = listener.Accept(0, 0);
            server->set_pd45option(&serverOption);
            server->set_server_mode();
            serverResult = server->Setfd(fd);
        });
        char ip[] = "127.0.0.1";
        EXPECT_EQ(client->Connect("localhost", port, ip, 5, 0), 0);
        accept.join();
        EXPECT_EQ(serverResult, 0);
        listener.CloseAccept();
    }
};

TEST(Pd45RealSsl, ClientAgainstOpensslServer)
{
    OpensslServer peer;
    ASSERT_TRUE(peer.up()) << readAll(peer.dir / "err");
    _tagPD45Option option;
    CRealSSLNet net;
    net.set_pd45option(&option);
    _tagPacketTotalSize sizes;
    net.set_packet_total_size(&sizes);
    char ip[] = "127.0.0.1";
    ASSERT_EQ(net.Connect("localhost", peer.port, ip, 5, 0), 0);
    char line[] = "hello tls\n";
    ASSERT_EQ(net.Write(line, static_cast<int>(std::strlen(line))), 0);
    char back[16] = {};
    ASSERT_EQ(net.ReadExact(back, 10, 5, 0), 0);
    EXPECT_STREQ(back, "slt olleh\n");
    // A self-signed server passes the handshake; the flags say it is not
    // trusted, and land in the option record.
    const int flags = net.GetRealSslVerifyResult();
    EXPECT_NE(flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0);
    EXPECT_EQ(option.verifyResult, flags);
    EXPECT_EQ(net.GetCertInfo(), 0);
    EXPECT_EQ(option.certValues[0], 0);
    EXPECT_GT(sizes.sendSize, 10);
    EXPECT_GT(sizes.recvSize, 10);
    net.Close();
    net.Close();
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A CA certificate that did not sign the default server certificate.
std::filesystem::path makeOtherCa(const TempDir& dir)
{
    ChildProcess::Options quiet;
    quiet.stdoutFile = dir / "log";
    quiet.stderrFile = dir / "log";
    ChildProcess make({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=other",
                       "-keyout", (dir / "k.pem").string(), "-out", (dir / "ca.pem").string()},
                      quiet);
    EXPECT_TRUE(make.wait(30s).has_value());
    return dir / "ca.pem";
}

// The CA of option 8001 belongs to the server role: a client connects to a
// server that does not chain to it and still reports the verify flags.
TEST(Pd45RealSsl, ServerRoleCaLeavesClientsAlone)
{
    OpensslServer peer;
    ASSERT_TRUE(peer.up());
    TempDir dir("pd45-ca");
    _tagPD45Option option;
    std::snprintf(option.caCertFile, sizeof option.caCertFile, "%s", makeOtherCa(dir).c_str());
    CRealSSLNet net;
    net.set_pd45option(&option);
    char ip[] = "127.0.0.1";
    ASSERT_EQ(net.Connect("127.0.0.1", peer.port, ip, 5, 0), 0);
    EXPECT_NE(net.GetRealSslVerifyResult() & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0);
    net.Close();
}

// Client verification is its own setting, off unless set; when set, the
// server must chain to that CA.
TEST(Pd45RealSsl, ClientVerificationSettingIsEnforced)
{
    OpensslServer peer;
    ASSERT_TRUE(peer.up());
    TempDir dir("pd45-ca");
    const auto otherCa = makeOtherCa(dir);
    struct Case {
        std::string ca;
        int result;
    };
    for (const Case& c : {Case{(certDir() / "default_cert.pem").string(), 0}, Case{otherCa.string(), -5000}}) {
        SCOPED_TRACE(c.ca);
        ScopedEnv trust("PD45_CLIENT_CA_FILE", c.ca);
        _tagPD45Option option;
        CRealSSLNet net;
        net.set_pd45option(&option);
        char ip[] = "127.0.0.1";
        EXPECT_EQ(net.Connect("127.0.0.1", peer.port, ip, 5, 0), c.result);
        if (c.result == 0)
            EXPECT_EQ(net.GetRealSslVerifyResult(), 0);
        else
            EXPECT_EQ(lastError(), 32);
        net.Close();
    }
}

TEST(Pd45RealSsl, ServerPresentsTheDefaultCertificateToOpensslClient)
{
    TempDir dir("pd45-s-client");
    CRealSSLNet listener;
    const int port = freeTcpPort();
    ASSERT_EQ(listener.Listen(port, nullptr), 0);
    ChildProcess::Options options;
    options.stdoutFile = dir / "out";
    options.stderrFile = dir / "err";
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-showcerts",
                         "-ign_eof"},
                        options);
    const int fd = listener.Accept(0, 0);
    ASSERT_GE(fd, 0);
    _tagPD45Option option;   // no certificate files named
    CRealSSLNet server;
    server.set_pd45option(&option);
    server.set_server_mode();
    ASSERT_EQ(server.Setfd(fd), 0);
    char greeting[] = "greetings from pd45\n";
    ASSERT_EQ(server.Write(greeting, static_cast<int>(std::strlen(greeting))), 0);
    EXPECT_TRUE(waitForText(dir / "out", "greetings from pd45", 10s)) << readAll(dir / "out");
    EXPECT_NE(readAll(dir / "out").find("pd45 default server"), std::string::npos);
    server.Close();
    listener.CloseAccept();
}

TEST(Pd45RealSsl, BrokenCertificatesGiveMinus6000)
{
    TempDir empty("pd45-nocert");
    ScopedEnv noDefault("PD45_DEFAULT_CERT_DIR", empty.path().string());
    _tagPD45Option option;
    std::snprintf(option.certFile, sizeof option.certFile, "%s", (empty / "missing.pem").c_str());
    CRealSSLNet server;
    server.set_pd45option(&option);
    server.set_server_mode();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(server.Setfd(fds[0]), -6000);
    EXPECT_EQ(lastError(), 36);
    CRealSSLNet noOption;
    noOption.set_server_mode();
    EXPECT_EQ(noOption.Setfd(fds[0]), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(Pd45RealSsl, BeforeTheHandshake)
{
    _tagPD45Option option;
    CRealSSLNet net;
    net.set_pd45option(&option);
    char buf[4];
    EXPECT_EQ(net.Read(buf, 4), -10);
    EXPECT_EQ(net.Write(buf, 4), -10);
    EXPECT_EQ(net.ReadExact(buf, 4, 0, 0), -10);
    EXPECT_EQ(net.GetRealSslVerifyResult(), -10);
    EXPECT_EQ(option.verifyResult, -10);
    EXPECT_EQ(net.GetCertInfo(), -1);
    int fd = 0;
    EXPECT_EQ(net.Setfd(&fd), -1);
    EXPECT_NE(net.GetRealSslObject(), nullptr);
}

TEST(Pd45RealSsl, SilentPeerEndsTheHandshake)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CRealSSLNet net;
    net.engine()->setHandshakeTimeoutMs(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net.Setfd(fds[0]), -5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(lastError(), 32);
    close(fds[0]);
    close(fds[1]);
}

// Between a client and a server over two socket pairs: what the client
// sends goes on at once; what the server sends (its bytes until it has been
// quiet for 100 ms: a flight) is held back `delay`, or dripped a byte
// `drip` apart. Ends when either side ends or it is destroyed.
class FlightRelay {
public:
    FlightRelay(int client, int server, std::chrono::milliseconds delay, std::chrono::milliseconds drip)
        : thread_([=, this] { run(client, server, delay, drip); })
    {
    }
    ~FlightRelay()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void pause(std::chrono::milliseconds ms)
    {
        for (auto end = std::chrono::steady_clock::now() + ms; !stop_ && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
    }
    void run(int client, int server, std::chrono::milliseconds delay, std::chrono::milliseconds drip)
    {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            if (p[0].revents) {
                const ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !sendAllBytes(server, std::string(buf, static_cast<size_t>(n))))
                    return;
            }
            if (p[1].revents) {
                std::string flight;
                for (pollfd q{server, POLLIN, 0}; poll(&q, 1, 100) > 0;) {
                    const ssize_t n = recv(server, buf, sizeof buf, 0);
                    if (n <= 0)
                        return;
                    flight.append(buf, static_cast<size_t>(n));
                }
                pause(delay);
                for (size_t at = 0; at < flight.size() && !stop_; at += drip.count() ? 1 : flight.size() - at) {
                    pause(drip);
                    if (!sendAllBytes(client, flight.substr(at, drip.count() ? 1 : std::string::npos)))
                        return;
                }
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each step of the handshake has the handshake's wait (6 s here): a server
// that takes 3.5 s over each of its two flights gets through, although the
// handshake takes over 7 s; one that drips its flight a byte every 20 ms
// fails at the first step that does not come whole within its wait (1 s).
// (With 2.5 s against 4 s, a step of the honest server missed its wait
// under ThreadSanitizer on two loaded cores.)
TEST(Pd45RealSsl, EachHandshakeStepHasItsWait)
{
    for (const bool drip : {false, true}) {
        SCOPED_TRACE(drip ? "dripping server" : "slow server");
        int clientPair[2], serverPair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, clientPair), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, serverPair), 0);
        _tagPD45Option option;
        CRealSSLNet server;
        server.set_pd45option(&option);
        server.set_server_mode();
        std::atomic<int> served{1};
        std::thread serving([&] { served = server.Setfd(serverPair[0]); });
        CRealSSLNet client;
        client.engine()->setHandshakeTimeoutMs(drip ? 1000 : 6000);
        {
            FlightRelay relay(clientPair[1], serverPair[1], drip ? 0ms : 3500ms, drip ? 20ms : 0ms);
            const auto result = resultWithin(
                60s, [&] { return client.Setfd(clientPair[0]); }, [&] { shutdown(clientPair[1], SHUT_RDWR); });
            EXPECT_EQ(result, std::optional<int>(drip ? -5000 : 0));
            client.Close();
            shutdown(serverPair[1], SHUT_RDWR);
        }
        serving.join();
        EXPECT_EQ(served.load(), drip ? -4000 : 0);
        server.Close();
        close(clientPair[1]);
        close(serverPair[1]);
    }
}

TEST(Pd45RealSsl, HandOverThenDeleteTheSource)
{
    Pair pair;
    auto taker = std::make_unique<CRealSSLNet>();
    _tagPacketTotalSize sizes;
    taker->set_packet_total_size(&sizes);
    const int fd = pair.client->GetfdPtr();
    ASSERT_EQ(taker->SetRealSslInfo(pair.client->GetRealSslObject()), 0);
    EXPECT_EQ(taker->GetfdPtr(), fd);
    char buf[64] = {};
    EXPECT_EQ(pair.client->Read(buf, 4), -10);
    // The source goes away (its descriptor stays open: destroying a
    // transport closes nothing).
    pair.client.reset();

    char ping[] = "after the hand-over";
    ASSERT_EQ(taker->Write(ping, sizeof ping), 0);
    ASSERT_EQ(pair.server->ReadExact(buf, sizeof ping, 5, 0), 0);
    EXPECT_STREQ(buf, ping);
    char pong[] = "and back";
    ASSERT_EQ(pair.server->Write(pong, sizeof pong), 0);
    ASSERT_EQ(taker->ReadExact(buf, sizeof pong, 5, 0), 0);
    EXPECT_STREQ(buf, pong);
    EXPECT_GT(sizes.sendSize, 0);
    EXPECT_GT(sizes.recvSize, 0);
    EXPECT_EQ(taker->SetRealSslInfo(nullptr), -1);
    CRealSSLNet fresh;
    EXPECT_EQ(taker->SetRealSslInfo(fresh.GetRealSslObject()), -2);
    taker->Close();
    pair.server->Close();
}

TEST(Pd45RealSsl, BufferedBytesCountAsReadable)
{
    Pair pair;
    char data[100];
    std::memset(data, 'd', sizeof data);
    ASSERT_EQ(pair.server->Write(data, sizeof data), 0);
    char buf[10];
    ASSERT_EQ(pair.client->ReadExact(buf, 10, 5, 0), 0);
    // The rest of the record is decrypted and waiting; the socket is empty.
    EXPECT_EQ(pair.client->IsReadable(0, 0), 1);
    char rest[90];
    EXPECT_EQ(pair.client->ReadExact(rest, 90, 1, 0), 0);
    EXPECT_EQ(pair.client->IsReadable(0, 1000), 0);
    pair.client->Close();
    pair.server->Close();
}

// ReadExact's time-out bounds the whole call: readable says only that a
// record has begun, and the read after it waits for the rest no longer than
// is left. A record cut off halfway ends the call with the time-out (-2) and
// its bytes stay for the next call; a record dripping in a byte at a time
// ends it too.
TEST(Pd45RealSsl, ReadExactEndsAtItsTimeOutInsideARecord)
{
    TlsRecordPeer peer;
    CRealSSLNet net;
    char ip[] = "127.0.0.1";
    ASSERT_EQ(net.Connect("", peer.port(), ip, 5, 0), 0);
    ASSERT_TRUE(peer.waitForHandshake(30s));
    auto release = [&] { shutdown(peer.fd(), SHUT_RDWR); };
    char buf[10];

    const std::string record = peer.seal("0123456789");
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(sendAllBytes(peer.fd(), record.substr(0, record.size() / 2)));
    ASSERT_EQ(resultWithin(30s, [&] { return net.ReadExact(buf, 10, 1, 0); }, release), std::optional<int>(-2))
        << "ReadExact outlived its time-out";
    ASSERT_TRUE(sendAllBytes(peer.fd(), record.substr(record.size() / 2)));
    ASSERT_EQ(net.ReadExact(buf, 10, 5, 0), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    const std::string dripped = peer.seal("abcdefghij");
    {
        Dripper drip(peer.fd(), dripped, 100ms);
        EXPECT_EQ(resultWithin(30s, [&] { return net.ReadExact(buf, 10, 1, 0); }, release), std::optional<int>(-2))
            << "a record of " << dripped.size() << " bytes, 100 ms apart, ends a 1 s ReadExact";
    }
    net.Close();
}

TEST(Pd45RealSsl, CloseWakesABlockedReader)
{
    Pair pair;
    std::atomic<int> result{1};
    std::thread reader([&] {
        char buf[16];
        result = pair.client->Read(buf, sizeof buf);
    });
    std::this_thread::sleep_for(100ms);
    pair.client->Close();
    reader.join();
    EXPECT_LE(result.load(), 0);
    pair.server->Close();
}

TEST(Pd45RealSsl, ReHandshakeWithoutThePeerFails)
{
    Pair pair;
    pair.client->engine()->setHandshakeTimeoutMs(300);
    EXPECT_EQ(pair.client->RealSslReHandshake(), -5000);
    // Both sides starting again succeed.
    Pair again;
    std::atomic<int> serverResult{1};
    std::thread server([&] { serverResult = again.server->RealSslReHandshake(); });
    EXPECT_EQ(again.client->RealSslReHandshake(), 0);
    server.join();
    EXPECT_EQ(serverResult.load(), 0);
    char msg[] = "renewed";
    ASSERT_EQ(again.client->Write(msg, sizeof msg), 0);
    char buf[16] = {};
    ASSERT_EQ(again.server->ReadExact(buf, sizeof msg, 5, 0), 0);
    EXPECT_STREQ(buf, msg);
    pair.client->Close();
    pair.server->Close();
    again.client->Close();
    again.server->Close();
}

TEST(Pd45RealSsl, DefaultCredentialsAreNotInTheLibrary)
{
    const auto library = readFile(bundleDir() / "lib" / "libpd45.so");
    ASSERT_TRUE(library.has_value());
    std::string masked = *library;
    decBitCrossWise(reinterpret_cast<unsigned char*>(masked.data()), static_cast<int>(masked.size()));
    const std::string* images[] = {&*library, &masked};
    for (const std::string* image : images) {
        EXPECT_EQ(image->find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(image->find(readAll(certDir() / "default_key.pass")), std::string::npos);
    }
    unsigned char round[3] = {1, 2, 3};
    decBitCrossWise(round, 3);
    EXPECT_NE(round[0], 1);
    decBitCrossWise(round, 3);
    EXPECT_EQ(round[2], 3);
}

} // namespace
