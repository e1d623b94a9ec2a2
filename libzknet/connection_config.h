// ConnectionConfig: one client's join parameters and tuning, shared by
// pointer with every path. The host changes it only through the client's
// setters. The numbers and flags are atomic: paths read them on their own
// threads while the host may set them; the texts change only in Join,
// before the path that reads them is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct ConnectionConfig {
    std::atomic<uint32_t> protocol_version{2};  // version nibble of every header; selects packet layouts
    std::atomic<uint32_t> instant_tag{0};       // this member's tag, from the CONNACK header
    std::string host;
    std::string port;
    std::string phase_space_id;
    std::atomic<char> phase_space_type{0};
    std::string identifier_id;
    std::string behavior_type;
    std::atomic<uint32_t> read_timeout_ms{15000};
    std::atomic<uint32_t> write_timeout_ms{15000};
    std::atomic<uint32_t> max_packet_size{0x80000};  // per-node reassembly buffer
    std::atomic<uint32_t> bucket_size{16384};        // bytes per ring bucket: the largest packet a path sends
    std::atomic<bool> video_record{false};
    std::atomic<bool> audio_record{false};
    std::atomic<bool> enable_audio_codec{false};
    std::atomic<bool> aec{false};
    std::atomic<bool> p2p{false};
    std::atomic<uint16_t> send_socketbuffer_size{0};  // 0: system default
    std::atomic<uint16_t> recv_socketbuffer_size{0};
    std::atomic<int> socket{-1};  // a connected socket handed over by the host, owned by the library
    // The quiet interval after which a path sends a keep-alive request; the
    // idle limit (read_timeout_ms) is counted in these intervals.
    std::atomic<uint32_t> keepalive_interval_ms{3000};
    // Each exchange of a join after the connect (CONNECT, its acknowledgement,
    // the sync request) has this long.
    std::atomic<uint32_t> exchange_timeout_ms{10000};
    // The ceiling of a flushing stop: this long, plus what was queued when
    // it began at the rate below (bytes a second). Lowered only by tests.
    std::atomic<uint32_t> flush_ceiling_base_ms{30000};
    std::atomic<uint32_t> flush_ceiling_rate{8192};
};
