// A raw client for the gateway double's tests: one TCP connection (to
// 127.0.0.1 unless told) over plain TCP, the look-alike TLS flights or real
// TLS, and the
// messages of the gateway protocol written field by field from its tables
// (little-endian int32, strings as length and bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "GatewayServer.h"

namespace curalis::testing::gateway::test {

using namespace std::chrono_literals;

// Little-endian bytes of int32 values, in order.
std::string Ints(std::initializer_list<int32_t> values);
// int32 length and the bytes.
std::string Str(const std::string& s);

constexpr uint8_t kMask = 0x5A;

struct LoginFields {
    std::string product = "PD4 Data Viewer 1.0";
    std::string guid = "{GUID-0001}";
    std::string company = "company";
    std::string user = "user";
    int32_t channel = 0;
    int32_t reconnect = 0;
    int32_t comm_mode = 2;
    int32_t server_rec = 0;
};
// A whole 40111 message: head, then the body scrambled with kMask.
std::string LoginMessage(const LoginFields& f);
LoginFields Viewer(const std::string& guid, int32_t comm_mode = 2);
LoginFields Host(const std::string& guid, int32_t comm_mode = 2);

class TestClient {
public:
    // Connects and, for the TLS kinds, shakes hands; ok() tells.
    TestClient(int port, LegKind kind, const std::string& address = "127.0.0.1");
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool ok() const { return fd_ >= 0 && handshaken_; }
    bool Send(const std::string& bytes);
    // Exactly n application bytes, or nothing when the time runs out or
    // the connection ends first.
    std::optional<std::string> Recv(size_t n, std::chrono::milliseconds timeout = 10s);

    enum class End { Open, Eof, Reset };
    // Reads until the connection ends or the time runs out; what was read
    // goes to *bytes.
    End WaitEnd(std::chrono::milliseconds timeout, std::string* bytes = nullptr);

    // Drops the TLS session (no closing alert) and shakes hands anew on the
    // same connection, as client or as server; a plain leg starts TLS.
    bool StartTls(bool as_server);
    LegKind kind() const { return kind_; }
    void Close();

private:
    int ReadSome(char* buf, size_t n, std::chrono::steady_clock::time_point deadline, bool* reset);

    int fd_ = -1;
    LegKind kind_;
    bool handshaken_ = false;
    void* ctx_ = nullptr;
    void* ssl_ = nullptr;
    std::string raw_;    // look-alike bytes not yet decoded
    std::string plain_;  // application bytes not yet taken
};

}  // namespace curalis::testing::gateway::test
