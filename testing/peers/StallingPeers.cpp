/*
 * Feeds bytes to a peer slowly, or hands them out on demand, from background threads. Dripper's
 * thread sends one byte per interval and checks stop_ every 5 ms, so its destructor returns soon
 * after being called. TlsRecordPeer's constructor builds a self-signed context and a loopback
 * listener, then serve() on its own thread accepts one client and shakes hands. state_ carries the
 * result to waitForHandshake, and seal() touches ssl_ only once state_ is 1. The destructor shuts
 * the connection down so that a handshake still running ends and the thread can be joined before
 * ssl_ and the context are freed.
 */
#include "StallingPeers.h"

#include "SelfSignedTls.h"
#include "TestHarness.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace curalis::testing {

bool sendAllBytes(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // An interrupted send is retried. A send of zero, or any other error, means the peer went
        // away.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Dripper::Dripper(int fd, std::string bytes, std::chrono::milliseconds interval)
    : thread_([this, fd, bytes = std::move(bytes), interval] {
          for (char c : bytes) {
              // Waits the interval, or less when told to stop.
              const auto until = std::chrono::steady_clock::now() + interval;
              while (!stop_.load() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              if (stop_.load() || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                  return;
          }
          // This is set only when the loop ran to its end; an empty byte string finishes at once.
          finished_ = true;
      })
{
}

Dripper::~Dripper()
{
    stop_ = true;
    thread_.join();
}

TlsRecordPeer::TlsRecordPeer()
{
    ctx_ = makeSelfSignedServerContext("stalling-peer");
    listenFd_ = listenOnLoopback(0, 4, &port_);
    // If either step failed, no thread runs and state_ is -1 at once, so waitForHandshake returns
    // false without waiting.
    if (ctx_ != nullptr && listenFd_ >= 0)
        thread_ = std::thread([this] { serve(); });
    else
        state_ = -1;
}

TlsRecordPeer::~TlsRecordPeer()
{
    stop_ = true;
    const int fd = fd_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    SSL_free(ssl_);
    if (fd >= 0)
        ::close(fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
    SSL_CTX_free(ctx_);
}

void TlsRecordPeer::serve()
{
    int fd = -1;
    // Polling 50 ms at a time lets the destructor's stop_ be seen even when no client ever comes;
    // state_ then becomes -1.
    while (!stop_.load() && fd < 0) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
        state_ = -1;
        return;
    }
    fd_ = fd;
    // A blocking handshake whose reads give up after a while, so a client
    // that never shakes hands does not hold the thread.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx_);
    const bool ok = ssl_ != nullptr && SSL_set_fd(ssl_, fd) == 1 && SSL_accept(ssl_) == 1;
    state_ = ok ? 1 : -1;
}

bool TlsRecordPeer::waitForHandshake(std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (state_.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state_.load() == 1;
}

std::string TlsRecordPeer::seal(const std::string& text)
{
    return state_.load() == 1 ? sealTlsRecord(ssl_, text) : std::string();
}

}  // namespace curalis::testing
