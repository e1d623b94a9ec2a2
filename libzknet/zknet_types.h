// Public types of libzknet: result codes, log levels, the ZKNet enumerations,
// the member record and the host's callback types.
#pragma once

#include <cstdint>

#define ZKNET_API __attribute__((visibility("default")))
// Members of an exported class that stay inside the library.
#define ZKNET_LOCAL __attribute__((visibility("hidden")))

// Result codes of the library's operations: 0 success, negative failures
// (texts from zknetcl_strerror); the positive codes come from the message
// handlers and have no text.
enum ZKNETCL_RESULT {
    ZKNETCL_SUCCESS = 0,
    ZKNETCL_SUCCESS_JOIN = 20,
    ZKNETCL_SUCCESS_PHASE_SPACE_IN = 100,
    ZKNETCL_SUCCESS_PHASE_SPACE_OUT = 110,
    ZKNETCL_SUCCESS_PHASE_SPACE_SYNC = 120,
    ZKNETCL_SUCCESS_PHASE_SPACE_QOS = 130,

    ZKNETCL_ERROR = -1,
    ZKNETCL_ERROR_ALREADY_RUN = -2,
    ZKNETCL_ERROR_BUSY = -3,
    ZKNETCL_ERROR_CONNECT_FAIL = -5,
    ZKNETCL_ERROR_ALREADY_CONNECTED = -6,
    ZKNETCL_ERROR_NOT_CONNECTED = -7,
    ZKNETCL_ERROR_CONNECT_TIMEOUT = -8,
    ZKNETCL_ERROR_WRITE_FAIL = -10,
    ZKNETCL_ERROR_READ_FAIL = -11,
    ZKNETCL_ERROR_PACKET_WRONG = -12,
    ZKNETCL_ERROR_PACKET_SIZE_WRONG = -13,
    ZKNETCL_ERROR_JOIN_FAIL = -22,
    ZKNETCL_ERROR_JOIN_WRITE_FAIL = -23,
    ZKNETCL_ERROR_JOIN_RECV_FAIL = -24,
    ZKNETCL_ERROR_CMD_PACKET_WRONG = -31,
    ZKNETCL_ERROR_SYNC_REQ_WRITE_FAIL = -41,
    ZKNETCL_ERROR_PHASE_SPACE_IN_PACKET_WRONG = -101,
    ZKNETCL_ERROR_PHASE_SPACE_OUT_PACKET_WRONG = -111,
    ZKNETCL_ERROR_SYNC_RESP_PACKET_WRONG = -121,
    ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG = -122,
    ZKNETCL_ERROR_BINARY_PACKET_WRONG = -131,
    ZKNETCL_ERROR_VIDEO_PACKET_WRONG = -141,
    ZKNETCL_ERROR_AUDIO_PACKET_WRONG = -151,
    ZKNETCL_ERROR_TEXT_PACKET_WRONG = -161,
    ZKNETCL_ERROR_READ_BUCKET_TIMEOUT = -1000,
    ZKNETCL_ERROR_VOICE_LIBRARY_LOAD_FAIL = -2000,
};

// Level of a log line and threshold of RegisterLogCallback: a line passes
// when threshold <= level; 0 passes every line, 5 none. The enumerations
// here are int-based so that any number a host passes is a valid value.
enum ZKNETCL_LOG_LEVEL : int {
    ZKNETCL_LOG_VERBOSE = 0,
    ZKNETCL_LOG_DEBUG = 1,
    ZKNETCL_LOG_INFO = 2,
    ZKNETCL_LOG_WARN = 3,
    ZKNETCL_LOG_ERROR = 4,
    ZKNETCL_LOG_NONE = 5,
};

namespace ZKNet {
namespace MESSAGE {
enum TYPE : int { AUDIO = 8, VIDEO = 9, TEXT = 10, BINARY = 11 };
}
namespace ORDER {
enum TYPE : int { LAST = 0, FIRST = 1, WHOLE = 0x7FFFFFFF };
}
namespace DISCONNECT {
enum TYPE : int { UNKNOWN = 0, REQUEST_USER = 1, FORCE_USER = 2, FORCE_SERVER = 3, TIMEOUT = 4 };
}
namespace CONNECTION {
enum STATE : int { CONNECTED_P2P = 0, DISCONNECTED_P2P = 1, CONNECTED_RELAY = 2, DISCONNECTED_RELAY = 3 };
}
namespace DISJOIN {
enum TYPE : int { IMMEDIATE = 0, FLUSH = 1, FLUSH_TIMEOUT = 2 };
}
namespace QOS {
enum LEVEL : int { LEVEL_1 = 1, LEVEL_2 = 2, LEVEL_3 = 3, LEVEL_4 = 4, LEVEL_5 = 5, LEVEL_6 = 6 };
}
namespace COMMAND {
enum TYPE : int { JOIN = 0, WRITE = 2, READ = 3 };
}
namespace STEP {
enum TYPE : int { NONE = 0, CONNECT = 1, CONNACK = 2, BINARY = 7, VIDEO = 8, AUDIO = 9, TEXT = 10 };
}
}  // namespace ZKNet

// One member of the phase space, as the phase-space callbacks see it.
// Strings are cut to 255 bytes and zero-terminated.
struct _Member {
    uint8_t protocol_version;
    char protocol_name[256];
    char phase_space_id[256];
    char identifier_id[256];
    uint32_t instant_tag;
    char behavior_type[256];
};

typedef void (*LogCallback)(const char* tag, const char* file, int line, ZKNETCL_LOG_LEVEL level,
                            const char* message, void* user);
typedef void (*ReadCallback)(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node,
                             int total_size, char* data, int read_size, void* user);
typedef void (*PhaseSpaceSyncCallback)(const _Member* list, int count, void* user);
typedef void (*PhaseSpaceInCallback)(const _Member& member, void* user);
typedef void (*PhaseSpaceOutCallback)(unsigned tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type,
                                      void* user);
typedef void (*PhaseSpaceQosCallback)(unsigned tag, ZKNet::QOS::LEVEL level, void* user);
typedef void (*DisconnectCallback)(void* user);
typedef void (*ConnectionStateCallback)(ZKNet::CONNECTION::STATE state, void* user);
typedef void (*CustomCallback)(void* user);
typedef void (*ExceptionCallback)(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data,
                                  int length, void* user);
typedef void (*AsyncJoinCallback)(int result, void* user);

// The fixed text of a failure code into buf (zero-filled first). Returns the
// text's length, or -1 for size 0, an unknown code or a text longer than size.
// A text exactly size characters long returns its length with its last
// character replaced by the terminating zero, as snprintf does.
ZKNET_API int zknetcl_strerror(int code, char* buf, int size);

extern "C" {
// Registers the one log callback of the library (and of libzkhp, whose lines
// arrive with tag "zkhp" and level 2), its threshold and user value.
ZKNET_API void RegisterLogCallback(LogCallback callback, ZKNETCL_LOG_LEVEL threshold, void* user);
}
