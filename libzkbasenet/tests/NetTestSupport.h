// Loopback plumbing for the library's tests: listeners on free ports,
// accepts and connects with time limits, and a child process whose standard
// input comes from a file (for openssl s_client).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zktest {

// A TCP listener on 127.0.0.1 (port chosen by the kernel); closed on destruction.
class Listener {
public:
    explicit Listener(int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }
    // The accepted descriptor, or -1 when nothing came within the time.
    int accept(std::chrono::milliseconds within = std::chrono::seconds(10));

private:
    int fd_ = -1;
    int port_ = 0;
};

// Blocking connect to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);

// Owns a descriptor; closes it on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release();
    void reset(int fd);

private:
    int fd_;
};

// A child process started with posix_spawn (argv, no shell), standard input
// from a file and standard output/error to files; ended (SIGKILL) and reaped
// by pid on destruction.
class Spawned {
public:
    Spawned(const std::vector<std::string>& argv, const std::filesystem::path& stdinFile,
            const std::filesystem::path& stdoutFile, const std::filesystem::path& stderrFile);
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return pid_; }
    // The exit status when it ended within the time.
    bool waitExit(std::chrono::milliseconds within, int* status);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The bundle folder of this build: the test environment's setting, else the
// CuralisFVMac folder beside the tests' folder.
std::filesystem::path bundleDir();
// The path of a file in the library's test data folder.
std::filesystem::path testData(const std::string& name);
// Bytes 0..255 repeating, or text lines, n bytes long.
std::string patternBytes(std::size_t n);

}  // namespace zktest
