// The processor time this process has taken (user and system, all its
// threads), for tests that compare what two saves cost: unlike the time on
// the clock, it hardly moves with what else the machine runs.
#pragma once

#include <sys/resource.h>

inline double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Whether this build compares what saves cost. A ThreadSanitizer build
// does not (LOGPACKAGE_COSTS_NOT_COMPARED): its instrumentation makes a
// name the walk looks at cost several times one it passes over, so the
// comparison tells nothing there, and 10,000 crash reports take a minute;
// its runs look for races, and those tests have no threads of their own.
#ifdef LOGPACKAGE_COSTS_NOT_COMPARED
constexpr bool kCostsCompared = false;
#else
constexpr bool kCostsCompared = true;
#endif
