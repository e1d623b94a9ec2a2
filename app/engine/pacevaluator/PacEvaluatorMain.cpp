// curalis-pac-eval: runs one proxy auto-configuration script's
// FindProxyForURL in Duktape, with a heap budget and a CPU time limit, and
// prints the answer (proxy/PacEvaluatorProtocol.h). The program starts it
// afresh for every evaluation, so the script never runs inside the program
// and nothing of the program's state (its threads' locks) reaches it.
#include "proxy/PacEvaluatorProtocol.h"

#include <arpa/inet.h>
#include <duktape.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace curalis::proxy {
// The helper script text from PacScriptPrelude.cpp, which evaluate runs before the request's
// script.
extern const char* const kPacPrelude;
}

namespace {

namespace protocol = curalis::proxy::pacevaluator;

// Bytes the script heap holds, counted by the three allocator callbacks through Duktape's user
// data pointer; block headers are not counted.
struct Budget {
    std::size_t used = 0;
};

// Each block carries its size in front so the budget can be kept.
void* budgetAlloc(void* udata, duk_size_t size)
{
    auto* b = static_cast<Budget*>(udata);
    // A zero-size request gets null, and so does any request that would take the total past
    // kHeapBudget (64 MiB): with 63 MiB in use, a 2 MiB block fails.
    if (size == 0 || b->used + size > protocol::kHeapBudget) {
        return nullptr;
    }
    // The size is stored in a header of sizeof(std::max_align_t) bytes, so the pointer handed back
    // after it keeps malloc's alignment.
    auto* p = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (p == nullptr) {
        return nullptr;
    }
    *p = size;
    b->used += size;
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}

void budgetFree(void* udata, void* ptr)
{
    if (ptr == nullptr) {
        return;
    }
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
    static_cast<Budget*>(udata)->used -= *base;
    std::free(base);
}

void* budgetRealloc(void* udata, void* ptr, duk_size_t size)
{
    // Duktape's realloc contract: a null block means allocate, and size zero means release.
    if (ptr == nullptr) {
        return budgetAlloc(udata, size);
    }
    if (size == 0) {
        budgetFree(udata, ptr);
        return nullptr;
    }
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
    const std::size_t old = *base;
    // The new block is taken before the old one is released, so the budget must hold both at once;
    // on failure null is returned and the old block is left intact.
    void* fresh = budgetAlloc(udata, size);
    if (fresh == nullptr) {
        return nullptr;
    }
    std::memcpy(fresh, ptr, std::min(old, static_cast<std::size_t>(size)));
    budgetFree(udata, ptr);
    return fresh;
}

void fatal(void*, const char*)
{
    // Duktape's fatal handler must not return; _exit ends the process at once with status 3, which
    // the caller reads as a failure like any nonzero status.
    _exit(3);
}

duk_ret_t nativeDnsResolve(duk_context* ctx)
{
    // Coerces the first argument to text and asks only for IPv4 results; the first address found
    // is returned, or null when the lookup fails.
    const char* host = duk_safe_to_string(ctx, 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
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
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0 ||
                (i->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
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
    std::size_t done = 0;
    while (done < text.size()) {
        // Retries after a signal interruption and continues after a partial write; any other zero
        // or negative count ends with false.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Standard input whole, one byte past the largest request at most.
bool readInput(std::string& input)
{
    // 64 bytes for the length line, plus two targets and the largest script: 64 + 2 × 65536 +
    // 4194304 = 4325440 bytes.
    const std::size_t limit = 64 + 2 * protocol::kMaxTarget + protocol::kMaxScript;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        // Stops as soon as the limit is passed, so oversized input never reaches decodeRequest.
        if (input.size() > limit) {
            return false;
        }
    }
}

// "R" and the answer, or "E" and the error.
std::string evaluate(const protocol::Request& request)
{
    Budget budget;
    duk_context* ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatal);
    if (ctx == nullptr) {
        return "Eno script heap";
    }
    duk_push_c_function(ctx, nativeDnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, nativeMyIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    std::string reply;
    // Each peval leaves either its value or the error on top of the stack; the value is popped
    // before the next step so the stack stays level.
    if (duk_peval_string(ctx, curalis::proxy::kPacPrelude) != 0) {
        reply = std::string("E") + duk_safe_to_string(ctx, -1);
    } else {
        duk_pop(ctx);
        // This runs after the prelude, so the script's own definitions replace helpers of the same
        // name.
        if (duk_peval_lstring(ctx, request.script.data(), request.script.size()) != 0) {
            reply = std::string("E") + duk_safe_to_string(ctx, -1);
        } else {
            duk_pop(ctx);
            duk_get_global_string(ctx, "FindProxyForURL");
            if (!duk_is_function(ctx, -1)) {
                reply = "Eno FindProxyForURL function";
            } else {
                duk_push_lstring(ctx, request.url.data(), request.url.size());
                duk_push_lstring(ctx, request.host.data(), request.host.size());
                // Calls the function below the two pushed arguments as FindProxyForURL(url, host);
                // a thrown error becomes an E reply instead of ending the process.
                if (duk_pcall(ctx, 2) != 0) {
                    reply = std::string("E") + duk_safe_to_string(ctx, -1);
                } else if (duk_is_string(ctx, -1)) {
                    reply = std::string("R") + duk_get_string(ctx, -1);
                } else {
                    reply = "EFindProxyForURL returned no text";
                }
            }
        }
    }
    // The reply was copied into a std::string first because duk_get_string points into this heap.
    duk_destroy_heap(ctx);
    return reply;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    char* end = nullptr;
    const long cpuSeconds = std::strtol(argv[1], &end, 10);
    // The single argument must be a whole decimal number of at least 1; anything else, such as
    // "5s" or "0", exits with status 2.
    if (end == argv[1] || *end != '\0' || cpuSeconds < 1) {
        return 2;
    }
    rlimit cpu{};
    // The soft and hard limits are equal, so the script cannot raise its CPU allowance.
    cpu.rlim_cur = cpu.rlim_max = static_cast<rlim_t>(cpuSeconds);
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) {
        return 2;
    }
    std::string input;
    if (!readInput(input)) {
        return 2;
    }
    const auto request = protocol::decodeRequest(input);
    if (!request) {
        return 2;
    }
    std::string reply = evaluate(*request);
    // Caps the reply at its tag letter plus kMaxAnswer bytes, 65537 in all, which matches the
    // caller's output limit.
    if (reply.size() > protocol::kMaxAnswer + 1) {
        reply.resize(protocol::kMaxAnswer + 1);
    }
    return writeAll(STDOUT_FILENO, reply) ? 0 : 2;
}
