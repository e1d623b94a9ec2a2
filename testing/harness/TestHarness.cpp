/*
 * Helpers for tests: temporary folders, file writes and polls, free ports and listeners,
 * /proc-based counts of children, descriptors, threads and connections, child processes in their
 * own process groups, private network and mount namespaces, and builders of small binary property
 * lists. ChildProcess sits at the centre. It spawns with posix_spawn and tracks whether its child
 * has been reaped, stop() ends the whole group, and waitForListener matches listening sockets in
 * /proc against the group's descriptors. The namespace functions must run while the process still
 * has one thread. Folder, file and free-port helpers throw std::runtime_error on failure, while
 * the namespace functions return a message that is empty on success.
 */
#include "TestHarness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace curalis::testing {
namespace fs = std::filesystem;

FileModesApply::FileModesApply()
{
    // Version 3 of the capability interface uses two 32-bit words per set; both override
    // capabilities fall in word 0.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        // If the capabilities cannot be read, applied_ stays false.
        return;
    }
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    const unsigned override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Without either override in the effective set, modes already apply, and restore_ stays false,
    // so the destructor does nothing.
    if ((data[0].effective & override) == 0) {
        applied_ = true;  // nothing to drop: modes apply already
        return;
    }
    // Only the effective set is cleared. The permitted set keeps both capabilities, which is what
    // allows the destructor to raise them again.
    data[0].effective &= ~override;
    // The raw call changes this thread only (the C library's wrappers of
    // set*id calls would change every thread).
    if (::syscall(SYS_capset, &header, data) == 0) {
        applied_ = restore_ = true;
    }
}

FileModesApply::~FileModesApply()
{
    if (!restore_) {
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The words saved by the constructor are written back into the current sets; the raise is
    // allowed because the permitted set never lost the capabilities.
    if (::syscall(SYS_capget, &header, data) == 0) {
        data[0].effective = effective_[0];
        data[1].effective = effective_[1];
        ::syscall(SYS_capset, &header, data);
    }
}

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // TMPDIR counts only when it is set and non-empty. For example, the prefix "own-process" with
    // no TMPDIR gives /tmp/own-process-XXXXXX.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the X's in the writable buffer and creates the folder with mode 0700.
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Every call takes an error_code so that nothing throws from the destructor.
    std::error_code ec;
    // Make everything removable first: tests create read-only or 0000 entries.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The loop body runs before the iterator enters a directory, so a 0000 folder gains owner
        // rwx before it is opened. Symlinks are skipped so that targets outside the tree keep
        // their modes.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& content)
{
    // Opens in binary mode and truncates; it throws both when the file cannot be opened and when
    // the write falls short.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("short write to " + path.string());
}

std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Only a failed open gives nullopt; an empty file gives an empty string.
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void publishFile(const fs::path& path, const std::string& content)
{
    // The content is written beside the path and then renamed over it, so a reader of path sees
    // either the old file or the whole new one, never a partial write.
    writeFile(path.string() + ".tmp", content);
    fs::rename(path.string() + ".tmp", path);
}

std::optional<std::string> awaitFile(const fs::path& path, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // At least one read happens even with a zero limit; after that it polls every 20 ms until
        // the deadline.
        if (auto content = readFile(path))
            return content;
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

static int freePort(int type)
{
    // The kernel picks the port for a bind to port 0. The socket is closed before returning, so
    // another process can still take the port before the caller binds it, which is why
    // startOnFreePort retries.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to port 0 failed");
    }
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

int freeTcpPort() { return freePort(SOCK_STREAM); }
int freeUdpPort() { return freePort(SOCK_DGRAM); }

int listenOnLoopback(int port, int backlog, int* bound)
{
    return listenOnAddress("127.0.0.1", port, backlog, bound);
}

int listenOnAddress(const std::string& address, int port, int backlog, int* bound)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Returns the listening descriptor, or -1 if the address does not parse or any call fails.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // With port 0, bound receives the port the kernel chose.
    if (bound != nullptr)
        *bound = ntohs(addr.sin_port);
    return fd;
}

bool waitForTcpPort(int port, std::chrono::milliseconds timeout, const std::string& host)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The do-while makes at least one connect attempt even with a zero timeout; each attempt uses
    // a fresh socket, closed at once.
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::close(fd);
        if (rc == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

namespace {

// Inodes of TCP sockets from one /proc/net table: the listening ones on a
// local port, or the others whose far end is the port.
void socketInodes(const char* table, int port, bool listening, std::vector<std::string>& inodes)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Lines with fewer fields are skipped. Addresses are hex "ADDR:PORT", so "0100007F:1F90"
        // has port 0x1F90, which is 8080.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const std::string& end = listening ? local : remote;
        const auto colon = end.rfind(':');
        if ((state == "0A") != listening || colon == std::string::npos || inode == "0")  // 0A: TCP_LISTEN
            continue;
        if (std::stoi(end.substr(colon + 1), nullptr, 16) == port)
            inodes.push_back("socket:[" + inode + "]");
    }
}

// Process group of a pid, from /proc/<pid>/stat; -1 when it is gone.
pid_t processGroupOf(const std::string& pid)
{
    auto stat = readFile(fs::path("/proc") / pid / "stat");
    if (!stat)
        return -1;
    // The command name may contain ')' and spaces, so the fields are read after the last ')':
    // state, parent pid, then process group.
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    pid_t parent = 0, group = -1;
    fields >> state >> parent >> group;
    return fields ? group : -1;
}

}  // namespace

bool processGroupListensOn(pid_t group, int port)
{
    std::vector<std::string> inodes;
    // Both the IPv4 and IPv6 tables are read; with no matching listener, the /proc scan is
    // skipped.
    socketInodes("/proc/net/tcp", port, true, inodes);
    socketInodes("/proc/net/tcp6", port, true, inodes);
    if (inodes.empty())
        return false;
    std::error_code ec;
    for (auto proc = fs::directory_iterator("/proc", ec); !ec && proc != fs::directory_iterator(); proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        // Only numeric /proc entries are processes. A process that disappears gives -1 and is
        // skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos || processGroupOf(pid) != group)
            continue;
        std::error_code fdEc;
        // A process whose fd folder cannot be read, such as one owned by another user, ends this
        // loop through its error code, and the scan goes on.
        for (auto fd = fs::directory_iterator(proc->path() / "fd", fdEc); !fdEc && fd != fs::directory_iterator();
             fd.increment(fdEc)) {
            std::error_code linkEc;
            const std::string target = fs::read_symlink(fd->path(), linkEc).string();
            if (!linkEc && std::find(inodes.begin(), inodes.end(), target) != inodes.end())
                return true;
        }
    }
    return false;
}

namespace {

int entriesOf(const char* folder)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

int openDescriptorCount()
{
    return entriesOf("/proc/self/fd") - 1;  // the iterator's own descriptor
}

int threadCount()
{
    // /proc/self/task has one entry per thread of this process.
    return entriesOf("/proc/self/task");
}

int childProcessCount()
{
    // A child stays in /proc until it is reaped, so unreaped children are counted too;
    // grandchildren are not.
    const std::string self = std::to_string(::getpid());
    int count = 0;
    std::error_code ec;
    for (auto entry = fs::directory_iterator("/proc", ec); !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and
        // parentheses, so the fields are read after its last ')'.
        const std::string stat = readFile(entry->path() / "stat").value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state, parent;
        if (fields >> state >> parent && parent == self)
            ++count;
    }
    return count;
}

int connectionsToPort(int port)
{
    std::vector<std::string> inodes;
    // Non-listening sockets whose remote port is port, read from this process's network namespace
    // and matched only against this process's own descriptors.
    socketInodes("/proc/self/net/tcp", port, false, inodes);
    socketInodes("/proc/self/net/tcp6", port, false, inodes);
    int count = 0;
    std::error_code ec;
    for (auto fd = fs::directory_iterator("/proc/self/fd", ec); !ec && fd != fs::directory_iterator(); fd.increment(ec)) {
        std::error_code linkEc;
        const std::string target = fs::read_symlink(fd->path(), linkEc).string();
        if (!linkEc && std::find(inodes.begin(), inodes.end(), target) != inodes.end())
            ++count;
    }
    return count;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty())
        throw std::invalid_argument("empty argv");
    // The pointers point into argv's strings, which stay alive for the posix_spawn call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::map<std::string, std::string> envMap;
    // The current environment is copied and options.env overrides it key by key. Entries without
    // '=' are dropped, and the map yields each name once.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env)
        envMap[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : envMap)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is opened read-write; stdout and stderr are created with mode 0600 and truncated.
    if (!options.stdinFile.empty())
        posix_spawn_file_actions_addopen(&actions, 0, options.stdinFile.c_str(), O_RDWR, 0);
    if (!options.stdoutFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.stderrFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so stop() reaches whatever the peer forks.
    posix_spawnattr_setpgroup(&attr, 0);
    // These signals are reset to their default action in the child, and its mask is emptied,
    // whatever this process does with them.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = argv[0];
    // posix_spawn does not search PATH, so a bare name is resolved through findProgram. When
    // nothing is found, the name is used as it stands and the spawn fails.
    if (program.find('/') == std::string::npos) {
        std::string found = findProgram(program);
        if (!found.empty())
            program = found;
    }
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // On failure pid_ is -1, so the destructor's stop() does nothing.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_)
{
    // The source is left with pid_ -1, so its destructor does not stop the child that moved over.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child this object already holds is stopped before it takes over the other one.
        stop();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    int status = 0;
    // waitpid returns 0 while the child runs. Once it returns the pid, the child is reaped and
    // reaped_ remembers that, since a second waitpid for the same pid would fail.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ChildProcess::signal(int sig)
{
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, sig);
        ::kill(pid_, sig);
    }
}

bool ChildProcess::waitForListener(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // Because of POSIX_SPAWN_SETPGROUP with 0, the child's pid is also its process group id.
        // The loop ends early as soon as the child exits.
        if (processGroupListensOn(pid_, port))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // The raw wait status is returned, to be read with WIFEXITED and the related macros.
            return status;
        }
        if (r < 0)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop()
{
    if (pid_ <= 0)
        return;
    if (!reaped_) {
        // SIGTERM gets three seconds; then SIGKILL gets three more.
        signal(SIGTERM);
        if (!wait(std::chrono::milliseconds(3000))) {
            signal(SIGKILL);
            wait(std::chrono::milliseconds(3000));
        }
    }
    // Anything left in the group (daemons' workers) goes too.
    ::kill(-pid_, SIGKILL);
    // The object is reset, so a second stop(), or the destructor after this one, does nothing.
    pid_ = -1;
    reaped_ = false;
}

std::string findProgram(const std::string& name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // These folders are searched after PATH; empty PATH items are skipped, and an empty result
    // means nothing executable was found.
    path += ":/usr/sbin:/sbin:/usr/lib/squid:/usr/local/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty())
            continue;
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    return {};
}

fs::path sourceDir()
{
    if (const char* s = std::getenv("CURALIS_SOURCE_DIR"))
        return s;
    // Without the variable, the current folder is taken.
    return fs::current_path();
}

fs::path bundleDir()
{
    if (const char* s = std::getenv("CURALIS_BUNDLE_DIR"))
        return s;
    // An empty path means the variable is not set.
    return {};
}

std::string enterOwnNetwork()
{
    size_t threads = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
        ++threads;
    // The namespaces must be made while this is the only thread, so the whole process moves into
    // them.
    if (threads != 1)
        return "threads already run in the host network (the namespace must be made first)";
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("cannot make a network namespace: ") + std::strerror(errno);
    } else {
        // The ids are read before unshare, because until the maps are written the process's ids
        // show as the overflow id inside the new namespace.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("cannot make a user and network namespace (needs root or unprivileged user "
                               "namespaces): ") + std::strerror(errno);
        auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        // The kernel requires "deny" in setgroups before an unprivileged process may write
        // gid_map. Each map ties the id to itself, one id long.
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
            || !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return std::string("cannot map the user into its namespace: ") + std::strerror(errno);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The loopback of a new network namespace starts down. Its flags are read, IFF_UP is added,
    // and they are written back.
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true)
                    && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        ::close(s);
    return up ? "" : "cannot bring loopback up in the namespace";
}

std::string enterOwnTmp()
{
    if (threadCount() != 1)
        return "threads already run with the host's mounts (the namespace must be made first)";
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    // Nothing mounted here may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    // Mode 1777 makes /tmp writable by all, with the sticky bit set.
    if (::mount("curalis-test-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return std::string("cannot mount a /tmp of its own: ") + std::strerror(errno);
    return "";
}

bool OwnProcessRun::passed() const
{
    // A run that timed out, was killed by a signal or exited non-zero counts as failed.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

OwnProcessRun runTestInOwnProcess(const std::string& filter, const std::map<std::string, std::string>& env,
                                  std::chrono::milliseconds limit)
{
    OwnProcessRun run;
    TempDir dir("own-process");
    ChildProcess::Options options;
    options.env = env;
    options.stdoutFile = dir / "out.txt";
    options.stderrFile = dir / "err.txt";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The same test binary runs again with only the filtered tests. Disabled tests are allowed, so
    // a DISABLED_ test can be run here and nowhere else.
    ChildProcess child({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, options);
    run.status = child.wait(limit);
    // stop() kills the child after a time-out, and in any case clears what is left of its group.
    child.stop();
    // stdout comes before stderr, not interleaved. Both are read before dir is removed at the end
    // of this function.
    run.output = readFile(dir / "out.txt").value_or("") + readFile(dir / "err.txt").value_or("");
    return run;
}

bool startOnFreePort(ChildProcess& process, int& port, const std::function<ChildProcess(int port)>& start,
                     std::chrono::milliseconds limit)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freeTcpPort();
        // The move assignment stops whatever process already held the slot. After a failed
        // attempt, port keeps the last port tried.
        process = start(port);
        if (process.waitForListener(port, limit))
            return true;
        process.stop();
    }
    return false;
}

std::string binaryPlistDict(const std::vector<std::pair<std::u16string, std::string>>& entries)
{
    const std::size_t count = entries.size();
    // The entry count must fit in the low four bits of the 0xD0 dictionary marker, and each object
    // reference is a single byte.
    if (count >= 15) {
        throw std::invalid_argument("binaryPlistDict: too many entries");
    }
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    // Object 0 is the dictionary; keys are objects 1..n, values n+1..2n.
    offsets.push_back(out.size());
    out += static_cast<char>(0xD0 | count);
    for (std::size_t i = 0; i < 2 * count; ++i) {
        out += static_cast<char>(1 + i);
    }
    for (const auto& [key, value] : entries) {
        offsets.push_back(out.size());
        // Keys are UTF-16 strings, written as big-endian code units.
        if (key.size() < 15) {
            out += static_cast<char>(0x60 | key.size());
        } else {
            out += '\x6F';  // length follows as a one-byte integer object
            out += '\x10';
            out += static_cast<char>(key.size());
        }
        for (const char16_t unit : key) {
            out += static_cast<char>(unit >> 8);
            out += static_cast<char>(unit & 0xFF);
        }
    }
    for (const auto& entry : entries) {
        offsets.push_back(out.size());
        // Values are appended as given, so each one must already be an encoded object.
        out += entry.second;
    }
    const std::size_t tableAt = out.size();
    for (const std::size_t offset : offsets) {
        out += static_cast<char>(offset);
    }
    // Every offset in the table and the table's own position must fit in one byte. Example: one
    // key u"a" and a one-byte value put the dictionary at 8 (D1 01 02), the key at 11 (61 00 61)
    // and the value at 14, so tableAt is 15.
    if (out.size() >= 256 || tableAt >= 256) {
        throw std::invalid_argument("binaryPlistDict: list too large");
    }
    // Trailer: six unused bytes, offset and reference sizes (1 byte each),
    // then object count, root object and table offset as 64-bit big-endian.
    out.append(6, '\0');
    out += '\x01';
    out += '\x01';
    // The object count is 2n + 1 and the root is object 0. The trailer is 32 bytes in all.
    for (const std::size_t field : {offsets.size(), std::size_t{0}, tableAt}) {
        out.append(7, '\0');
        out += static_cast<char>(field);
    }
    return out;
}


void makeFifo(const std::filesystem::path& path)
{
    // The FIFO is created with mode 0600; failure throws with the errno text.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
    }
}

SavedEnv::SavedEnv(std::string name) : name_(std::move(name))
{
    // An unset variable and an empty one are kept apart, so the destructor either restores the
    // value or unsets the name.
    if (const char* value = std::getenv(name_.c_str())) {
        value_ = value;
    }
}

SavedEnv::~SavedEnv()
{
    if (value_) {
        ::setenv(name_.c_str(), value_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void makeFolderChain(const std::filesystem::path& top, const std::string& name, std::size_t depth,
                     const std::string& leaf, const std::string& content)
{
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t level = 0; at >= 0 && level < depth; ++level) {
        // Each level is created and opened relative to the previous folder's descriptor, so no
        // full path is ever formed. mkdirat fails when the name already exists, and O_NOFOLLOW
        // refuses a symlink in its place.
        const int next = ::mkdirat(at, name.c_str(), 0700) == 0
                             ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        ::close(at);
        at = next;
    }
    // errno comes from the call that failed. With depth 0, the leaf goes directly into top.
    if (at < 0) {
        throw std::runtime_error("folder chain below " + top.string() + ": " + std::strerror(errno));
    }
    if (!leaf.empty()) {
        // O_EXCL makes an existing leaf an error.
        const int file = ::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written = file >= 0 && ::write(file, content.data(), content.size()) ==
                                              static_cast<ssize_t>(content.size());
        if (file >= 0) {
            ::close(file);
        }
        if (!written) {
            ::close(at);
            throw std::runtime_error("file at the end of the folder chain: " + std::string(std::strerror(errno)));
        }
    }
    ::close(at);
}

bool removeTree(const std::filesystem::path& path)
{
    ChildProcess rm({"/bin/rm", "-rf", "--", path.string()});
    // The ChildProcess destructor stops rm if it is still running after 120 seconds. The result
    // comes from lstat, not from rm's exit status.
    rm.wait(std::chrono::seconds(120));
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool returnsWithoutPipeWriter(const std::filesystem::path& fifo, const std::function<void()>& work)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread worker([&] {
        work();
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    });
    bool returned;
    {
        std::unique_lock lock(mutex);
        // True only when work finished within ten seconds.
        returned = changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    if (!returned) {
        // A reader waiting in open() counts as one: this open succeeds and
        // the reader then sees the end of the stream.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // join waits for work to finish either way.
    worker.join();
    return returned;
}

std::string binaryPlistChain(std::size_t depth, std::size_t fanout)
{
    if (depth == 0 || fanout == 0 || fanout >= 15) {
        throw std::invalid_argument("binaryPlistChain: depth 0 or fanout outside 1..14");
    }
    const std::size_t objects = depth;
    // References widen to 2 bytes past 255 objects and to 4 bytes past 65535.
    const std::size_t refSize = objects > 0xFFFF ? 4 : objects > 0xFF ? 2 : 1;
    auto bigEndian = [](std::string& out, std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) {
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    // Object i is an array whose fanout references all point to object i + 1, and the last object
    // is an empty array. Depth 3 with fanout 2 gives A2 01 01 at 8, A2 02 02 at 11, A0 at 14, and
    // tableAt 15.
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        offsets.push_back(out.size());
        out += static_cast<char>(0xA0 | fanout);
        for (std::size_t r = 0; r < fanout; ++r) {
            bigEndian(out, i + 1, refSize);
        }
    }
    offsets.push_back(out.size());
    out += '\xA0';
    const std::size_t tableAt = out.size();
    // The largest offset is below tableAt, so the width is chosen from tableAt.
    const std::size_t offsetSize = tableAt > 0xFFFF ? 4 : tableAt > 0xFF ? 2 : 1;
    for (const std::size_t offset : offsets) {
        bigEndian(out, offset, offsetSize);
    }
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    bigEndian(out, objects, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, tableAt, 8);
    return out;
}

}  // namespace curalis::testing
