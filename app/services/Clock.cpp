/*
 * Times work with the steady clock and formats the current local time as stamps. One field holds
 * the stopwatch's start point and, after stopStopwatch(), its result, so start must come before
 * stop.
 */
#include "Clock.h"

#include <chrono>
#include <ctime>

namespace {

std::int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string localNow(const char* pattern)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
    const std::size_t n = std::strftime(text, sizeof text, pattern, &tm);
    return std::string(text, n);
}

}  // namespace

void Clock::startStopwatch()
{
    processRunTimeToMilliseconds_ = steadyMilliseconds();
}

void Clock::stopStopwatch()
{
    processRunTimeToMilliseconds_ = steadyMilliseconds() - processRunTimeToMilliseconds_;
}

std::string Clock::returnRealTime()
{
    return localNow("%H:%M:%S");
}

std::string Clock::returnDateTime()
{
    return localNow("%Y_%m_%d_%H_%M_%S");
}
