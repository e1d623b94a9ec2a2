// The session's option record, shared by pointer between the session
// object, its session net and the transports (the real-TLS transport reads
// the certificate settings and writes the verify result and certificate
// facts).
#pragma once

#include <cstdint>

struct _tagPD45Option {
    int32_t speedCheckUse = -1;
    int32_t speedCheckTime = 1000;
    int32_t bulkSendInterval = 50;
    int32_t speedCheckBufferSize = 4096;
    int32_t certificateFiles = 0;
    char caCertFile[512] = {};
    char certFile[512] = {};
    char keyFile[512] = {};
    char keyPassword[128] = {};
    int64_t reconnectTimes[11] = {120, 20, 1, 2, 120, 20, 1, 2, 60, 20, 4};
    int32_t nonBlock = 0;
    int32_t reconnectStatus = 3;
    int32_t verifyResult = 0;
    char certText1[128] = {};
    char certText2[128] = {};
    int32_t certValues[12] = {};
    int32_t keySwitchRequest = 0;
    int32_t normalSocketMode = 0;
};

// Byte counters of a session: received, then sent.
struct _tagPacketTotalSize {
    long long recvSize = 0;
    long long sendSize = 0;
};
