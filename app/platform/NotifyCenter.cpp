#include "NotifyCenter.h"

#include "Cbor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "LocalIpc.h"
#include "PrivateDirectory.h"

namespace curalis::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxNotice = 64 * 1024;

std::optional<fs::path> noticeFolder(const std::string& name)
{
    const auto runtime = ipcRuntimeDirectory();
    if (!runtime) {
        return std::nullopt;
    }
    const fs::path base = *runtime / "notify";
    if (makePrivateDirectory(base) != DirectoryCheck::Ok) {
        return std::nullopt;
    }
    const fs::path dir = base / name;
    if (makePrivateDirectory(dir) != DirectoryCheck::Ok) {
        return std::nullopt;
    }
    return dir;
}

// An observer's socket is bound under a temporary name, ".<pid>.<n>", and
// then renamed to its own, "<pid>.<n>". A socket file exists from the start
// of bind() on, but until bind() has finished a connect to it is refused,
// as it is to the socket of an observer that is gone. Only a socket under
// its own name has been bound whole, so only those are posted to and taken
// for left over when they refuse; a temporary name is left to its process
// while that runs.
enum class SocketName { Foreign, Own, Temporary };

SocketName socketNameKind(const std::string& name, pid_t* pid)
{
    const bool temporary = !name.empty() && name[0] == '.';
    const std::string own = temporary ? name.substr(1) : name;
    const std::size_t dot = own.find('.');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 19 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string::npos || !digits(own.substr(0, dot)) || !digits(own.substr(dot + 1))) {
        return SocketName::Foreign;
    }
    const unsigned long long number = std::stoull(own.substr(0, dot));
    if (number == 0 || number > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
        return SocketName::Foreign;
    }
    *pid = static_cast<pid_t>(number);
    return temporary ? SocketName::Temporary : SocketName::Own;
}

// Whether `path` is a socket of ours (our uid, not a link) under an
// observer's name: its own or a temporary one.
std::optional<SocketName> ourSocket(const fs::path& path, pid_t* pid)
{
    const SocketName kind = socketNameKind(path.filename().string(), pid);
    struct stat st {};
    if (kind == SocketName::Foreign || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return kind;
}

bool refusesConnects(const fs::path& path)
{
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!ipcSocketAddress(path, addr, length)) {
        return false;
    }
    UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 &&
           errno == ECONNREFUSED;
}

// Removes the sockets of observers that are gone without removing them (a
// process that ended at once, or was killed): nobody receives on such a
// socket, so connecting to it is refused. Without this every such end
// would leave a file in the folder for good. A temporary name goes only
// once its process has ended (one ended between bind and rename).
void removeLeftoverSockets(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        pid_t pid = 0;
        const auto kind = ourSocket(entry.path(), &pid);
        if (!kind || !refusesConnects(entry.path())) {
            continue;
        }
        if (*kind == SocketName::Own || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            ::unlink(entry.path().c_str());
        }
    }
}

std::function<void(const fs::path&)>& boundHook()
{
    static std::function<void(const fs::path&)> hook;
    return hook;
}

}  // namespace

struct NotifyCenter::Observer {
    std::string name;
    fs::path path;
    UniqueFd socket;
    UniqueFd wake;
    Handler handler;
    Executor* target = nullptr;
    std::thread thread;

    void run()
    {
        std::vector<char> buffer(kMaxNotice);
        for (;;) {
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {socket.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents) {
                return;
            }
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n <= 0) {
                continue;
            }
            std::optional<ucred> sender;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred cred{};
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    sender = cred;
                }
            }
            {
                // Notices carry no descriptors: any pushed on us are closed here.
                std::vector<UniqueFd> unwanted;
                takePassedDescriptors(msg, unwanted);
            }
            if (!sender || !peerAllowed(PeerCredentials{sender->pid, sender->uid, sender->gid}) ||
                (msg.msg_flags & MSG_TRUNC)) {
                continue;
            }
            json notice = decodeCbor(buffer.data(), static_cast<std::size_t>(n));
            if (notice.is_discarded() || !notice.is_object() || !notice.contains("name") ||
                !notice["name"].is_string() || notice["name"].get<std::string>() != name ||
                !notice.contains("userInfo") || !notice["userInfo"].is_object()) {
                continue;
            }
            if (!handler) {
                continue;
            }
            if (target) {
                target->post([h = handler, nm = name, info = notice["userInfo"]] { h(nm, info); });
            } else {
                handler(name, notice["userInfo"]);
            }
        }
    }

    void stop()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            thread.detach();
        }
        ::unlink(path.c_str());
    }
};

NotifyCenter::NotifyCenter() = default;

NotifyCenter::~NotifyCenter()
{
    std::map<ObserverId, std::unique_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        observers.swap(observers_);
    }
    for (auto& [id, observer] : observers) {
        observer->stop();
    }
}

NotifyCenter& NotifyCenter::shared()
{
    static NotifyCenter* center = new NotifyCenter();  // never destroyed: late posts at exit are harmless
    return *center;
}

bool NotifyCenter::validName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

NotifyCenter::ObserverId NotifyCenter::addObserver(const std::string& name, Handler handler, Executor* target)
{
    if (!validName(name)) {
        return 0;
    }
    const auto dir = noticeFolder(name);
    if (!dir) {
        return 0;
    }
    auto observer = std::make_unique<Observer>();
    ObserverId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
    }
    observer->name = name;
    // Socket names are unique in the process, whichever center makes them.
    static std::atomic<std::uint64_t> serial{0};
    const std::string ownName = std::to_string(::getpid()) + "." + std::to_string(++serial);
    observer->path = *dir / ownName;
    const fs::path temporary = *dir / ("." + ownName);
    observer->handler = std::move(handler);
    observer->target = target;
    observer->socket = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    observer->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    sockaddr_un addr{};
    socklen_t length = 0;
    const int on = 1;
    if (!observer->socket.valid() || !observer->wake.valid() || !ipcSocketAddress(temporary, addr, length) ||
        ::setsockopt(observer->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return 0;
    }
    removeLeftoverSockets(*dir);
    // Bound under the temporary name, then renamed to its own (replacing a
    // leftover of an earlier process with our pid): under its own name it
    // is reachable from the first moment.
    ::unlink(temporary.c_str());
    if (::bind(observer->socket.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        return 0;
    }
    if (const auto hook = boundHook()) {
        hook(temporary);
    }
    if (::rename(temporary.c_str(), observer->path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return 0;
    }
    Observer* raw = observer.get();
    observer->thread = std::thread([raw] { raw->run(); });
    std::lock_guard lock(mutex_);
    observers_.emplace(id, std::move(observer));
    return id;
}

void NotifyCenter::removeObserver(ObserverId id)
{
    std::unique_ptr<Observer> observer;
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(id);
        if (it == observers_.end()) {
            return;
        }
        observer = std::move(it->second);
        observers_.erase(it);
    }
    observer->stop();
}

std::size_t NotifyCenter::post(const std::string& name, const json& userInfo)
{
    if (!validName(name)) {
        return 0;
    }
    const auto dir = noticeFolder(name);
    if (!dir) {
        return 0;
    }
    const std::vector<std::uint8_t> datagram =
        json::to_cbor(json{{"name", name}, {"userInfo", userInfo.is_object() ? userInfo : json::object()}});
    if (datagram.size() > kMaxNotice) {
        return 0;
    }
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.valid()) {
        return 0;
    }
    std::size_t reached = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
        // Observers still being made are not there yet.
        pid_t pid = 0;
        if (ourSocket(entry.path(), &pid) != SocketName::Own) {
            continue;
        }
        sockaddr_un addr{};
        socklen_t length = 0;
        if (!ipcSocketAddress(entry.path(), addr, length)) {
            continue;
        }
        const ssize_t n = ::sendto(sender.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&addr), length);
        if (n == static_cast<ssize_t>(datagram.size())) {
            ++reached;
        } else if (n < 0 && errno == ECONNREFUSED) {
            ::unlink(entry.path().c_str());  // its observer is gone
        }
    }
    return reached;
}

void NotifyCenter::setBoundHookForTests(std::function<void(const std::filesystem::path&)> hook)
{
    boundHook() = std::move(hook);
}

}  // namespace curalis::platform
