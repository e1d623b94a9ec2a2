#include "gateway_wire.h"

#include <cstring>

namespace curalis::testing::gateway {

void PutI32(std::string& out, int32_t v)
{
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

int32_t GetI32(const char* p)
{
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i)
        u = (u << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int32_t>(u);
}

void PutString(std::string& out, const std::string& s)
{
    PutI32(out, static_cast<int32_t>(s.size()));
    out += s;
}

std::string EncodeFrame(int32_t type, const std::string& body)
{
    std::string out;
    PutI32(out, static_cast<int32_t>(body.size()));
    PutI32(out, type);
    return out + body;
}

std::string EncodeIntFrame(int32_t type, int32_t value)
{
    std::string body;
    PutI32(body, value);
    return EncodeFrame(type, body);
}

void Scramble(std::string& bytes, uint8_t mask)
{
    for (char& c : bytes)
        c = static_cast<char>(~(static_cast<uint8_t>(c) ^ mask));
}

void Unscramble(std::string& bytes, uint8_t mask)
{
    for (char& c : bytes)
        c = static_cast<char>(static_cast<uint8_t>(~static_cast<uint8_t>(c)) ^ mask);
}

bool Reader::I32(int32_t& v)
{
    if (remaining() < 4)
        return false;
    v = GetI32(data_.data() + pos_);
    pos_ += 4;
    return true;
}

bool Reader::String(std::string& s)
{
    int32_t len = 0;
    if (remaining() < 4)
        return false;
    len = GetI32(data_.data() + pos_);
    if (len < 0 || static_cast<size_t>(len) > remaining() - 4)
        return false;
    s.assign(data_, pos_ + 4, static_cast<size_t>(len));
    pos_ += 4 + static_cast<size_t>(len);
    return true;
}

bool LoginBody::is_relogin() const
{
    return guid.rfind(kReloginPrefix, 0) == 0;
}

std::string LoginBody::session_guid() const
{
    return is_relogin() ? guid.substr(std::strlen(kReloginPrefix)) : guid;
}

// Login body (message 40111), every byte behind the frame head scrambled:
//
//   Item  Description               Content
//   1     product                   string "PD4 Data Viewer 1.0" / "PD4 Data ActiveX 1.0"
//   2-4   GUID, company, user       strings
//   5     login parameter 1         int32
//   6     reconnect                 int32, 0 first login, else the re-login's cycle
//   7     one                       int32 1
//   8     channel type              int32
//   9-10  second IP, second host    strings
//   11    second port               int32
//   12    login data                string
//   13    login parameter 2         int32
//   14-16 comm mode, module version, server recording   int32 each
//   17    recording block           only with server recording on channel 1 or 9:
//                                   six strings, int32 mobile type, string mobile name
//   18    protocol version          int32 (3)
//   19    mobile engine version     int32, only with the recording block
//   20    real-TLS flag             int32, only with comm bit 4
//   21    trailer                   int32 0
std::optional<LoginBody> ParseLogin(const std::string& body, std::string* error)
{
    LoginBody l;
    Reader r(body);
    auto fail = [&](const char* what) -> std::optional<LoginBody> {
        if (error != nullptr)
            *error = std::string("bad login: ") + what + " at offset " + std::to_string(r.position());
        return std::nullopt;
    };
    if (!r.String(l.product) || !r.String(l.guid) || !r.String(l.company_id) || !r.String(l.user_id))
        return fail("product, GUID, company or user");
    if (!r.I32(l.login_param1) || !r.I32(l.reconnect) || !r.I32(l.one) || !r.I32(l.channel_type))
        return fail("parameter, reconnect or channel");
    if (!r.String(l.second_ip) || !r.String(l.second_host) || !r.I32(l.second_port) || !r.String(l.login_data))
        return fail("second server or login data");
    if (!r.I32(l.login_param2) || !r.I32(l.comm_mode) || !r.I32(l.module_version) || !r.I32(l.server_rec))
        return fail("comm mode, module version or recording flag");
    l.has_recording = l.server_rec != 0 && (l.channel_type == 1 || l.channel_type == 9);
    if (l.has_recording &&
        (!r.String(l.rec_user_name) || !r.String(l.rec_pc_name) || !r.String(l.rec_com_ip) ||
         !r.String(l.rec_com_mac) || !r.String(l.web_call_page) || !r.String(l.web_call_data) ||
         !r.I32(l.mobile_type) || !r.String(l.mobile_name)))
        return fail("recording block");
    if (!r.I32(l.protocol_version))
        return fail("protocol version");
    if (l.has_recording && !r.I32(l.mobile_engine_version))
        return fail("mobile engine version");
    l.has_real_ssl_flag = (l.comm_mode & 4) != 0;
    if (l.has_real_ssl_flag && !r.I32(l.real_ssl_flag))
        return fail("real-TLS flag");
    if (!r.I32(l.trailer))
        return fail("trailer");
    if (r.remaining() != 0)
        return fail("bytes after the trailer");
    return l;
}

// Plain and look-alike login result (12 bytes):
//
//   Index  Description       Content
//   0      length            4
//   4      type              40121 (accepted) or 40133 (no viewer of this GUID)
//   8      gateway version   int32; a client accepts at most 3
std::string PlainResult(int32_t version)
{
    return EncodeIntFrame(kLoginResult, version);
}

std::string PlainRefusal()
{
    return EncodeIntFrame(kNoViewer, 3);
}

// Real-TLS login result:
//
//   Index  Description       Content
//   0      total length      bytes of the whole message, this field included
//   4      type              40121 (or 40133: refused)
//   8      gateway version   int32
//   12     sub-messages      each int32 length, int32 type, length bytes:
//                            40141 server encrypts and decrypts (int32 0 or 1)
//                            40142 viewer module version (int32), optional
//                            40201 order (int32 40000 go on, 30000 renew TLS), optional
//                            40199 end (no bytes)
std::string TlsResult(const TlsResultFields& f)
{
    std::string subs = EncodeIntFrame(kSubServerEncDec, f.server_enc_dec);
    if (f.viewer_module)
        subs += EncodeIntFrame(kSubViewerModule, *f.viewer_module);
    if (f.order)
        subs += EncodeIntFrame(kSubOrder, *f.order);
    subs += EncodeFrame(kSubEnd, "");
    std::string out;
    PutI32(out, static_cast<int32_t>(12 + subs.size()));
    PutI32(out, kLoginResult);
    PutI32(out, f.version);
    return out + subs;
}

std::string TlsRefusal()
{
    std::string out;
    PutI32(out, 12);
    PutI32(out, kNoViewer);
    PutI32(out, 3);
    return out;
}

// Host address body (message 41008):
//
//   Newer form                      Older form
//   int32 41018                     entries until the body ends:
//   IPv4 entry, IPv6 entry            int32 n, n address bytes, int32 port
//   each: int32 n; when n > 0, n address bytes and an int32 port;
//         n = 0 stands for an empty entry and has no port
//
// Address bytes and the four bytes of each port are scrambled; a port is the
// listen port plus 100000.
bool StripPortMarks(std::string& body, uint8_t mask)
{
    size_t pos = 0;
    auto i32_at = [&](size_t at) { return GetI32(body.data() + at); };
    bool marked = body.size() >= 4 && i32_at(0) == kHostAddressMark;
    if (marked)
        pos = 4;
    int entries = 0;
    while (pos < body.size() && (!marked || entries < 2)) {
        if (body.size() - pos < 4)
            return false;
        int32_t n = i32_at(pos);
        pos += 4;
        ++entries;
        if (n < 0 || (n == 0 && !marked))
            return false;
        if (n == 0)
            continue;
        if (body.size() - pos < static_cast<size_t>(n) + 4)
            return false;
        pos += static_cast<size_t>(n);
        std::string port = body.substr(pos, 4);
        Unscramble(port, mask);
        int32_t value = GetI32(port.data());
        if (value >= kPortMark) {
            port.clear();
            PutI32(port, value - kPortMark);
            Scramble(port, mask);
            body.replace(pos, 4, port);
        }
        pos += 4;
    }
    return pos == body.size();
}

// Tunnel packet head (16 bytes): type, checkpoint number QC, running number
// NB, body length; a data packet (type 0) is followed by len body bytes.
Head4 ParseHead4(const char* p)
{
    return Head4{GetI32(p), GetI32(p + 4), GetI32(p + 8), GetI32(p + 12)};
}

std::string EncodeHead4(const Head4& h)
{
    std::string out;
    PutI32(out, h.type);
    PutI32(out, h.qc);
    PutI32(out, h.nb);
    PutI32(out, h.len);
    return out;
}

namespace {

void PutRecordHeader(std::string& out, uint8_t type, size_t length)
{
    out.push_back(static_cast<char>(type));
    out.push_back(3);
    out.push_back(1);
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
}

void Put24(std::string& out, size_t v)
{
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Stand-ins for the random values and opaque bytes of the recorded
// handshake: receivers look only at record headers.
std::string Filler(size_t n, uint32_t seed)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.push_back(static_cast<char>((seed >> 16) & 0xFF));
    }
    return out;
}

// Server flight 1 (1184 bytes), three handshake records:
//
//   Record  Body  Content
//   1       74    ServerHello: type 2, length 70, version 3.1, 32 random
//                 bytes, session id (32 bytes), suite 0x0035, compression 0
//   2       1091  Certificate: type 11, length 1087, list length 1084, one
//                 1081-byte certificate (a DER sequence header and filler)
//   3       4     ServerHelloDone: type 14, length 0
std::string BuildServerHello()
{
    std::string out;
    std::string hello;
    hello.push_back(2);
    Put24(hello, 70);
    hello += std::string("\x03\x01", 2) + Filler(32, 1);
    hello.push_back(32);
    hello += Filler(32, 2);
    hello += std::string("\x00\x35\x00", 3);
    PutRecordHeader(out, kContentHandshake, hello.size());
    out += hello;

    std::string cert_record;
    cert_record.push_back(11);
    Put24(cert_record, 1087);
    Put24(cert_record, 1084);
    Put24(cert_record, 1081);
    cert_record += std::string("\x30\x82\x04\x35", 4) + Filler(1077, 3);
    PutRecordHeader(out, kContentHandshake, cert_record.size());
    out += cert_record;

    PutRecordHeader(out, kContentHandshake, 4);
    out += std::string("\x0e\x00\x00\x00", 4);
    return out;
}

// Server flight 2 (149 bytes): change cipher spec (body 1: 0x01), a
// handshake record of 48 opaque bytes, two data records of 32 and 48.
std::string BuildServerAnswer()
{
    std::string out;
    PutRecordHeader(out, kContentChangeCipher, 1);
    out.push_back(1);
    PutRecordHeader(out, kContentHandshake, 48);
    out += Filler(48, 4);
    PutRecordHeader(out, kContentData, 32);
    out += Filler(32, 5);
    PutRecordHeader(out, kContentData, 48);
    out += Filler(48, 6);
    return out;
}

}  // namespace

const std::string& LookalikeServerHello()
{
    static const std::string flight = BuildServerHello();
    return flight;
}

const std::string& LookalikeServerAnswer()
{
    static const std::string flight = BuildServerAnswer();
    return flight;
}

// Look-alike data record:
//
//   Index  Description  Content
//   0      header       23, 3, 1, body length L = 4 + P + D (big-endian)
//   5      pad count    P, int32 little-endian, 0..27
//   9      pad          P bytes, dropped by the receiver
//   9+P    data         D application bytes, 1..4096, P + D a multiple of 28
std::string EncodeLookalikeData(const char* data, size_t size)
{
    std::string out;
    while (size > 0) {
        size_t d = size < kMaxRecordData ? size : kMaxRecordData;
        size_t p = d % 28 == 0 ? 0 : 28 - d % 28;
        PutRecordHeader(out, kContentData, 4 + p + d);
        PutI32(out, static_cast<int32_t>(p));
        out.append(p, '\0');
        out.append(data, d);
        data += d;
        size -= d;
    }
    return out;
}

bool LookalikeDecoder::Decode(std::string& raw, std::string& out)
{
    size_t pos = 0;
    while (raw.size() - pos >= kRecordHeaderSize + 4) {
        const auto* h = reinterpret_cast<const uint8_t*>(raw.data() + pos);
        size_t length = (static_cast<size_t>(h[3]) << 8) | h[4];
        if (h[0] != kContentData || h[1] != 3 || h[2] != 1) {
            error_ = "not a look-alike data record header";
            return false;
        }
        int32_t pad = GetI32(raw.data() + pos + kRecordHeaderSize);
        if (pad < 0 || pad > 27 || length < 4 + static_cast<size_t>(pad) + 1 ||
            length - 4 - static_cast<size_t>(pad) > kMaxRecordData) {
            error_ = "look-alike record with pad count " + std::to_string(pad) + " and length " +
                     std::to_string(length);
            return false;
        }
        if (raw.size() - pos < kRecordHeaderSize + length)
            break;
        size_t data_at = pos + kRecordHeaderSize + 4 + static_cast<size_t>(pad);
        out.append(raw, data_at, length - 4 - static_cast<size_t>(pad));
        pos += kRecordHeaderSize + length;
    }
    raw.erase(0, pos);
    return true;
}

}  // namespace curalis::testing::gateway
