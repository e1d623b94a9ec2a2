/*
 * Starts programs with posix_spawn. run ties three pipes to the child's standard input, output and
 * error, and starts it in its own process group with default signal actions and an empty mask. It
 * then polls under one deadline, reading output into capped strings and writing input without
 * blocking, until both outputs close or time runs out. After that it reaps the child, killing the
 * group on time-out. spawnDetached starts a child in a new session with /dev/null as input and
 * leaves the reaping to a detached thread.
 */
#include "ProcessRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace curalis::platform {

namespace {

// The environment of the child: ours with `extra` added or replaced.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        // A key given in extra drops our own entry of that name, so the child gets exactly one;
        // entries without '=' are kept unchanged.
        if (eq != std::string::npos && extra.count(entry.substr(0, eq)) != 0) {
            continue;
        }
        env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : extra) {
        env.push_back(key + "=" + value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    // The pointers point into the strings' own buffers, so strings must outlive the result and
    // stay unchanged; the trailing null ends the list as exec expects.
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

struct Pipe {
    int fd[2] = {-1, -1};
    // O_CLOEXEC keeps every pipe end out of the child; the copies that dup2 places on 0, 1 and 2
    // do not carry the flag, so only those survive the exec.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i)
    {
        if (fd[i] >= 0) {
            ::close(fd[i]);
            fd[i] = -1;
        }
    }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
};

// Spawn attributes: default signal dispositions and an empty mask in the
// child, plus `flags` (own process group or own session).
void initAttributes(posix_spawnattr_t& attr, short flags)
{
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Every signal goes back to its default action in the child, including those this process
    // ignores.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    if ((flags & POSIX_SPAWN_SETPGROUP) != 0) {
        // Process group 0 makes the child lead a group whose id is its pid, which run's kill(-pid,
        // ...) relies on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

// posix_spawnp for bare names, posix_spawn for paths; returns 0 or an errno.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
          const posix_spawnattr_t& attr, char* const* envp)
{
    std::vector<std::string> args(argv);
    auto argp = pointers(args);
    return argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp)
               : posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp);
}

// Blocks SIGPIPE on the calling thread; on the way out discards a SIGPIPE
// that our own writes left pending, then restores the mask.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending before the guard is not ours, so the destructor leaves it in
        // place rather than consuming it.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard()
    {
        if (!wasPending_) {
            const struct timespec zero {};
            // A zero timeout makes sigtimedwait take a pending SIGPIPE without waiting; looping
            // clears it before the old mask returns, so it is never delivered.
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

}  // namespace

ProcessResult ProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                                 const Options& options)
{
    ProcessResult result;
    if (argv.empty()) {
        result.spawnError = EINVAL;
        return result;
    }
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.spawnError = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // Own process group, so a time-out ends whatever the program started too.
    posix_spawnattr_t attr;
    initAttributes(attr, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> env = childEnvironment(options.env);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc = spawn(pid, argv, actions, attr, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copies of the child's ends are closed so the outputs reach end-of-file once the
    // child closes its own.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    if (rc != 0) {
        result.spawnError = rc;
        return result;
    }
    result.started = true;

    // Feed the input and drain both outputs until they close or time runs out.
    std::size_t written = 0;
    if (options.input.empty()) {
        in.closeEnd(1);
    } else {
        ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    }
    // A program that exits without reading its input would make our write
    // raise SIGPIPE: hold the signal back on this thread while feeding it.
    SigpipeGuard sigpipe;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    char buffer[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out.fd[0] >= 0) { outIndex = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { errIndex = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { inIndex = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        // Each wait lasts at most one second, so the deadline is checked at least once a second;
        // with 2500 ms left, poll waits 1000.
        const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        auto drain = [&](int index, Pipe& pipe, std::string& sink) {
            if (index < 0 || fds[index].revents == 0) {
                return;
            }
            const ssize_t got = ::read(pipe.fd[0], buffer, sizeof buffer);
            if (got > 0) {
                // Output past maxOutput is still read, so the child never blocks on a full pipe,
                // but it is dropped: with 100 bytes of room, a 65536-byte read keeps 100.
                const std::size_t room = options.maxOutput - std::min(options.maxOutput, sink.size());
                sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                pipe.closeEnd(0);
            }
        };
        drain(outIndex, out, result.out);
        drain(errIndex, err, result.err);
        if (inIndex >= 0 && fds[inIndex].revents != 0) {
            const ssize_t put = ::write(in.fd[1], options.input.data() + written, options.input.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                in.closeEnd(1);  // the program closed its input
            } else if (written == options.input.size()) {
                in.closeEnd(1);
            }
        }
    }
    // Input is ended in every case, including a time-out with input still unwritten.
    in.closeEnd(1);
    if (result.timedOut) {
        ::kill(-pid, SIGKILL);
    }

    int status = 0;
    for (;;) {
        // After a time-out the child has been sent SIGKILL, so the wait blocks; otherwise WNOHANG
        // checks every 5 ms whether a child that closed its outputs has ended, until the deadline.
        const pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            // When waitpid fails for another reason the child cannot be reaped, and the result
            // keeps exitCode -1 and termSignal 0.
            return result;
        }
        if (done == 0) {
            // Outputs closed but the program lives on: wait for it within the limit.
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (result.timedOut) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    if (result.timedOut) {
        ::kill(-pid, SIGKILL);  // helpers left in the group
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    // A timed-out run reports -1 even when the program did exit with a code.
    if (result.timedOut) {
        result.exitCode = -1;
    }
    return result;
}

bool ProcessRunner::spawnDetached(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    // A new session separates the child from our process group and controlling terminal.
    initAttributes(attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = spawn(pid, argv, actions, attr, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return false;
    }
    // The thread reaps the child so it does not remain a zombie; it holds only the pid, captured
    // by value.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace curalis::platform
