// What the program passes to its script evaluator, curalis-pac-eval (a
// program of its own in the bundle's bin/ folder, started with posix_spawn),
// and what comes back. The script and the target are outside text, so they
// travel on standard input, never in the argument list:
//
//   argv:   curalis-pac-eval <CPU seconds>
//   stdin:  "<URL length> <host length>\n", the URL, the host, the script
//   stdout: "R" and FindProxyForURL's answer, or "E" and why there is none
//   exit:   0 when it wrote one of those; anything else is a failure
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace curalis::proxy::pacevaluator {

inline constexpr const char* kProgramName = "curalis-pac-eval";

// A larger "script" is not one: the fetch stops there.
inline constexpr std::size_t kMaxScript = 4u << 20;
// The target URL and host, each.
inline constexpr std::size_t kMaxTarget = 64u << 10;
// The answer text (after its "R" or "E"); the rest is cut off.
inline constexpr std::size_t kMaxAnswer = 64u << 10;
// The script's heap (Duktape's allocations).
inline constexpr std::size_t kHeapBudget = 64u << 20;

struct Request {
    std::string url;
    std::string host;
    std::string script;
};

inline std::string encodeRequest(const Request& request)
{
    return std::to_string(request.url.size()) + " " + std::to_string(request.host.size()) + "\n" + request.url +
           request.host + request.script;
}

// None when the input is not a request of the limits above.
inline std::optional<Request> decodeRequest(std::string_view input)
{
    const auto lineEnd = input.find('\n');
    if (lineEnd == std::string_view::npos || lineEnd > 32) {
        return std::nullopt;
    }
    std::size_t lengths[2] = {0, 0};
    std::size_t field = 0;
    bool digits = false;
    for (std::size_t i = 0; i < lineEnd; ++i) {
        const char c = input[i];
        if (c >= '0' && c <= '9' && lengths[field] <= kMaxTarget) {
            lengths[field] = lengths[field] * 10 + static_cast<std::size_t>(c - '0');
            digits = true;
        } else if (c == ' ' && field == 0 && digits) {
            field = 1;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (field != 1 || !digits || lengths[0] > kMaxTarget || lengths[1] > kMaxTarget) {
        return std::nullopt;
    }
    const std::string_view rest = input.substr(lineEnd + 1);
    if (rest.size() < lengths[0] + lengths[1] || rest.size() - lengths[0] - lengths[1] > kMaxScript) {
        return std::nullopt;
    }
    Request request;
    request.url = rest.substr(0, lengths[0]);
    request.host = rest.substr(lengths[0], lengths[1]);
    request.script = rest.substr(lengths[0] + lengths[1]);
    return request;
}

}  // namespace curalis::proxy::pacevaluator
