// Text helpers of the session classes: record fields are fixed-size byte
// arrays whose text may fill them without a terminator.
#pragma once

#include "Log.h"
#include "PD45Types.h"

#include <cstdint>
#include <cstring>
#include <string>

// Copies at most srcSize bytes of `src`, up to its first zero byte, into a
// field of dstSize bytes, cut to dstSize - 1 characters; the rest of the
// field is zeroed.
inline void pd45CopyField(char* dst, size_t dstSize, const char* src, size_t srcSize)
{
    const size_t limit = srcSize < dstSize - 1 ? srcSize : dstSize - 1;
    const size_t n = src ? strnlen(src, limit) : 0;
    if (n)
        std::memcpy(dst, src, n);
    std::memset(dst + n, 0, dstSize - n);
}

// A NUL-terminated text into a field, cut to fit.
inline void pd45CopyText(char* dst, size_t dstSize, const char* text)
{
    pd45CopyField(dst, dstSize, text ? text : "", dstSize);
}

// A record field's text: up to its first zero byte, or the whole field.
template <size_t N>
std::string pd45FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A 4-byte integer of a wire body, in the machine's order, at any alignment.
inline int32_t pd45GetInt(const char* at)
{
    int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

inline void pd45PutInt(char* at, int32_t v) { std::memcpy(at, &v, 4); }

// The text masked by the process-wide blank type, for a log line.
inline std::string pd45Masked(const std::string& text)
{
    std::string source = text;
    std::string out(source.size() + 1, '\0');
    BlankMessage::ChangeBlankToString(source.data(), out.data());
    return std::string(out.c_str());
}

// The name of a CloseSession caller, for log lines.
inline const char* pd45CallerName(CLOSE_CALLER caller)
{
    switch (caller) {
    case PDDLL_HOST:
        return "PDDLL_HOST";
    case PDDLL_SELF:
        return "PDDLL_SELF";
    case PDDLL_RECONNECT:
        return "PDDLL_RECONNECT";
    }
    return "";
}
