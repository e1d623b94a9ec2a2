// Fixed texts of the library's failure codes.
#include <cstdio>
#include <cstring>

#include "zknet_types.h"

namespace {

// Pairs one library failure code with the fixed text that zknetcl_strerror copies out for it.
struct CodeText {
    int code;
    const char* text;
};

// Scanned from the top, so if a code appeared twice only its first text would ever be returned.
constexpr CodeText kTexts[] = {
    {ZKNETCL_ERROR, "CL - Error"},
    {ZKNETCL_ERROR_ALREADY_RUN, "CL - Already Run"},
    {ZKNETCL_ERROR_BUSY, "CL - ZKNetCL working busy"},
    {ZKNETCL_ERROR_CONNECT_FAIL, "NET - Connect Fail"},
    {ZKNETCL_ERROR_ALREADY_CONNECTED, "NET - Already Connected"},
    {ZKNETCL_ERROR_NOT_CONNECTED, "NET - Not Connected"},
    {ZKNETCL_ERROR_CONNECT_TIMEOUT, "NET - Connect Timeout"},
    {ZKNETCL_ERROR_WRITE_FAIL, "NET - Write Fail"},
    {ZKNETCL_ERROR_READ_FAIL, "NET - Read Fail"},
    {ZKNETCL_ERROR_PACKET_WRONG, "NET - Packet Wrong"},
    {ZKNETCL_ERROR_PACKET_SIZE_WRONG, "NET - Packet Size Wrong"},
    {ZKNETCL_ERROR_JOIN_FAIL, "JOIN - Join Fail"},
    {ZKNETCL_ERROR_JOIN_WRITE_FAIL, "JOIN - Write Fail"},
    {ZKNETCL_ERROR_JOIN_RECV_FAIL, "JOIN - Recv Fail"},
    {ZKNETCL_ERROR_CMD_PACKET_WRONG, "CMD - Packet Wrong"},
    {ZKNETCL_ERROR_SYNC_REQ_WRITE_FAIL, "CMD - Phase Space Sync Req Write Fail"},
    {ZKNETCL_ERROR_PHASE_SPACE_IN_PACKET_WRONG, "CMD - Phase Space In Packet Wrong"},
    {ZKNETCL_ERROR_PHASE_SPACE_OUT_PACKET_WRONG, "CMD - Phase Space Out Packet Wrong"},
    {ZKNETCL_ERROR_SYNC_RESP_PACKET_WRONG, "CMD - Phase Space Sync Resp Packet Wrong"},
    {ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG, "CMD - Phase Space Sync Resp Member List Wrong"},
    {ZKNETCL_ERROR_BINARY_PACKET_WRONG, "NET - Binary Packet Wrong"},
    {ZKNETCL_ERROR_VIDEO_PACKET_WRONG, "NET - Video Packet Wrong"},
    {ZKNETCL_ERROR_AUDIO_PACKET_WRONG, "NET - Audio Packet Wrong"},
    {ZKNETCL_ERROR_TEXT_PACKET_WRONG, "NET - Text Packet Wrong"},
    {ZKNETCL_ERROR_READ_BUCKET_TIMEOUT, "CL - Read Bucket Timeout"},
    {ZKNETCL_ERROR_VOICE_LIBRARY_LOAD_FAIL, "CL - Voice Library Load Fail"},
};

}  // namespace

// Returns the number of characters the text has, or -1 when the arguments are unusable, the code
// is not in kTexts, or the text is longer than size.
int zknetcl_strerror(int code, char* buf, int size)
{
    if (size <= 0 || buf == nullptr)
        return -1;
    // Zeroing first means every -1 return after this point leaves buf as an empty, terminated
    // string.
    std::memset(buf, 0, size);
    for (const CodeText& entry : kTexts) {
        if (entry.code != code)
            continue;
        // A text exactly size long passes this check; snprintf then keeps size-1 characters and
        // the terminator.
        if (static_cast<int>(std::strlen(entry.text)) > size)
            return -1;
        // Example: "NET - Read Fail" with size 16 fills 15 characters plus the terminator and
        // returns 15.
        return std::snprintf(buf, size, "%s", entry.text);
    }
    return -1;
}
