// SetOpt / GetOpt: options by level (a multiple of 1000) and id, the value
// in a caller buffer with its length. Results: 0 done; 1 unknown level (and
// unknown option for GetOpt); 2 unknown option (SetOpt); 3 wrong length or
// bad value; a few options have their own codes (5001: -1; GetOpt 1001:
// -12; GetOpt 5005: -1).
#include "ZKNet4.h"

#include "SessionText.h"
#include "ZKNetBase.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The kind fixes how much the caller must pass: Int takes exactly 4 bytes, Int64 exactly 8, and
// Text any length, cut to the field's size.
enum class Kind { Int, Text, Int64 };

// One row of SetOpt's lookup table. SetOpt finds the row whose id equals the option, writes the
// value into field according to kind, logs it as the two flags say, and then sets *onFlag to 1.
struct Option {
    int id;
    const char* name;
    Kind kind;
    void* field;         // int32, int64 or char[size]
    size_t size;         // text fields
    int32_t* onFlag;     // set to 1 by the option (null: none)
    bool masked;         // personal text: logged masked
    bool logged;         // accepted values are logged
};

const char* levelName(int level)
{
    switch (level) {
    case OPT_LEVEL_SERV_REC: return "OPT_LEVEL_SERV_REC";
    case OPT_LEVEL_HOST_REC: return "OPT_LEVEL_HOST_REC";
    case OPT_LEVEL_USE_IPVER: return "OPT_LEVEL_USE_IPVER";
    case OPT_LEVEL_IPV6: return "OPT_LEVEL_IPV6";
    case OPT_LEVEL_TUNNEL_SPEED_CHECK: return "OPT_LEVEL_TUNNEL_SPEED_CHECK";
    case OPT_LEVEL_ERROR: return "OPT_LEVEL_ERROR";
    case OPT_LEVEL_PACKET_SIZE: return "OPT_LEVEL_PACKET_SIZE";
    case OPT_LEVEL_CERTIFICATE: return "OPT_LEVEL_CERTIFICATE";
    case OPT_LEVEL_RECONNECT_TIME: return "OPT_LEVEL_RECONNECT_TIME";
    case OPT_LEVEL_RECONNECT_RUN: return "OPT_LEVEL_RECONNECT_RUN";
    case OPT_LEVEL_RECONNECT_NONE_BLOCK: return "OPT_LEVEL_RECONNECT_NONE_BLOCK";
    case OPT_LEVEL_REALSSL: return "OPT_LEVEL_REALSSL";
    case OPT_LEVEL_APIMODE: return "OPT_LEVEL_APIMODE";
    default: return "OPT_LEVEL_UNKNOWN";
    }
}

// Text values: the field is zeroed, then at most field size - 1 bytes of
// the value, up to its first zero byte; a negative length copies nothing.
void copyValue(char* field, size_t size, const void* value, int length)
{
    if (!value || length <= 0)
        std::memset(field, 0, size);
    else
        pd45CopyField(field, size, static_cast<const char*>(value), static_cast<size_t>(length));
}

} // namespace

// SetOpt works in two stages. It first builds the table of storing options for the asked level
// only and looks for the id there. If the id is not found, it falls to the switch of options that
// act or validate. For example, SetOpt(OPT_LEVEL_SERV_REC, 1002, "abc", 3) copies "abc" into
// recUserName, logs it masked, sets serverRec to 1 and returns 0.
int CZKNet4::SetOpt(int level, int option, void* value, int length)
{
    _tagSERVERLOGINFO_EX& l = login_;
    _tagNETWORKINFO_EX& n = network_;
    // hostRec_ and option_ are dereferenced here for every level, so both must already be set
    // before any SetOpt call.
    _HOST_REC_OPT& h = *hostRec_;
    _tagPD45Option& o = *option_;
    // These are the flags that the rows of each record turn on: serverRec for the server record,
    // on for the host recording, and certificateFiles for the certificate names.
    int32_t* serverRec = &l.serverRec;
    int32_t* hostOn = &h.on;
    int32_t* certs = &o.certificateFiles;
    // Text rows default to being logged in full; a caller passes masked or logged as false for
    // personal or secret values.
    auto text = [](int id, const char* name, char* field, size_t size, int32_t* flag, bool masked = false,
                   bool logged = true) { return Option{id, name, Kind::Text, field, size, flag, masked, logged}; };
    // Int rows always need exactly 4 bytes. The flag is optional, so ids that store a flag itself,
    // such as 1001 and 2002, pass none.
    auto int32 = [](int id, const char* name, int32_t* field, int32_t* flag = nullptr) {
        return Option{id, name, Kind::Int, field, 4, flag, false, true};
    };

    // Options that store a value into a record field.
    std::vector<Option> table;
    switch (level) {
    case OPT_LEVEL_SERV_REC:
        // Id 1001 writes serverRec directly. Every other row of this level sets serverRec to 1 as
        // a side effect. The PC name row is stored but never logged.
        table = {int32(1001, "OPT_SERV_REC_ON", &l.serverRec),
                 text(1002, "OPT_SERV_REC_USERNAME", l.recUserName, sizeof l.recUserName, serverRec, true),
                 text(1003, "OPT_SERV_REC_PCNAME", l.recPCName, sizeof l.recPCName, serverRec, false, false),
                 text(1004, "OPT_SERV_REC_IP", l.recComIP, sizeof l.recComIP, serverRec, true),
                 text(1005, "OPT_SERV_REC_MAC", l.recComMac, sizeof l.recComMac, serverRec, true),
                 text(1006, "OPT_SERV_REC_WEB_CALLPAGE", l.webCallPage, sizeof l.webCallPage, serverRec),
                 text(1007, "OPT_SERV_REC_WEB_CALLDATA", l.webCallData, sizeof l.webCallData, serverRec),
                 int32(1008, "OPT_SERV_REC_MOBILE_TYPE", &l.mobileType, serverRec),
                 text(1009, "OPT_SERV_REC_MOBILE_NAME", l.mobileName, sizeof l.mobileName, serverRec),
                 int32(1010, "OPT_SERV_REC_MOBILE_ENG_VER", &l.mobileEngineVersion, serverRec)};
        break;
    case OPT_LEVEL_HOST_REC:
        table = {int32(2002, "OPT_HOST_REC_ON", &h.on),
                 text(2003, "OPT_HOST_REC_FILENAME", h.fileName, sizeof h.fileName, hostOn),
                 text(2004, "OPT_HOST_REC_PATH", h.path, sizeof h.path, hostOn),
                 text(2005, "OPT_HOST_REC_VIEWER_ID", h.viewerId, sizeof h.viewerId, hostOn),
                 text(2006, "OPT_HOST_REC_VIEWER_NAME", h.viewerName, sizeof h.viewerName, hostOn),
                 text(2007, "OPT_HOST_REC_VIEWER_PCNAME", h.viewerPCName, sizeof h.viewerPCName, hostOn),
                 text(2008, "OPT_HOST_REC_VIEWER_IP", h.viewerIP, sizeof h.viewerIP, hostOn),
                 text(2009, "OPT_HOST_REC_VIEWER_MAC", h.viewerMAC, sizeof h.viewerMAC, hostOn),
                 text(2010, "OPT_HOST_REC_HOST_ID", h.hostId, sizeof h.hostId, hostOn),
                 text(2011, "OPT_HOST_REC_HOST_NAME", h.hostName, sizeof h.hostName, hostOn),
                 text(2012, "OPT_HOST_REC_HOST_PCNAME", h.hostPCName, sizeof h.hostPCName, hostOn),
                 text(2013, "OPT_HOST_REC_HOST_IP", h.hostIP, sizeof h.hostIP, hostOn),
                 text(2014, "OPT_HOST_REC_HOST_MAC", h.hostMAC, sizeof h.hostMAC, hostOn),
                 int32(2015, "OPT_HOST_REC_QMEM_MAX_SIZE", &h.qMemMaxSize, hostOn)};
        break;
    case OPT_LEVEL_IPV6:
        // The IPv6 rows turn on no flag. The proxy password is stored but not logged.
        table = {text(4001, "OPT_IPV6_VHUB2_ADDR", l.gatewayIPv6, sizeof l.gatewayIPv6, nullptr, true),
                 int32(4002, "OPT_IPV6_VHUB2_PORT", &l.gatewayPortIPv6),
                 text(4003, "OPT_IPV6_NETINFO_VIEWER_IP", n.viewerIPv6, sizeof n.viewerIPv6, nullptr, true),
                 int32(4004, "OPT_IPV6_NETINFO_VIEWER_PORT", &n.viewerPortIPv6),
                 text(4005, "OPT_IPV6_NETINFO_ACTIVEX_IP", n.hostIPv6, sizeof n.hostIPv6, nullptr, true),
                 int32(4006, "OPT_IPV6_NETINFO_ACTIVEX_PORT", &n.hostPortIPv6),
                 text(4007, "OPT_IPV6_NETINFO_PROXY_IP", n.proxyIPv6, sizeof n.proxyIPv6, nullptr, true),
                 int32(4008, "OPT_IPV6_NETINFO_PROXY_PORT", &n.proxyPortIPv6),
                 text(4009, "OPT_IPV6_NETINFO_PROXY_ID", n.proxyIDIPv6, sizeof n.proxyIDIPv6, nullptr, true),
                 text(4010, "OPT_IPV6_NETINFO_PROXY_PWD", n.proxyPWDIPv6, sizeof n.proxyPWDIPv6, nullptr, false, false)};
        break;
    case OPT_LEVEL_TUNNEL_SPEED_CHECK:
        // Id 5001 is not in this table because its value is checked against 0 and 1 in the second
        // switch.
        table = {int32(5002, "OPT_TUNNEL_SPEED_CHECK_TIME_MSEC", &o.speedCheckTime),
                 int32(5003, "OPT_TUNNEL_SPEED_CHECK_BULK_SEND_MSEC", &o.bulkSendInterval),
                 int32(5004, "OPT_TUNNEL_SPEED_CHECK_SEND_BUF_SIZE", &o.speedCheckBufferSize)};
        break;
    case OPT_LEVEL_CERTIFICATE:
        // Any certificate row sets certificateFiles to 1. The key password is stored but not
        // logged.
        table = {text(8001, "OPT_CERTIFICATE_CA_FILE_NAME", o.caCertFile, sizeof o.caCertFile, certs),
                 text(8002, "OPT_CERTIFICATE_MY_FILE_NAME", o.certFile, sizeof o.certFile, certs),
                 text(8003, "OPT_CERTIFICATE_KEY_FILE_NAME", o.keyFile, sizeof o.keyFile, certs),
                 text(8004, "OPT_CERTIFICATE_KEY_PASSWORD", o.keyPassword, sizeof o.keyPassword, certs, false, false)};
        break;
    case OPT_LEVEL_RECONNECT_TIME: {
        struct Time {
            int id;
            const char* name;
            int index;
        };
        static const Time times[] = {
            {9001, "OPT_RECONNECT_TIME_VIEWER_WAIT", PD45_RT_VIEWER_WAIT},
            {9002, "OPT_RECONNECT_TIME_VIEWER_RECOVER_WAIT", PD45_RT_VIEWER_RECOVER_WAIT},
            {9003, "OPT_RECONNECT_TIME_HOST_WAIT", PD45_RT_HOST_WAIT},
            {9004, "OPT_RECONNECT_TIME_HOST_RECOVER_WAIT", PD45_RT_HOST_RECOVER_WAIT},
            {9005, "OPT_RECONNECT_TIME_CHECK_LINE_WAIT", PD45_RT_CHECK_LINE_WAIT},
            {9006, "OPT_RECONNECT_TIME_VIEWER_FIRST_CONNECT_WAIT", PD45_RT_VIEWER_FIRST_CONNECT_WAIT},
            {9007, "OPT_RECONNECT_TIME_VIEWER_FAIL_CONNECT_WAIT", PD45_RT_VIEWER_FAIL_CONNECT_WAIT},
            {9008, "OPT_RECONNECT_TIME_HOST_FIRST_CONNECT_WAIT", PD45_RT_HOST_FIRST_CONNECT_WAIT},
            {9009, "OPT_RECONNECT_TIME_HOST_FAIL_CONNECT_WAIT", PD45_RT_HOST_FAIL_CONNECT_WAIT},
            {9010, "OPT_RECONNECT_TIME_CHECK_LINE_WAIT_EX", PD45_RT_CHECK_LINE_WAIT_EX},
            {9011, "OPT_RECONNECT_TIME_CHECK_LINE_SLOW_NET", PD45_RT_CHECK_LINE_SLOW_NET},
        };
        // Each reconnect time is a 64-bit slot in reconnectTimes at the row's index, so these ids
        // need a value of exactly 8 bytes.
        for (const Time& t : times)
            table.push_back(Option{t.id, t.name, Kind::Int64, &o.reconnectTimes[t.index], 8, nullptr, false, true});
        break;
    }
    default:
        break;
    }

    // For these levels the log line shows the numeric option id rather than the row's name. The
    // caller always gets 3.
    auto lengthError = [&](const char* name) {
        if (level == OPT_LEVEL_TUNNEL_SPEED_CHECK || level == OPT_LEVEL_RECONNECT_TIME ||
            level == OPT_LEVEL_RECONNECT_NONE_BLOCK || level == OPT_LEVEL_APIMODE)
            log_->Send(LOG_ERROR, "SetOpt Err : optname=%d", option);
        else
            log_->Send(LOG_ERROR, "SetOpt Err : %s", name);
        return 3;
    };
    // The packet-size level refuses an unknown id without logging. Every level returns 2 from
    // here.
    auto unknown = [&]() {
        if (level == OPT_LEVEL_SERV_REC || level == OPT_LEVEL_HOST_REC)
            log_->Send(LOG_ERROR, "SetOpt Err : %s", "DEFAULT");
        else if (level != OPT_LEVEL_PACKET_SIZE)
            log_->Send(LOG_ERROR, "SetOpt Err : %s->DEFAULT", levelName(level));
        return 2;
    };

    // The first row whose id matches does the work and returns, so the acting switch never sees
    // that id.
    for (const Option& entry : table) {
        if (entry.id != option)
            continue;
        switch (entry.kind) {
        case Kind::Int: {
            if (length != 4 || !value)
                return lengthError(entry.name);
            int32_t v;
            // The value is copied with memcpy so that the caller's buffer does not need to be
            // aligned.
            std::memcpy(&v, value, 4);
            *static_cast<int32_t*>(entry.field) = v;
            log_->Send(LOG_INFO, "%s : %d", entry.name, v);
            break;
        }
        case Kind::Int64: {
            if (length != 8 || !value)
                return lengthError(entry.name);
            int64_t v;
            std::memcpy(&v, value, 8);
            // The store is atomic, so a thread reading the same time concurrently sees either the
            // old value or the new one, never a mix.
            std::atomic_ref<int64_t>(*static_cast<int64_t*>(entry.field)).store(v);
            // The log shows the value cast to int.
            log_->Send(LOG_INFO, "%s : %d", entry.name, static_cast<int>(v));
            break;
        }
        case Kind::Text: {
            // A null value with a positive length is refused. A null value with zero or negative
            // length falls through to copyValue, which clears the field.
            if (!value && length > 0)
                return lengthError(entry.name);
            char* field = static_cast<char*>(entry.field);
            copyValue(field, entry.size, value, length);
            if (entry.masked)
                log_->Send(LOG_INFO, "%s : %s", entry.name, pd45Masked(field).c_str());
            else if (entry.logged)
                log_->Send(LOG_INFO, "%s : %s", entry.name, field);
            break;
        }
        }
        // The flag is set only after the value was accepted. A refused value leaves both the field
        // and the flag unchanged.
        if (entry.onFlag)
            *entry.onFlag = 1;
        return 0;
    }

    // Options that act rather than store, and the levels' refusals.
    int32_t v = 0;
    // Like the Int rows, the acting options read a value only when it is exactly 4 bytes long.
    const bool have4 = value && length == 4;
    if (have4)
        std::memcpy(&v, value, 4);
    switch (level) {
    // For these levels every known id is in the table, so an id that reaches this point is
    // unknown.
    case OPT_LEVEL_SERV_REC:
    case OPT_LEVEL_HOST_REC:
    case OPT_LEVEL_IPV6:
    case OPT_LEVEL_CERTIFICATE:
    case OPT_LEVEL_RECONNECT_TIME:
        return unknown();
    case OPT_LEVEL_USE_IPVER:
        if (option != 3001)
            return unknown();
        if (!have4)
            return lengthError("OPT_USE_IPVER_MODE");
        // Only the modes 4, 6 and 10 are accepted. Any other value returns 3 and leaves
        // ipVersionMode unchanged.
        if (v != 4 && v != 6 && v != 10) {
            log_->Send(LOG_ERROR, "SetOpt Err : %s=%d", "OPT_USE_IPVER_MODE", v);
            return 3;
        }
        login_.ipVersionMode = v;
        log_->Send(LOG_INFO, "OPT_USE_IPVER_MODE : %d", v);
        return 0;
    case OPT_LEVEL_TUNNEL_SPEED_CHECK:
        if (option != 5001)
            return unknown();
        if (!have4)
            return lengthError("OPT_TUNNEL_SPEED_CHECK_USE");
        // This option returns -1 on a bad value, unlike the other options, which return 3.
        if (v != 0 && v != 1) {
            log_->Send(LOG_ERROR, "SetOpt Err : %s=%d", "OPT_TUNNEL_SPEED_CHECK_USE", v);
            return -1;
        }
        option_->speedCheckUse = v;
        log_->Send(LOG_INFO, "OPT_TUNNEL_SPEED_CHECK_USE : %d", v);
        return 0;
    case OPT_LEVEL_PACKET_SIZE:
        if (option != 7001)
            return unknown();
        // Id 7001 reads neither the value nor the length. It only turns packetSizeMode_ on.
        packetSizeMode_ = 1;
        log_->Send(LOG_INFO, "SetOpt : %s", "OPT_PACKET_SIZE_MODE_ON");
        return 0;
    case OPT_LEVEL_RECONNECT_RUN:
        if (option != 10001)
            return unknown();
        // The result of RunReConnect is passed back as it is. When net() gives null, SetOpt
        // returns 2 without logging.
        if (CZKNetBase* running = net())
            return running->RunReConnect();
        return 2;
    case OPT_LEVEL_RECONNECT_NONE_BLOCK:
        if (option != 11001)
            return unknown();
        // Only the length is checked here; the value itself is never read.
        if (length != 4)
            return lengthError("OPT_RECONNECT_NONE_BLOCK_ON");
        // The save buffers are made once and kept: a read that runs while
        // the option comes again keeps its buffers.
        if (!saveBuffer_)
            saveBuffer_.reset(new char[BlockMax]());
        if (!exactBuffer_) {
            // exactCapacity_ records the buffer's size, and ReadExact compares against it before
            // it keeps more bytes.
            exactBuffer_.reset(new char[49152]());
            exactCapacity_ = 49152;
        }
        // The flag is stored atomically because the stream code reads nonBlock through atomic
        // loads.
        std::atomic_ref<int32_t>(option_->nonBlock).store(1);
        log_->Send(LOG_INFO, "OPT_RECONNECT_NONE_BLOCK_ON : %d", 1);
        return 0;
    case OPT_LEVEL_REALSSL:
        if (option != 12001)
            return unknown();
        // Id 12001 ignores its value and length and only sets realSslFlag.
        login_.realSslFlag = 1;
        log_->Send(LOG_INFO, "SetOpt : %s", "OPT_REALSSL_SERVER_ENC_DEC_ON");
        return 0;
    case OPT_LEVEL_APIMODE:
        if (option != 13001)
            return unknown();
        if (length != 4)
            return lengthError("OPT_APIMODE_NORMAL_SOCKET_MODE");
        // As with 11001, the length must be 4, but the value is ignored and the mode is always set
        // to 1.
        option_->normalSocketMode = 1;
        log_->Send(LOG_INFO, "OPT_APIMODE_NORMAL_SOCKET_MODE : %d", 1);
        return 0;
    // This covers OPT_LEVEL_ERROR as well, which has only a GetOpt id.
    default:
        // Level 6000 has nothing to set; any other level is unknown.
        return 1;
    }
}

// GetOpt copies one value into the caller's buffer. Integers are written as 4 host-order bytes. It
// returns 1 for an unknown level or id, 3 for a buffer that is too short, and the special codes at
// 1001 and 5005.
int CZKNet4::GetOpt(int level, int option, void* value, int length)
{
    // The log line shows the length that the caller passed.
    auto lengthError = [&] {
        log_->Send(LOG_ERROR, "GetOpt Err : %s=%d", "OPT_RET_LEN_ERROR", length);
        return 3;
    };
    // putInt assumes that the caller has already checked there is room for 4 bytes.
    auto putInt = [&](int32_t v) {
        std::memcpy(value, &v, 4);
        return 0;
    };
    // Unlike SetOpt, GetOpt accepts a longer buffer and writes only the bytes that it needs.
    const bool have4 = value && length >= 4;
    const bool have8 = value && length >= 8;
    switch (level) {
    // Level 1001 answers with serverRec whatever the option id is. It needs exactly 4 bytes and
    // returns -12 otherwise.
    case 1001:
        if (!value || length != 4) {
            log_->Send(LOG_ERROR, "GetOpt Err : %s=%d", "OPT_RET_LEN_ERROR", length);
            return -12;
        }
        return putInt(login_.serverRec);
    case OPT_LEVEL_TUNNEL_SPEED_CHECK: {
        if (option != 5005)
            return 1;
        CZKNetBase* running = net();
        // When net() gives null, or the buffer is shorter than 4 bytes, the answer is -1 and
        // nothing is written.
        if (!running || !have4)
            return -1;
        return putInt(running->GetTunnelSpeed());
    }
    case OPT_LEVEL_ERROR:
        if (option != 6001)
            return 1;
        return have4 ? putInt(GetMakeSessionLastError()) : lengthError();
    case OPT_LEVEL_PACKET_SIZE:
        // The packet totals need at least 8 bytes; GetPacketTotalSize writes into the buffer for
        // 7002 or 7003.
        if (option != 7002 && option != 7003)
            return 1;
        if (!have8)
            return lengthError();
        GetPacketTotalSize(option, static_cast<char*>(value));
        return 0;
    case OPT_LEVEL_RECONNECT_NONE_BLOCK:
        if (option != 11002)
            return 1;
        // The reconnect status is read atomically because other threads update it while the host
        // polls.
        return have4 ? putInt(std::atomic_ref<int32_t>(option_->reconnectStatus).load()) : lengthError();
    case OPT_LEVEL_REALSSL: {
        if (option < 12002 || option > 12019)
            return 1;
        if (!have4)
            return lengthError();
        if (option <= 12005) {
            // A stored result below 0 means no handshake result: no flag.
            const int32_t flags = std::atomic_ref<int32_t>(option_->verifyResult).load();
            // Options 12002 to 12005 map to bits 0 to 3. For example, with flags 5 (binary 101),
            // option 12004 tests bit 4 and answers 1, and option 12003 tests bit 2 and answers 0.
            const int32_t bit = 1 << (option - 12002);
            return putInt(flags > 0 && (flags & bit) ? 1 : 0);
        }
        if (option <= 12007) {
            // At most the buffer's length; no terminator when the text fills it.
            const char* text = option == 12006 ? option_->certText1 : option_->certText2;
            // For example, with a 10-character text, length 20 gets the 10 bytes plus a
            // terminator, while length 8 gets 8 bytes and no terminator.
            const size_t n = strnlen(text, 128);
            char* out = static_cast<char*>(value);
            if (n < static_cast<size_t>(length)) {
                std::memcpy(out, text, n);
                out[n] = '\0';
            } else {
                std::memcpy(out, text, static_cast<size_t>(length));
            }
            return 0;
        }
        // Options 12008 to 12019 read certValues at index 0 to 11.
        return putInt(option_->certValues[option - 12008]);
    }
    default:
        return 1;
    }
}
