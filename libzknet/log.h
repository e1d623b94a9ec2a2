// The library log: every line of libzknet is made by ZKNetLog and handed to
// the one callback the host registered with RegisterLogCallback.
#pragma once

#include "zknet_types.h"

// The tag of the library's own lines.
extern const char* const ZKNETCL_LOG_TAG;

// Formats one line "[<id in hex>] <message>" (at most 1279 characters) and
// passes it with the base name of file to the callback, when one is
// registered and the threshold is at or below level.
void ZKNetLog(unsigned long id, const char* file, int line, ZKNETCL_LOG_LEVEL level, const char* tag,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

// The relay for libzkhp's lines: tag "zkhp", level 2, the threshold not applied again.
void zkhplog_cb(const char* file, int line, int level, const char* text, void* user);

#define ZKLOG(id, level, ...) ZKNetLog((id), __FILE__, __LINE__, (level), ZKNETCL_LOG_TAG, __VA_ARGS__)
#define ZKLOG_D(id, ...) ZKLOG(id, ZKNETCL_LOG_DEBUG, __VA_ARGS__)
#define ZKLOG_I(id, ...) ZKLOG(id, ZKNETCL_LOG_INFO, __VA_ARGS__)
#define ZKLOG_W(id, ...) ZKLOG(id, ZKNETCL_LOG_WARN, __VA_ARGS__)
#define ZKLOG_E(id, ...) ZKLOG(id, ZKNETCL_LOG_ERROR, __VA_ARGS__)
