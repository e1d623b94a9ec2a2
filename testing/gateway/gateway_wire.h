// The gateway double's own codec of the gateway wire format: gateway frames,
// the scrambled login, login results, host addresses, the tunnel's packet
// heads and the look-alike TLS records. Written from the format, independent
// of the session library's memory stream and transports.
//
// Gateway frame (integers int32, little-endian as on every host we run on):
//
//   Index  Description   Content
//   0      length        body bytes that follow the 8-byte head (a few
//                        frames carry a fixed value instead, see below)
//   4      type          message number (40111 login, 41005 echo, ...)
//   8      body          length bytes
//
// A string inside a body is an int32 length followed by its bytes, without
// terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace curalis::testing::gateway {

enum MessageType : int32_t {
    kLogin = 40111,
    kLoginResult = 40121,
    kNoViewer = 40133,          // in place of 40121: no viewer of this GUID
    kSubServerEncDec = 40141,   // sub-messages of the real-TLS login result
    kSubViewerModule = 40142,
    kSubEnd = 40199,
    kSubOrder = 40201,
    kEchoAnswer = 41001,
    kEchoRes = 41002,
    kEcho = 41005,
    kHostAddresses = 41008,
    kPathViewerInfo = 41011,    // path handshake, viewer to host (also the comm-mode message)
    kPathHostInfo = 41012,      // path handshake, host to viewer
    kPathReconnectTimes = 41013,
    kPathRecording = 41014,
    kHostAddressMark = 41018,   // first int32 of the newer host address body
    kPath = 42001,
    kUnexpected = 40999,        // a number no client expects
};

enum Path : int32_t { kPathGateway = 43001, kPathHostToViewer = 43002, kPathViewerToHost = 43003 };

// Orders of the 40201 sub-message.
constexpr int32_t kOrderGoOn = 40000;
constexpr int32_t kOrderRenewTls = 30000;

// A host adds this to the ports of its address message.
constexpr int32_t kPortMark = 100000;

constexpr char kReloginPrefix[] = "[re]-";
constexpr char kViewerProduct[] = "PD4 Data Viewer 1.0";
constexpr char kHostProduct[] = "PD4 Data ActiveX 1.0";

void PutI32(std::string& out, int32_t v);
int32_t GetI32(const char* p);
void PutString(std::string& out, const std::string& s);

// [length][type][body] with length = body size.
std::string EncodeFrame(int32_t type, const std::string& body);
// A frame whose body is one int32.
std::string EncodeIntFrame(int32_t type, int32_t value);

// The byte scramble of the login body, the host addresses and the direct
// peer identifier: each byte XORed with the mask, then complemented.
void Scramble(std::string& bytes, uint8_t mask);
void Unscramble(std::string& bytes, uint8_t mask);

// A bounds-checked reader over a body. Each read returns false (and reads
// nothing) when the bytes are not all there or a length is negative.
class Reader {
public:
    explicit Reader(const std::string& data, size_t pos = 0) : data_(data), pos_(pos) {}
    bool I32(int32_t& v);
    bool String(std::string& s);
    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }

private:
    const std::string& data_;
    size_t pos_;
};

// The fields of a login message, in wire order.
struct LoginBody {
    std::string product;
    std::string guid;
    std::string company_id;
    std::string user_id;
    int32_t login_param1 = 0;
    int32_t reconnect = 0;
    int32_t one = 0;
    int32_t channel_type = 0;
    std::string second_ip;
    std::string second_host;
    int32_t second_port = 0;
    std::string login_data;
    int32_t login_param2 = 0;
    int32_t comm_mode = 0;
    int32_t module_version = 0;
    int32_t server_rec = 0;
    bool has_recording = false;  // the recording block is present
    std::string rec_user_name, rec_pc_name, rec_com_ip, rec_com_mac, web_call_page, web_call_data;
    int32_t mobile_type = 0;
    std::string mobile_name;
    int32_t protocol_version = 0;
    int32_t mobile_engine_version = 0;  // only with the recording block
    bool has_real_ssl_flag = false;     // present when comm bit 4 is set
    int32_t real_ssl_flag = 0;
    int32_t trailer = 0;

    bool is_viewer() const { return product == kViewerProduct; }
    bool is_host() const { return product == kHostProduct; }
    bool is_relogin() const;
    // The GUID without the re-login prefix.
    std::string session_guid() const;
};

// Parses an unscrambled login body; nothing (and the reason in *error) when
// a field runs past the body or bytes are left over.
std::optional<LoginBody> ParseLogin(const std::string& body, std::string* error);

// Login results. Plain and look-alike legs get the 12-byte form; real-TLS
// legs the long form with sub-messages (see the .cpp for the layouts).
std::string PlainResult(int32_t version);
std::string PlainRefusal();
struct TlsResultFields {
    int32_t version = 3;
    int32_t server_enc_dec = 1;
    std::optional<int32_t> viewer_module;  // the 40142 sub-message, when sent
    std::optional<int32_t> order;          // the 40201 sub-message, when sent
};
std::string TlsResult(const TlsResultFields& fields);
std::string TlsRefusal();

// Subtracts kPortMark from every port of a host address body (41008, body
// only) that carries it; false when the body does not parse.
bool StripPortMarks(std::string& body, uint8_t mask);

// The 16-byte head of every reconnecting-tunnel packet.
struct Head4 {
    int32_t type = 0;
    int32_t qc = 0;
    int32_t nb = 0;
    int32_t len = 0;
};
constexpr size_t kHead4Size = 16;
Head4 ParseHead4(const char* p);
std::string EncodeHead4(const Head4& h);

// Look-alike TLS. Record header (every record, both directions):
//
//   Index  Description    Content
//   0      content type   20 change cipher spec, 22 handshake, 23 data
//   1      version major  3
//   2      version minor  1
//   3-4    body length    unsigned 16-bit big-endian
constexpr size_t kRecordHeaderSize = 5;
constexpr size_t kMaxHandshakeBody = 2048;
constexpr size_t kMaxRecordData = 4096;
constexpr uint8_t kContentChangeCipher = 20;
constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kContentData = 23;

// The server's two canned flights (hello, certificate, hello done; then
// change cipher spec, finished and two data records), built from their
// structure: 1184 and 149 bytes.
const std::string& LookalikeServerHello();
const std::string& LookalikeServerAnswer();

// Data records of at most 4096 application bytes each, padded to a multiple
// of 28 (zeros).
std::string EncodeLookalikeData(const char* data, size_t size);

// Turns received look-alike data records back into application bytes.
class LookalikeDecoder {
public:
    // Appends the application bytes of every whole record at the front of raw
    // to out and removes those records from raw. False (and the reason in
    // error()) for a record that is not a well-formed data record.
    bool Decode(std::string& raw, std::string& out);
    const std::string& error() const { return error_; }

private:
    std::string error_;
};

}  // namespace curalis::testing::gateway
