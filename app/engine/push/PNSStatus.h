// The session status a push message carries, and the names of its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Carries the session-change code of the PC part; getStringSessionChangeType names it, and 0 reads
// as none.
struct PNSPc {
    std::int64_t sessionChange = 0;
};

struct PNSStatus {
    bool control = false;
    bool draw = false;
    bool laserPointer = false;
    bool showCursor = false;
    bool remoteCursor = false;
    std::int64_t screenQuality = 0;
    std::int64_t engineMode = 0;
    std::int64_t yuvType = 0;
    bool pause = false;
    bool monitorLock = false;
    bool soundShare = false;
    bool voiceChat = false;
    bool remoteMeeting = false;
    std::int64_t viewerReconnect = 0;
    std::int64_t hostReconnect = 0;
    // Absent when the status has no PC part; a default PNSStatus leaves it empty.
    std::optional<PNSPc> pc;

    // These take plain integers, so any value, even one outside the listed codes, gets a name.
    static std::string getStringReconnectType(std::int64_t value);
    static std::string getStringSessionChangeType(std::int64_t value);
    static std::string getStringEngineMode(std::int64_t value);
    static std::string getStringScreenQuality(std::int64_t value);
};
