#include "NetTestSupport.h"

#include "TestHarness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zktest {

Listener::Listener(int backlog)
{
    // sa starts zeroed, so sin_port is 0 and bind takes any free port; getsockname then writes the
    // chosen port back into sa.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        throw std::runtime_error("loopback listener failed");
    }
    port_ = ntohs(sa.sin_port);
}

Listener::~Listener()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Listener::accept(std::chrono::milliseconds within)
{
    pollfd pfd{fd_, POLLIN, 0};
    // Waits up to within for a pending connection; a time-out or a poll error gives -1 without
    // calling accept.
    if (::poll(&pfd, 1, int(within.count())) <= 0) {
        return -1;
    }
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

Fd::~Fd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Closes any descriptor already held before taking the new one, so reset(-1) only closes.
void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Spawned::Spawned(const std::vector<std::string>& argv, const std::filesystem::path& stdinFile,
                 const std::filesystem::path& stdoutFile, const std::filesystem::path& stderrFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptors 0, 1 and 2 are opened from these paths; output files are created or
    // emptied, with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // posix_spawn is used rather than posix_spawnp, so args[0] must be the program's path itself
    // and PATH is not searched.
    const int r = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        pid_ = -1;
        throw std::runtime_error("spawn failed: " + argv[0]);
    }
}

Spawned::~Spawned()
{
    // A child that is still running is killed first, so the waitpid that follows never waits on a
    // live process.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

bool Spawned::waitExit(std::chrono::milliseconds within, int* status)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Polls with WNOHANG every 20 ms. Once the child is reaped, reaped_ keeps the destructor from
    // killing its pid.
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid_, status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::filesystem::path bundleDir()
{
    const auto fromEnvironment = curalis::testing::bundleDir();
    if (!fromEnvironment.empty()) {
        return fromEnvironment;
    }
    // Example: for a test program at /b/tests/net_tests this gives /b/CuralisFVMac.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "CuralisFVMac";
}

std::filesystem::path testData(const std::string& name)
{
    return curalis::testing::sourceDir() / "libzkbasenet/tests/data" / name;
}

std::string patternBytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // 31 is odd, so any 256 consecutive bytes hold every byte value once: i = 0 gives 7, i = 1
        // gives 38, i = 8 gives 255, and i = 9 wraps to 30.
        s[i] = char((i * 31 + 7) & 0xff);
    }
    return s;
}

}  // namespace zktest
