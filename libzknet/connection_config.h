// ConnectionConfig: one client's join parameters and tuning, shared by
// pointer with every path. The host changes it only through the client's setters.
#pragma once

#include <cstdint>
#include <string>

struct ConnectionConfig {
    uint32_t protocol_version = 2;  // version nibble of every header; selects packet layouts
    uint32_t instant_tag = 0;       // this member's tag, from the CONNACK header
    std::string host;
    std::string port;
    std::string phase_space_id;
    char phase_space_type = 0;
    std::string identifier_id;
    std::string behavior_type;
    uint32_t read_timeout_ms = 15000;
    uint32_t write_timeout_ms = 15000;
    uint32_t max_packet_size = 0x80000;  // per-node reassembly buffer
    uint32_t bucket_size = 16384;        // bytes per ring bucket: the largest packet a path sends
    bool video_record = false;
    bool audio_record = false;
    bool enable_audio_codec = false;
    bool aec = false;
    bool p2p = false;
    uint16_t send_socketbuffer_size = 0;  // 0: system default
    uint16_t recv_socketbuffer_size = 0;
    int socket = -1;  // a connected socket handed over by the host
};
