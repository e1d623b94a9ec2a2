// Small helpers for tests that start real peers: temporary folders that clean
// themselves up, free loopback ports, child processes owned and ended by pid,
// and the count of open descriptors for leak checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace curalis::testing {

// A fresh private folder under $TMPDIR (or /tmp), removed with its content
// when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "curalis-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Keeps the value of an environment variable (or that it was unset) and
// puts it back when it goes, so a test may change it for a while.
class SavedEnv {
public:
    explicit SavedEnv(std::string name);
    ~SavedEnv();
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> value_;
};

// Writes a whole file (created or truncated); throws on failure.
void writeFile(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; empty optional when it cannot be opened.
std::optional<std::string> readFile(const std::filesystem::path& path);
// For files that pass results between a test and a peer process: written
// whole under another name, then renamed, so a reader never sees half.
void publishFile(const std::filesystem::path& path, const std::string& content);
// Polls until the file exists (then its content) or the time runs out.
std::optional<std::string> awaitFile(const std::filesystem::path& path, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Racy by nature; peers that can take port 0 themselves should.
int freeTcpPort();
// Same for UDP.
int freeUdpPort();

// A listening TCP socket (close-on-exec) on 127.0.0.1:port, port 0 for a
// free one; the descriptor with the bound port in *bound, or -1.
int listenOnLoopback(int port, int backlog, int* bound);
// The same on another IPv4 address of this machine (dotted text).
int listenOnAddress(const std::string& address, int port, int backlog, int* bound);

// Polls until something accepts TCP connections on host:port, or the time
// runs out. Returns true when a connect succeeded.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout,
                    const std::string& host = "127.0.0.1");

// Number of open descriptors of this process (entries of /proc/self/fd).
int openDescriptorCount();
// Number of threads of this process (entries of /proc/self/task).
int threadCount();
// Number of processes whose parent is this process, running or ended and
// not yet reaped.
int childProcessCount();
// Number of this process's open TCP sockets whose far end is the port (on
// any address): what this process still holds of its connections to a
// peer, at this moment, whatever peers in this process hold of theirs.
int connectionsToPort(int port);

// True when a process of the given process group holds a TCP socket that
// listens on the port (any local address). Tells a peer's own listener from
// another program that took the same "free" port in between.
bool processGroupListensOn(pid_t group, int port);

// Moves this process into a network namespace of its own with loopback up
// (as root; otherwise inside a user namespace of its own that maps the
// caller's uid and gid to themselves, so that this process, not the
// programs it starts, may listen on ports below 1024). Every thread and
// child started later is in it. Must be called while the process has one
// thread. Empty on success, else why it could not be done.
std::string enterOwnNetwork();

// Gives this process a /tmp of its own: an empty tmpfs in a mount namespace
// of its own, so a test may plant what another user could put in the
// shared /tmp (the host's /tmp never sees it). As root, or after
// enterOwnNetwork made a user namespace. Must be called while the process
// has one thread. Empty on success, else why it could not be done.
std::string enterOwnTmp();

// While it lives, the calling thread meets file modes as an ordinary user
// does, even in a process that runs as root: root's override of file
// permissions (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH) is dropped from
// this thread's effective set and given back at the end. Threads that
// already run keep theirs; threads started meanwhile inherit the drop. Lets
// a test show what a file of mode 000 or another user's 0600 file does to
// code that runs on the test's thread.
class FileModesApply {
public:
    FileModesApply();
    ~FileModesApply();
    FileModesApply(const FileModesApply&) = delete;
    FileModesApply& operator=(const FileModesApply&) = delete;
    // False when the override could not be dropped.
    bool applied() const { return applied_; }

private:
    bool applied_ = false;
    bool restore_ = false;
    unsigned effective_[2] = {0, 0};
};

// A child process started with posix_spawn from an argv list (no shell).
// The destructor ends it: SIGTERM, a short grace period, then SIGKILL, and
// reaps it; the whole process group is signalled so helpers it forked go too.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;   // added to / replacing the environment
        std::filesystem::path stdoutFile;          // empty: inherit
        std::filesystem::path stderrFile;          // empty: inherit
        std::filesystem::path workingDirectory;    // empty: inherit
        std::filesystem::path stdinFile;           // empty: inherit; opened read-write (a FIFO then never ends)
    };
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits until this child (or a process it forked) listens on the TCP
    // port. False when the child ends first or the time runs out.
    bool waitForListener(int port, std::chrono::milliseconds timeout);
    // Sends a signal to the child's process group.
    void signal(int sig);
    // Waits for the child to exit; returns its wait status, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the child now (as the destructor does).
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs one test of this very program in a process of its own (a DISABLED_
// test, named by its gtest filter) with `env` added to the environment: for
// what a process reads once, at its start, whatever ran before it in the
// test's own process. The child's wait status (none when it did not end
// within `limit`) and what it printed.
struct OwnProcessRun {
    std::optional<int> status;
    std::string output;
    bool passed() const;
};
OwnProcessRun runTestInOwnProcess(const std::string& filter, const std::map<std::string, std::string>& env,
                                  std::chrono::milliseconds limit);

// Starts a server child on a port that was free a moment ago: `start`
// launches it for the port. When the child's own listener does not come up
// within `limit` (another program took the port in between, or the child
// failed) it is stopped and the next free port is tried, three in all.
bool startOnFreePort(ChildProcess& process, int& port, const std::function<ChildProcess(int port)>& start,
                     std::chrono::milliseconds limit = std::chrono::seconds(15));

// Makes a named pipe at `path` (mode 0600); throws on failure.
void makeFifo(const std::filesystem::path& path);

// Makes `depth` folders named `name` below `top`, each inside the one
// before, one level at a time (so the chain may be deeper than any path
// the system takes whole), with the file `leaf` holding `content` in the
// deepest one when `leaf` is given; throws on failure. TempDir cannot
// remove a tree that deep: removeTree can.
void makeFolderChain(const std::filesystem::path& top, const std::string& name, std::size_t depth,
                     const std::string& leaf = {}, const std::string& content = {});
// Removes `path` with everything below it, however deep (rm -rf); true
// when nothing is left there.
bool removeTree(const std::filesystem::path& path);

// Runs `work` on a thread of its own, which is to return although nobody
// ever writes to the named pipe `fifo` (the work reads a path that is that
// pipe). When it has not returned after 10 s it is taken to be stuck in the
// open: a writer is opened and closed so it can finish, and the result is
// false.
bool returnsWithoutPipeWriter(const std::filesystem::path& fifo, const std::function<void()>& work);

// Full path of a program, searched in PATH and the usual sbin folders;
// empty when not installed.
std::string findProgram(const std::string& name);

// The source tree root (CURALIS_SOURCE_DIR from the test environment, else
// derived from the working directory).
std::filesystem::path sourceDir();
// The bundle folder of the build (CURALIS_BUNDLE_DIR from the environment).
std::filesystem::path bundleDir();

// A binary property list whose root dictionary holds `entries` in order:
// each key as UTF-16 (so it can carry U+0000, which libplist's own encoder
// cannot write) and each value as one encoded object, e.g. the text "7" as
// "\x51" "7" or an empty dictionary as "\xD0". Small lists only (< 256 bytes).
std::string binaryPlistDict(const std::vector<std::pair<std::u16string, std::string>>& entries);

// A binary property list of `depth` (at least 1) arrays nested in one
// another, each holding `fanout` references to the next one (the same
// object), the innermost empty. With a fanout of 2 a list of a few hundred bytes stands
// for 2^depth values once each reference is unfolded.
std::string binaryPlistChain(std::size_t depth, std::size_t fanout = 1);

}  // namespace curalis::testing
