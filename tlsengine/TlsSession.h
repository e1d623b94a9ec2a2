// TlsSession: one mbed TLS session over a descriptor the caller connected,
// shared by the libraries that speak real TLS (each links its own hidden copy).
//
// One thread may read while another writes: every call into the TLS context
// holds the session's lock, and the waits for the socket happen outside it
// (the transfer callbacks never block and send with MSG_NOSIGNAL), so the
// descriptor may be blocking or not. Wake() makes every wait return at once;
// Close() wakes, waits until no thread is inside the session any more and
// only then frees it. The descriptor itself stays the caller's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace curalis::tls {

class TlsSession {
public:
    // Results of the session's own beyond the TLS library's codes.
    static constexpr int kNoSession = -0x10001;  // no established session (or it is closing)
    static constexpr int kWoken = -0x10002;      // a wait was broken by Wake or Close

    // Where a handshake set-up stopped.
    enum class Stage { kNone, kSeed, kConfig, kSetup, kHandshake };

    struct Settings {
        bool server = false;
        int authmode = 0;                // MBEDTLS_SSL_VERIFY_NONE / OPTIONAL / REQUIRED
        int min_minor_version = -1;      // -1: the library's default
        std::string host_name;           // client: the name sent and, when verifying, checked
        std::string personalization;     // for seeding the random generator
        bool session_cache = false;      // server: keep sessions for resumption
        long long total_timeout_ms = 20000;  // the whole handshake; negative: no limit
        long long wait_timeout_ms = -1;      // one wait for the peer; negative: no limit
        bool seed_first = true;          // seed before the configuration defaults (else after)
        // When set (32 bytes): the peer must present a certificate whose DER
        // form has this SHA-256, whatever else verification says; a server
        // then asks for a client certificate. A peer that presents none or
        // another fails the handshake with MBEDTLS_ERR_X509_CERT_VERIFY_FAILED.
        std::string peer_sha256;
    };

    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Fresh contexts and empty certificate chains.
    void Reset();

    // Certificates and keys, PEM (NUL added when missing) or DER. Each
    // returns 0, the number of certificates of a chain that were skipped, or
    // the TLS library's parse error; a failed parse leaves that chain or key
    // empty again.
    int ParseCa(const unsigned char* data, size_t length);
    int ParseCaFile(const char* path);
    int ParseOwnCert(const unsigned char* data, size_t length);
    int ParseOwnCertFile(const char* path);
    int ParseKey(const unsigned char* data, size_t length, const unsigned char* password, size_t password_length);
    int ParseKeyFile(const char* path, const char* password);
    void DropCa();
    void DropOwn();  // certificate and key
    bool HasCa() const;
    bool HasOwn() const;

    // Runs the handshake on fd. 0 when established; otherwise the TLS
    // library's code of the failing step (named in *stage), TLS's time-out
    // code when a wait ran out, or kWoken. LastErrorText() says why.
    int Handshake(int fd, const Settings& settings, Stage* stage = nullptr);
    // The same over a caller's memory instead of a descriptor: every send
    // copies into it, every receive copies from it (no waits).
    int HandshakeInMemory(unsigned char* memory, int length, const Settings& settings, Stage* stage = nullptr);

    // Up to n decrypted bytes: the count; 0 when the peer closed; TLS's
    // time-out code when nothing came within timeout_ms (negative: no
    // limit); kNoSession; TLS's receive-failed code when a wait failed or was
    // woken; else the TLS library's error.
    int Read(void* buffer, size_t n, long long timeout_ms);
    // All n bytes, resumed at the offset after partial writes: n. A wait that
    // runs out gives TLS's time-out code, a woken or failed wait TLS's
    // send-failed code, a failure the TLS library's code; *written then holds
    // the bytes taken so far. After such a failure the session refuses
    // further writes (a record may be half sent).
    int Write(const void* buffer, size_t n, long long timeout_ms, size_t* written = nullptr);
    // Bytes are decrypted and waiting, or a record is buffered.
    bool Pending();
    // Waits until fd (the session's, or any the caller is working on) is
    // ready for events, or Wake: above 0 ready, 0 time-out, -1 failed or woken.
    int Await(int fd, short events, long long timeout_ms);

    // Makes every current and later wait return at once, until Close.
    void Wake();
    // Ends the session: wakes, waits for threads inside to leave, frees the
    // TLS context, configuration and generator (certificates stay until Reset).
    void Close();
    // Moves another session's established TLS state here (the other is left
    // empty): 0; -1 none given, -2 it has no session or is in use.
    int TakeOver(TlsSession* other);

    bool Established() const;
    int fd() const;
    // The peer verification flags; kNoSession without a session.
    int VerifyResult();
    std::string LastErrorText();
    // Byte counters, added to atomically for every byte sent or received.
    void SetCounters(std::int64_t* sent, std::int64_t* received);

private:
    struct Contexts;
    struct Io;
    class Use;

    int Run(int fd, bool memory, unsigned char* buffer, int length, const Settings& settings, Stage* stage);
    int Wait(int fd, short events, long long timeout_ms);
    static int SendCallback(void* context, const unsigned char* data, size_t length);
    static int ReceiveCallback(void* context, unsigned char* data, size_t length);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::unique_ptr<Contexts> contexts_;
    std::unique_ptr<Io> io_;
    int users_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    bool established_ = false;
    bool write_broken_ = false;
    int wake_fd_ = -1;
    std::string last_error_;
    std::int64_t* sent_counter_ = nullptr;
    std::int64_t* received_counter_ = nullptr;
};

}  // namespace curalis::tls
