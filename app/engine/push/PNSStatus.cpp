/*
 * Turns the numeric codes of PNSStatus into the enum names used in message text. Each lookup maps
 * a value it does not list to a fallback name instead of failing.
 */
#include "push/PNSStatus.h"

std::string PNSStatus::getStringReconnectType(std::int64_t value)
{
    // Only 1 counts as a reconnect; 0, 2 or a negative value all read as a first connect.
    return value == 1 ? "RECONNECT_TYPE_RECONNECT" : "RECONNECT_TYPE_FIRST_CONNECT";
}

std::string PNSStatus::getStringSessionChangeType(std::int64_t value)
{
    switch (value) {
    case 1: return "SESSION_CHANGE_TYPE_START";
    case 2: return "SESSION_CHANGE_TYPE_STOP";
    case 3: return "SESSION_CHANGE_TYPE_LOCK";
    case 4: return "SESSION_CHANGE_TYPE_UNLOCK";
    default: return "SESSION_CHANGE_TYPE_NONE";
    }
}

std::string PNSStatus::getStringEngineMode(std::int64_t value)
{
    return value == 1 ? "ENGINE_MODE_DUPLICATION" : "ENGINE_MODE_GDI";
}

std::string PNSStatus::getStringScreenQuality(std::int64_t value)
{
    switch (value) {
    case 1: return "SCREEN_QUALITY_LOW";
    case 2: return "SCREEN_QUALITY_MID";
    case 3: return "SCREEN_QUALITY_HIGH";
    default: return "SCREEN_QUALITY_DEFAULT";
    }
}
