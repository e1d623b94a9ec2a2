// The test side's own reader and writer of the look-alike TLS wire format,
// written from the record layout alone (it shares no code with the library):
//
//   handshake/change-cipher/app records:  type(1) 3 1 length(2, big-endian) body
//   data records after the handshake:     23 3 1 L(2) | P(4, little-endian) | P pad | D data
//                                         with L = 4 + P + D and P + D a multiple of 28
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lookalike_wire {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    int type = 0;
    int major = 0;
    int minor = 0;
    Bytes body;
};

// Splits a byte run into whole records; nothing when the run ends inside a
// record or holds a body length that runs past the end.
std::optional<std::vector<Record>> splitRecords(const std::uint8_t* data, std::size_t size);

// One record's bytes: header then body.
Bytes makeRecord(int type, const Bytes& body, int major = 3, int minor = 1);

// A data record as the format prescribes for the given payload (1..4096 bytes).
Bytes makeDataRecord(const Bytes& payload);

// A data record with any pad count and length field, for hostile cases.
Bytes makeRawDataRecord(int type, std::uint32_t declaredLength, std::uint32_t padCount,
                        const Bytes& rest);

// A payload decoded from a data record: its pad count and its data.
struct DataRecord {
    std::uint32_t padCount = 0;
    Bytes payload;
};
// Decodes a data record's body (after the 5-byte header); nothing when the pad
// count does not fit the body.
std::optional<DataRecord> decodeDataBody(const Bytes& body);

// Blocking helpers on a connected descriptor, for the fixture peers.
bool readFull(int fd, void* buf, std::size_t n, int timeoutMs = 5000);
bool writeFull(int fd, const void* buf, std::size_t n);
// Reads one record (header, then body) from a descriptor.
std::optional<Record> readRecord(int fd, int timeoutMs = 5000);

}  // namespace lookalike_wire

namespace lookalike_wire {

// What a fixture peer saw of the other side's handshake flights.
struct FlightLog {
    std::vector<std::size_t> flightSizes;          // bytes per flight
    std::vector<std::vector<int>> recordTypes;     // record types per flight
    Bytes firstBytes;                              // the first 9 bytes of flight 1
};

// Server side of the canned handshake, with flights of our own making (any
// bytes of the right record types and lengths do): reads the one-record
// client hello, sends a three-record server hello, reads the three-record
// client answer, sends the four-record server answer. False on any failure.
bool serveHandshake(int fd, FlightLog& log);
// Client side: sends a 102-byte hello, reads three records, sends a 326-byte
// answer, reads four records.
bool clientHandshake(int fd, FlightLog& log);

}  // namespace lookalike_wire
