// A thread-per-connection TCP server on 127.0.0.1 (a free port unless one
// is given), for small peers. Stopping shuts every open connection down and
// joins its thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace curalis::testing {

class LoopbackServer {
public:
    // handler(fd, stopping) serves one connection; the server closes fd.
    using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    // Throws when it cannot listen.
    explicit LoopbackServer(Handler handler, int port = 0);
    ~LoopbackServer();
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void acceptLoop();
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace curalis::testing
