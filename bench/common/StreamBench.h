// One method for every loopback transport benchmark: a steady stream in one
// direction. The sender writes 64 KiB of payload per iteration without ever
// waiting for the receiver; a receiver thread drains and counts what
// arrives; the last iteration waits until every byte was counted, so the
// timed span runs from the first write to the last byte read.
//
// The limits measured beside the transports in the same run come from here
// too: raw TCP (send/recv of the same chunks) and a bare mbed TLS
// ssl_write/ssl_read loop with the transports' record size and the same
// certificate and configuration calls, so it negotiates the same cipher
// suite.
#pragma once

#include <benchmark/benchmark.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace curalis_bench {

constexpr int kChunk = 64 * 1024;   // payload bytes per iteration (one Write)
constexpr int kTlsRecord = 4096;    // the transports write TLS records of this size

// A loopback listener on a free port.
struct Loopback {
    int listenFd = -1;
    int port = 0;
    Loopback()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd, 4) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            throw std::runtime_error("loopback listener");
        }
        port = ntohs(sa.sin_port);
    }
    ~Loopback() { ::close(listenFd); }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
    int accept() { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }
    int connect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            throw std::runtime_error("loopback connect");
        }
        return fd;
    }
};

// A receiver thread: reads with `read` into a 64 KiB buffer until it returns
// 0 or less, counting the bytes. The counter is read at the end only.
class Drain {
public:
    explicit Drain(std::function<int(char*, int)> read) : read_(std::move(read))
    {
        thread_ = std::thread([this] {
            std::vector<char> buf(kChunk);
            for (;;) {
                const int r = read_(buf.data(), static_cast<int>(buf.size()));
                if (r <= 0) {
                    break;
                }
                received_.fetch_add(r, std::memory_order_relaxed);
                if (waiting_.load(std::memory_order_acquire)) {
                    std::lock_guard lock(mutex_);
                    changed_.notify_one();
                }
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_one();
        });
    }
    ~Drain() { join(); }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    // Waits until `total` bytes were counted (false: the reader ended first).
    bool waitFor(long long total)
    {
        std::unique_lock lock(mutex_);
        waiting_.store(true, std::memory_order_release);
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return received_.load(std::memory_order_relaxed) >= total || ended_;
        });
        waiting_.store(false, std::memory_order_release);
        return ok && received_.load(std::memory_order_relaxed) >= total;
    }
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::function<int(char*, int)> read_;
    std::atomic<long long> received_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread thread_;
};

// The timed stream: each iteration writes kChunk payload bytes with `write`
// (true on success); the receiver counts `wirePerChunk` bytes for each. The
// last iteration waits for the receiver, so its time counts. Reports the
// payload bytes. `counted` is what the receiver counted before the timed
// stream began (a warm-up).
template <typename Write>
void stream(benchmark::State& state, Write&& write, Drain& drain, long long wirePerChunk = kChunk,
            long long counted = 0)
{
    const std::vector<char> chunk(kChunk, 'z');
    long long expected = counted;
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        if (!write(chunk.data(), kChunk)) {
            state.SkipWithError("write failed");
            break;
        }
        expected += wirePerChunk;
        if (++done == state.max_iterations && !drain.waitFor(expected)) {
            state.SkipWithError("the receiver stopped early");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(done) * kChunk);
}

inline bool sendAll(int fd, const char* data, int n)
{
    for (int off = 0; off < n;) {
        const ssize_t w = ::send(fd, data + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        off += static_cast<int>(w);
    }
    return true;
}

inline int recvSome(int fd, char* data, int n)
{
    for (;;) {
        const ssize_t r = ::recv(fd, data, static_cast<std::size_t>(n), 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<int>(r);
    }
}

// The raw TCP limit: send/recv of the same chunks on a plain loopback
// connection with default socket options.
inline void rawTcpStream(benchmark::State& state)
{
    Loopback lo;
    const int client = lo.connect();
    const int server = lo.accept();
    {
        Drain drain([server](char* b, int n) { return recvSome(server, b, n); });
        stream(state, [client](const char* b, int n) { return sendAll(client, b, n); }, drain);
        ::shutdown(client, SHUT_RDWR);
    }
    ::close(client);
    ::close(server);
}

// The bare mbed TLS limit: a server and a client context configured as the
// transports configure theirs (default preset, the transports' server
// certificate, client in optional verify mode), blocking transfer callbacks,
// ssl_write of kTlsRecord-byte records and ssl_read into 64 KiB. The label
// names the negotiated cipher suite.
class BareTls {
public:
    BareTls(bool server, const std::string& certFile, const std::string& keyFile, const std::string& password)
        : server_(server)
    {
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        bool ok = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
                  mbedtls_ssl_config_defaults(&conf_, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                              MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_authmode(&conf_, server ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_OPTIONAL);
        if (server) {
            ok = ok && mbedtls_x509_crt_parse_file(&cert_, certFile.c_str()) == 0 &&
                 mbedtls_pk_parse_keyfile(&key_, keyFile.c_str(), password.empty() ? nullptr : password.c_str()) == 0 &&
                 mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) == 0;
        }
        ok = ok && mbedtls_ssl_setup(&ssl_, &conf_) == 0;
        if (!ok) {
            throw std::runtime_error("bare TLS set-up");
        }
    }
    ~BareTls()
    {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
        mbedtls_x509_crt_free(&cert_);
        mbedtls_pk_free(&key_);
    }
    BareTls(const BareTls&) = delete;
    BareTls& operator=(const BareTls&) = delete;

    bool handshake(int fd)
    {
        fd_ = fd;
        mbedtls_ssl_set_bio(&ssl_, &fd_, sendCallback, recvCallback, nullptr);
        return mbedtls_ssl_handshake(&ssl_) == 0;
    }
    bool writeAll(const char* data, int n)
    {
        for (int off = 0; off < n;) {
            const int piece = n - off < kTlsRecord ? n - off : kTlsRecord;
            const int w = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data + off),
                                            static_cast<std::size_t>(piece));
            if (w <= 0) {
                return false;
            }
            off += w;
        }
        return true;
    }
    int read(char* data, int n)
    {
        return mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(data), static_cast<std::size_t>(n));
    }
    const char* suite() const { return mbedtls_ssl_get_ciphersuite(&ssl_); }

private:
    static int sendCallback(void* context, const unsigned char* data, std::size_t n)
    {
        const ssize_t w = ::send(*static_cast<int*>(context), data, n, MSG_NOSIGNAL);
        return w < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(w);
    }
    static int recvCallback(void* context, unsigned char* data, std::size_t n)
    {
        const ssize_t r = ::recv(*static_cast<int*>(context), data, n, 0);
        return r < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(r);
    }

    bool server_;
    int fd_ = -1;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
};

inline void mbedTlsLoopStream(benchmark::State& state, const std::string& certFile, const std::string& keyFile,
                              const std::string& password)
{
    Loopback lo;
    BareTls server(true, certFile, keyFile, password);
    BareTls client(false, certFile, keyFile, password);
    int serverFd = -1;
    bool serverOk = false;
    std::thread handshake([&] {
        serverFd = lo.accept();
        serverOk = server.handshake(serverFd);
    });
    const int clientFd = lo.connect();
    const bool clientOk = client.handshake(clientFd);
    handshake.join();
    if (!clientOk || !serverOk) {
        state.SkipWithError("TLS handshake failed");
    } else {
        state.SetLabel(client.suite());
        Drain drain([&server](char* b, int n) { return server.read(b, n); });
        stream(state, [&client](const char* b, int n) { return client.writeAll(b, n); }, drain);
        ::shutdown(clientFd, SHUT_RDWR);
    }
    ::close(clientFd);
    ::close(serverFd);
}

// Wire bytes of look-alike records for `payload` bytes written in one Write:
// 4096-byte pieces, each with a 9-byte head and a pad to a multiple of 28.
inline long long lookalikeWireBytes(long long payload)
{
    long long total = 0;
    for (long long left = payload; left > 0; left -= 4096) {
        const long long d = left < 4096 ? left : 4096;
        total += 9 + (28 - d % 28) % 28 + d;
    }
    return total;
}

}  // namespace curalis_bench
