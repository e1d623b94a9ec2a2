// One end of a stand-alone session, as a separate program that loads
// libpd45.so by path like any host would. It sends a stream of
// pseudo-random bytes while it receives the other end's, and prints the
// SHA-256 of both:
//
//   pd45_standalone_peer <libpd45.so> viewer|host <port> <comm mode> <encrypt 0|1> <bytes> <guid>
//
// The viewer prints "LISTEN <port>" once it listens. Exit codes: 0 done,
// 1 usage or library, 2 MakeSessionEx failed, 3 no path in time, 4 a read
// or write failed.
#include "ForeignHost.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each digest byte becomes two lowercase hex digits; the three-byte buffer holds the pair plus
// snprintf's terminator.
std::string hex(const unsigned char* digest, unsigned n)
{
    std::string out;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Starts a SHA-256 digest on construction and feeds it with add. done finalises the context, so it
// is called once, after the last add.
struct Hash {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Hash() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Hash() { EVP_MD_CTX_free(ctx); }
    void add(const char* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
    std::string done()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, digest, &n);
        return hex(digest, n);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s <libpd45.so> viewer|host <port> <comm> <encrypt> <bytes> <guid>\n", argv[0]);
        return 1;
    }
    foreign::Library pd45(argv[1]);
    if (!pd45.missing.empty()) {
        std::fprintf(stderr, "libpd45: %s\n", pd45.missing.c_str());
        return 1;
    }
    const bool viewer = std::string(argv[2]) == "viewer";
    const int port = std::atoi(argv[3]);
    const int comm = std::atoi(argv[4]);
    const bool encrypt = std::atoi(argv[5]) != 0;
    const size_t total = std::strtoull(argv[6], nullptr, 10);

    void* h = pd45.GetPD4Net();
    // When encryption is asked for, a non-empty key is set before MakeSessionEx.
    if (encrypt) {
        char any[] = "on";
        pd45.SetEncKey(h, any, 2);
    }
    foreign::LoginEx login;
    // Product 1001 makes this end the viewer and 1002 the host; both ends are given the same
    // identifier from the command line.
    login.putInt(foreign::loginEx::product, viewer ? 1001 : 1002);
    login.putText(foreign::loginEx::guid, 128, argv[7]);
    login.putInt(foreign::loginEx::commMode, comm);
    foreign::NetworkEx network;
    network.putText(foreign::networkEx::viewerAddr, 128, "127.0.0.1");
    network.putInt(foreign::networkEx::viewerPort, port);
    network.putInt(foreign::networkEx::connectTimeout, 10);
    const int made = pd45.MakeSessionEx(h, login, network);
    if (made != 0) {
        std::fprintf(stderr, "MakeSessionEx: %d\n", made);
        pd45.DeletePD4Net(h);
        return 2;
    }
    if (viewer) {
        // The leading newline keeps the line apart from any output before it. The flush lets a
        // parent reading the pipe see the port at once.
        std::printf("\nLISTEN %d\n", pd45.GetListenPort(h));
        std::fflush(stdout);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 10 ms until the status reaches 40404, giving up with exit 3 after 60 s.
    while (pd45.GetTunnelStatus(h) != 40404) {
        if (std::chrono::steady_clock::now() > deadline) {
            pd45.DeletePD4Net(h);
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    Hash sent, received;
    bool writeFailed = false, readFailed = false;
    std::thread writer([&] {
        // Fixed seeds, different for each side, make each end's stream reproducible, so one end's
        // SENT hash can be matched against the other's RECV.
        std::mt19937 gen(viewer ? 1 : 2);
        std::vector<char> chunk(65536);
        for (size_t done = 0; done < total;) {
            // Chunk sizes run from 1 to 65536 bytes, capped by what remains; a chunk is hashed
            // only after Write returned 0.
            const size_t n = std::min<size_t>(total - done, 1 + gen() % chunk.size());
            for (size_t i = 0; i < n; ++i)
                chunk[i] = static_cast<char>(gen());
            if (pd45.Write(h, chunk.data(), static_cast<int>(n)) != 0) {
                writeFailed = true;
                return;
            }
            sent.add(chunk.data(), n);
            done += n;
        }
    });
    std::vector<char> buffer(100000);
    for (size_t got = 0; got < total;) {
        // Each read asks for at most the bytes still due, so nothing past the total is taken. Any
        // result below 1 ends the loop as a failure.
        const int n = pd45.Read(h, buffer.data(), static_cast<int>(std::min(buffer.size(), total - got)));
        if (n < 1) {
            readFailed = true;
            break;
        }
        received.add(buffer.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    // The writer is joined before printing, so both digests are complete when done finalises them.
    writer.join();
    std::printf("SENT %s\nRECV %s\n", sent.done().c_str(), received.done().c_str());
    std::fflush(stdout);
    pd45.CloseSession(h);
    pd45.DeletePD4Net(h);
    // Exit 4 when either direction failed, even though both hashes were printed.
    return writeFailed || readFailed ? 4 : 0;
}
