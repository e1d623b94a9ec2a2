// Stopwatch for timing checks, and local-time stamps for log rows.
#pragma once

#include <cstdint>
#include <string>

class Clock {
public:
    // Stores the start point (milliseconds on the steady clock, so wall-clock
    // changes do not disturb durations).
    void startStopwatch();
    // Replaces the start point with the milliseconds elapsed since it.
    void stopStopwatch();
    std::int64_t processRunTimeToMilliseconds() const { return processRunTimeToMilliseconds_; }
    void setProcessRunTimeToMilliseconds(std::int64_t value) { processRunTimeToMilliseconds_ = value; }

    // Local time now as "HH:mm:ss".
    static std::string returnRealTime();
    // Local time now as "yyyy_MM_dd_HH_mm_ss".
    static std::string returnDateTime();

private:
    std::int64_t processRunTimeToMilliseconds_ = 0;
};
