// The library's one log function: every line carries a level, the source file
// and line, and a printf-style text. Lines go to the host's callback, or to
// the console sink until a host registers one.
#pragma once

#include "zkhp_api.h"

namespace libzkhp {

enum ZKHP_LOG_LEVEL : int {  // int: every threshold a host passes is a value of it
    ZKHP_LOG_VERBOSE = 0,  // threshold only: passes every line
    ZKHP_LOG_DEBUG = 1,
    ZKHP_LOG_INFO = 2,     // the default threshold
    ZKHP_LOG_WARN = 3,
    ZKHP_LOG_ERROR = 4,
    ZKHP_LOG_NONE = 5,     // threshold only: silences the library
};

// file is the base name of the source file; file and text are valid only
// during the call, which may come from any of the library's threads.
typedef void (*ZkhpLogCallback)(const char* file, int line, ZKHP_LOG_LEVEL level, const char* text,
                                void* user);

// Replaces callback, threshold and user value as one record; a null callback
// silences the library. Takes effect for the next line.
void RegisterLogCallback(ZkhpLogCallback callback, ZKHP_LOG_LEVEL level, void* user);

// Logs one line (cut to 1023 characters) when level is at or above the threshold.
void ZKHPLog(const char* file, int line, ZKHP_LOG_LEVEL level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The default callback: one console line in the shape
// "YYYY-MM-DD hh:mm:ss.mmm SEVER [tid] [func@line] text" on standard output.
void zkhp_plog(const char* file, int line, ZKHP_LOG_LEVEL level, const char* text, void* user);

// Sets up the console sink; idempotent, returns true.
bool InitLogger();

}  // namespace libzkhp

#define ZKHP_LOG(level, ...) ::libzkhp::ZKHPLog(__FILE__, __LINE__, (level), __VA_ARGS__)
