#include "proxy/PacScript.h"

#include "http/NetHttpManager.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <duktape.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace curalis::proxy {

extern const char* const kPacPrelude;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxScript = 4 * 1024 * 1024;
constexpr size_t kHeapBudget = 64 * 1024 * 1024;
constexpr size_t kMaxAnswer = 64 * 1024;

size_t collect(char* data, size_t size, size_t n, void* user)
{
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size * n > kMaxScript)
        return 0;  // a "script" this large is not one
    out->append(data, size * n);
    return size * n;
}

// ---- the child's side: Duktape with a memory budget ----

struct Budget {
    size_t used = 0;
};

// Each block carries its size in front so the budget can be kept.
void* budgetAlloc(void* udata, duk_size_t size)
{
    auto* b = static_cast<Budget*>(udata);
    if (size == 0 || b->used + size > kHeapBudget)
        return nullptr;
    auto* p = static_cast<size_t*>(std::malloc(size + sizeof(max_align_t)));
    if (!p)
        return nullptr;
    *p = size;
    b->used += size;
    return reinterpret_cast<char*>(p) + sizeof(max_align_t);
}

void budgetFree(void* udata, void* ptr)
{
    if (!ptr)
        return;
    auto* base = reinterpret_cast<size_t*>(static_cast<char*>(ptr) - sizeof(max_align_t));
    static_cast<Budget*>(udata)->used -= *base;
    std::free(base);
}

void* budgetRealloc(void* udata, void* ptr, duk_size_t size)
{
    if (!ptr)
        return budgetAlloc(udata, size);
    if (size == 0) {
        budgetFree(udata, ptr);
        return nullptr;
    }
    auto* base = reinterpret_cast<size_t*>(static_cast<char*>(ptr) - sizeof(max_align_t));
    size_t old = *base;
    void* fresh = budgetAlloc(udata, size);
    if (!fresh)
        return nullptr;
    std::memcpy(fresh, ptr, std::min(old, static_cast<size_t>(size)));
    budgetFree(udata, ptr);
    return fresh;
}

void fatal(void*, const char*)
{
    _exit(3);
}

duk_ret_t nativeDnsResolve(duk_context* ctx)
{
    const char* host = duk_safe_to_string(ctx, 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
        duk_push_null(ctx);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(list);
    duk_push_string(ctx, text);
    return 1;
}

// The first IPv4 address of an interface that is up and not loopback;
// 127.0.0.1 when there is none.
duk_ret_t nativeMyIpAddress(duk_context* ctx)
{
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)
                || (i->ifa_flags & IFF_LOOPBACK))
                continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            found = text;
            break;
        }
        ::freeifaddrs(list);
    }
    duk_push_string(ctx, found.c_str());
    return 1;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs in the child: evaluates and writes "R<answer>" or "E<error>".
[[noreturn]] void runInChild(int out, const std::string& script, const std::string& url, const std::string& host,
                             std::chrono::milliseconds limit)
{
    rlimit cpu{};
    cpu.rlim_cur = cpu.rlim_max = static_cast<rlim_t>(limit.count() / 1000 + 2);
    ::setrlimit(RLIMIT_CPU, &cpu);
    Budget budget;
    duk_context* ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatal);
    if (!ctx)
        _exit(2);
    duk_push_c_function(ctx, nativeDnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, nativeMyIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    std::string reply;
    if (duk_peval_string(ctx, kPacPrelude) != 0) {
        reply = std::string("E") + duk_safe_to_string(ctx, -1);
    } else {
        duk_pop(ctx);
        if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) {
            reply = std::string("E") + duk_safe_to_string(ctx, -1);
        } else {
            duk_pop(ctx);
            duk_get_global_string(ctx, "FindProxyForURL");
            if (!duk_is_function(ctx, -1)) {
                reply = "Eno FindProxyForURL function";
            } else {
                duk_push_lstring(ctx, url.data(), url.size());
                duk_push_lstring(ctx, host.data(), host.size());
                if (duk_pcall(ctx, 2) != 0)
                    reply = std::string("E") + duk_safe_to_string(ctx, -1);
                else if (duk_is_string(ctx, -1))
                    reply = std::string("R") + duk_get_string(ctx, -1);
                else
                    reply = "EFindProxyForURL returned no text";
            }
        }
    }
    if (reply.size() > kMaxAnswer)
        reply.resize(kMaxAnswer);
    writeAll(out, reply);
    _exit(0);
}

}  // namespace

PacFetch fetchPacScript(const std::string& url, std::chrono::milliseconds timeout)
{
    PacFetch result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "no transfer handle";
        return result;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    const auto& options = NetHttpManager::defaultOptions();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.script);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_easy_cleanup(curl);
    result.transferred = code == CURLE_OK;
    if (!result.transferred)
        result.error = errorText[0] ? errorText : curl_easy_strerror(code);
    return result;
}

std::vector<PacEntry> parsePacResult(const std::string& text)
{
    std::vector<PacEntry> entries;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ';');) {
        std::istringstream words(item);
        std::string kind, where;
        words >> kind >> where;
        for (auto& c : kind)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        PacEntry e;
        if (kind == "DIRECT") {
            entries.push_back(e);
            continue;
        }
        int defaultPort;
        if (kind == "PROXY" || kind == "HTTP") {
            e.type = PacEntry::Type::Http;
            defaultPort = 80;
        } else if (kind == "HTTPS") {
            e.type = PacEntry::Type::Https;
            defaultPort = 443;
        } else if (kind == "SOCKS" || kind == "SOCKS4" || kind == "SOCKS5") {
            e.type = PacEntry::Type::Socks;
            defaultPort = 1080;
        } else {
            continue;
        }
        if (where.empty())
            continue;
        e.port = defaultPort;
        auto colon = where.rfind(':');
        bool bracketed = where.front() == '[';
        if (colon != std::string::npos && (!bracketed || where.find(']') < colon)) {
            e.host = where.substr(0, colon);
            e.port = std::atoi(where.c_str() + colon + 1);
        } else {
            e.host = where;
        }
        if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']')
            e.host = e.host.substr(1, e.host.size() - 2);
        if (e.port < 1 || e.port > 65535)
            continue;
        entries.push_back(e);
    }
    return entries;
}

PacResult evaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                            std::chrono::milliseconds limit)
{
    PacResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = "no pipe";
        return result;
    }
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        result.error = "cannot start the script evaluator";
        return result;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        runInChild(pipeFds[1], script, url, host, limit);
    }
    ::close(pipeFds[1]);

    const auto deadline = Clock::now() + limit;
    std::string reply;
    bool ended = false, timedOut = false;
    char buf[4096];
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0)
            ended = true;
        else if (reply.size() < kMaxAnswer + 1)
            reply.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.error = "the script ran out of time";
        return result;
    }
    if (reply.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "the script evaluator failed";
        return result;
    }
    if (reply[0] == 'E') {
        result.error = reply.substr(1);
        return result;
    }
    result.evaluated = true;
    result.entries = parsePacResult(reply.substr(1));
    return result;
}

}  // namespace curalis::proxy
