/*
 * Wraps runWithTimeLimit with the fixed exchange wait and prints one outcome line per query; a
 * time-out returns none.
 */
#include "web/TimedExchange.h"

#include <cstdio>

namespace curalis::web {

std::optional<NetHttpResponse> runWebQuery(std::function<NetHttpResponse(const std::atomic<bool>& abandoned)> exchange,
                                           const char* name)
{
    std::optional<NetHttpResponse> answer = runWithTimeLimit<NetHttpResponse>(std::move(exchange), kExchangeWait);
    std::printf("%s Web Query %s\n", name, !answer ? "Timeout" : answer->result ? "Success" : "Fail");
    return answer;
}

}  // namespace curalis::web
