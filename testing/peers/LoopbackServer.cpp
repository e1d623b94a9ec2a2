/*
 * Accepts loopback connections on one thread and serves each on its own; open_ and threads_,
 * guarded by mutex_, let the destructor shut connections down and join them.
 */
#include "LoopbackServer.h"

#include "TestHarness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace curalis::testing {

LoopbackServer::LoopbackServer(Handler handler, int port) : handler_(std::move(handler))
{
    listenFd_ = listenOnLoopback(port, 64, &port_);
    if (listenFd_ < 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    stopping_ = true;
    // Joined first so no connection is added after the lists are taken.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        // Joined outside the lock, since each thread takes mutex_ before it ends.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    ::close(listenFd_);
}

void LoopbackServer::acceptLoop()
{
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms wait bounds how late stopping_ is seen.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_;
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        threads_.emplace_back([this, fd] {
            handler_(fd, stopping_);
            std::lock_guard inner(mutex_);
            // Leaving open_ before close keeps shutdown off a closed or reused number.
            open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
            ::close(fd);
        });
    }
}

}  // namespace curalis::testing
