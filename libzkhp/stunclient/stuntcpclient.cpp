/*
 * Runs the RFC 5780 NAT mapping and filtering tests over a single TCP connection and turns their
 * answers into a discovery_info. Discovery connects from the first non-virtual local address that
 * reaches the server. It then calls DiscoveryMappingBehavior and DiscoveryFilteringBehavior, in
 * that order, on the same connection member. The mapping tests leave mapped_ip_ and mapped_port_
 * behind for Discovery to report. Each test is one SendBindingRequest, which frames whole STUN
 * messages out of the stream by their 20-byte header and keeps only the answer whose transaction
 * id matches. ResetDst reconnects to another server address, naming the current local address and
 * port, so the tests share one client endpoint.
 */
#include "stuntcpclient.h"

#include "../network/netutil.h"
#include "../utils/zkhp_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace libzkhp {

using namespace zk::stun;

namespace {
// Each connect attempt, in Discovery or in ResetDst, may take up to 2 s. One Binding request waits
// up to 3 s in total for its answer, header and body together.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 3000;

// Log text for a mapping result. NAT_TYPE_NONE prints the endpoint-independent text, and an
// unlisted value gives null, which callers check before logging it.
const char* mappingText(int type)
{
    switch (type) {
    case NAT_TYPE_ERROR: return "NAT Mapping type : Error";
    case NAT_TYPE_UNKNOWN: return "NAT Mapping type : Unknown";
    case NAT_TYPE_NONE:
    case NAT_TYPE_EIM: return "NAT Mapping type : Endpoint-Independent Mapping (EIM)";
    case NAT_TYPE_BLOCKED: return "NAT Mapping type : Blocked";
    case NAT_TYPE_ADM: return "NAT Mapping type : Address-Dependent Mapping (ADM)";
    case NAT_TYPE_APDM: return "NAT Mapping type : Address and Port-Dependent Mapping NAT (APDM)";
    default: return nullptr;
    }
}

// Log text for a filtering result, where NAT_TYPE_NONE has its own text; an unlisted value again
// gives null.
const char* filteringText(int type)
{
    switch (type) {
    case NAT_TYPE_ERROR: return "NAT Filtering type : Error";
    case NAT_TYPE_UNKNOWN: return "NAT Filtering type : Unknown";
    case NAT_TYPE_NONE: return "NAT Filtering type : None";
    case NAT_TYPE_BLOCKED: return "NAT Filtering type : Blocked";
    case NAT_TYPE_EIF: return "NAT Filtering type : Endpoint-Independent Filtering (EIF)";
    case NAT_TYPE_ADF: return "NAT Filtering type : Address-Dependent Filtering (ADF)";
    case NAT_TYPE_APDF: return "NAT Filtering type : Address and Port-Dependent Filtering NAT (APDF)";
    default: return nullptr;
    }
}

using Clock = std::chrono::steady_clock;

// Reads exactly size bytes before the deadline. False on time-out, error or
// a closed connection.
bool readExactly(int fd, unsigned char* out, size_t size, Clock::time_point deadline)
{
    size_t got = 0;
    while (got < size) {
        // The deadline is shared by every read of one answer, so time spent waiting for the header
        // shortens the wait for the body.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // WaitReady must report exactly one ready descriptor; a time-out or an error ends the
        // read.
        if (left <= 0 || WaitReady(fd, POLLIN, static_cast<int>(left)) != 1)
            return false;
        const ssize_t n = recv(fd, out + got, size - got, 0);
        // Zero bytes from recv means the peer closed the stream, so no more bytes can arrive.
        if (n == 0)
            return false;
        if (n < 0) {
            // An interrupted or spurious wake-up retries within the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Copies the decoded family, printable address and port; the raw address bytes are not carried
// over.
void fill(stun_address& entry, const Address& address)
{
    entry.family = address.family;
    entry.address = address.text;
    entry.port = address.port;
}
}  // namespace

StunTcpClient::~StunTcpClient()
{
    connection_.Close();
}

bool StunTcpClient::IsOwnMapping(const stun_address& mapped) const
{
    const auto [localIp, localPort] = connection_.GetSrcInfo();
    if (mapped.port != localPort)
        return false;
    for (const auto& [ip, isVirtual] : local_addrs_)
        if (ip == mapped.address)
            return true;
    return false;
}

discovery_info StunTcpClient::Discovery(std::string host, int port)
{
    discovery_info result;
    // Reset so that IsConnected reflects only this run.
    connected_ = false;
    local_addrs_ = NetUtils::GetLocalAddrs();
    if (local_addrs_.empty()) {
        ZKHP_LOG(ZKHP_LOG_ERROR, "[libzkhp][StunTcpClient::Discovery] Unable to detect network adapter");
        return result;
    }
    // A server that cannot be reached leaves the result at its defaults.
    if (!NetUtils::IsConnectable(host, port))
        return result;
    // Port 0: each connection picks its own local port, which the later
    // reconnects and the connect race's direct dial then share.
    for (const auto& [ip, isVirtual] : local_addrs_) {
        if (isVirtual)
            continue;
        // The first address that connects wins, and the remaining addresses are not tried.
        if (connection_.ConnectTimout(host, port, ip, 0, kConnectTimeoutMs, -1) >= 0) {
            connected_ = true;
            break;
        }
    }
    if (!connected_)
        return result;

    result.mapping_type = DiscoveryMappingBehavior();
    const char* text = mappingText(result.mapping_type);
    // Unknown, none and endpoint-independent mapping all report test I's mapped address as the
    // public address and clear error_set. Every other result keeps the defaults for both.
    switch (result.mapping_type) {
    case NAT_TYPE_UNKNOWN:
    case NAT_TYPE_NONE:
    case NAT_TYPE_EIM:
        if (result.mapping_type == NAT_TYPE_UNKNOWN) {
            ZKHP_LOG(ZKHP_LOG_DEBUG, "%s", text);
            if (!mapped_ip_.empty())
                ZKHP_LOG(ZKHP_LOG_DEBUG, "Mapped address %s:%d", mapped_ip_.c_str(), mapped_port_);
        }
        ZKHP_LOG(ZKHP_LOG_DEBUG, "%s", mappingText(NAT_TYPE_EIM));
        ZKHP_LOG(ZKHP_LOG_DEBUG, "Mapped address %s:%d", mapped_ip_.c_str(), mapped_port_);
        result.public_ip = mapped_ip_;
        result.public_port = mapped_port_;
        result.error_set = false;
        break;
    default:
        if (text)
            ZKHP_LOG(ZKHP_LOG_DEBUG, "%s", text);
        break;
    }

    // Runs after the mapping tests, on whatever server address those tests left the connection on.
    result.filtering_type = DiscoveryFilteringBehavior();
    if (const char* ftext = filteringText(result.filtering_type))
        ZKHP_LOG(ZKHP_LOG_DEBUG, "%s", ftext);

    // The source address is read at the end, after any reconnects; an empty IP leaves the
    // defaults.
    const auto [srcIp, srcPort] = connection_.GetSrcInfo();
    if (!srcIp.empty()) {
        result.source_ip = srcIp;
        result.source_port = srcPort;
    }
    return result;
}

stun_response StunTcpClient::SendBindingRequest(bool changeIp, bool changePort)
{
    stun_response response;
    Packet request;
    request.SetType(STUN_BINDING_REQUEST);
    // No CHANGE-REQUEST attribute is added when neither flag is set.
    if (changeIp || changePort)
        request.AddAttributes(new ChangeRequest(changeIp, changePort));
    // Encoding with FINGERPRINT also draws a fresh transaction id, which the read loop below
    // matches against.
    const int length = request.Encode(true);
    const int fd = connection_.GetSocket();
    if (fd < 0)
        return response;
    // A short send counts as failure, and the response keeps error set.
    if (connection_.Send(reinterpret_cast<const char*>(request.GetBuffer()), length) != length) {
        ZKHP_LOG(ZKHP_LOG_ERROR, "send error, %d", errno);
        return response;
    }
    // Over TCP a message may arrive in pieces or behind a late answer to an
    // earlier request: read whole messages and keep only the one that answers
    // this request.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        unsigned char header[STUN_HEADER_SIZE];
        if (!readExactly(fd, header, sizeof header, deadline))
            return response;
        // Bytes 4 to 7 hold the magic cookie in network order, and the top two bits of a STUN type
        // byte are zero. If either check fails, the stream is not aligned on a message.
        const uint32_t cookie = (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) |
                                (uint32_t(header[6]) << 8) | uint32_t(header[7]);
        if (cookie != STUN_MAGIC_COOKIE || (header[0] & 0xC0) != 0) {
            // Not STUN: the stream cannot be framed any more.
            connection_.Close();
            return response;
        }
        // The body length is bytes 2 and 3, big-endian. For example, 0x00 0x0C means a 12-byte
        // body and a 32-byte message.
        const size_t bodyLength = (size_t(header[2]) << 8) | header[3];
        std::vector<unsigned char> message(STUN_HEADER_SIZE + bodyLength);
        std::memcpy(message.data(), header, sizeof header);
        if (!readExactly(fd, message.data() + STUN_HEADER_SIZE, bodyLength, deadline))
            return response;
        // Bytes 8 to 19 are the transaction id. A stale answer has already been read whole, so the
        // loop can go on to the next message.
        if (std::memcmp(header + 8, request.GetTID(), 12) != 0)
            continue;
        auto answer = std::make_shared<Packet>();
        // The message is kept even if decoding stops part-way, and attributes decoded before the
        // stop still count.
        answer->Decode(reinterpret_cast<char*>(message.data()), static_cast<int>(message.size()), false);
        response.message = answer;
        // An error response (such as a CHANGE-REQUEST refused over TCP) answers
        // nothing; it only spares the wait.
        if (answer->GetType() != STUN_BINDING_RESPONSE)
            return response;
        // Only an address that could be read counts, and the request is
        // answered only by the address it was mapped to: every test needs
        // that one, and without it the public address would stay empty.
        for (Attribute* attribute : answer->GetAttributes()) {
            // Only Address attributes carry addresses; the cast fails for every other attribute,
            // which is then skipped.
            auto* address = dynamic_cast<Address*>(attribute);
            if (!address || !address->decoded)
                continue;
            switch (attribute->GetType()) {
            // Either mapped form fills mapped_address, and only this clears error. If both appear,
            // the later one in the message wins.
            case STUN_ATTR_XOR_MAPPED_ADDRESS:
            case STUN_ATTR_MAPPED_ADDRESS:
                fill(response.mapped_address, *address);
                response.error = false;
                break;
            case STUN_ATTR_CHANGED_ADDRESS: fill(response.changed_address, *address); break;
            case STUN_ATTR_RESPONSE_ORIGIN: fill(response.response_origin, *address); break;
            case STUN_ATTR_OTHER_ADDRESS: fill(response.other_address, *address); break;
            default: break;
            }
        }
        return response;
    }
}

void StunTcpClient::ResetDst(std::string address, int port)
{
    if (address.empty())
        return;
    const auto [localIp, localPort] = connection_.GetSrcInfo();
    connection_.ConnectTimout(address, port, localIp, localPort, kConnectTimeoutMs, -1);
}

int StunTcpClient::DiscoveryMappingBehavior()
{
    const stun_response test1 = SendBindingRequest(false, false);
    if (test1.error) {
        ZKHP_LOG(ZKHP_LOG_DEBUG, "DiscoveryMappingBehavior test1 failed");
        return NAT_TYPE_ERROR;
    }
    mapped_ip_ = test1.mapped_address.address;
    mapped_port_ = test1.mapped_address.port;
    // With no NAT the remaining tests are skipped, though mapped_ip_ is already set for Discovery
    // to report.
    if (IsOwnMapping(test1.mapped_address))
        return NAT_TYPE_NONE;
    ZKHP_LOG(ZKHP_LOG_DEBUG, "DiscoveryMappingBehavior test1 mapped %s:%d", mapped_ip_.c_str(), mapped_port_);

    // Test II: the server's alternate address on its primary port.
    const std::string target2 = test1.other_address.address;
    // The port comes from RESPONSE-ORIGIN, the server's primary port. Without OTHER-ADDRESS the
    // target text is empty and ResetDst keeps the current connection, so test II repeats on the
    // primary server.
    const int port2 = test1.response_origin.port;
    ResetDst(target2, port2);
    const stun_response test2 = SendBindingRequest(false, false);
    if (test2.error) {
        ZKHP_LOG(ZKHP_LOG_DEBUG, "DiscoveryMappingBehavior test2 failed STUN(%s:%d)", target2.c_str(), port2);
        return NAT_TYPE_UNKNOWN;
    }
    ZKHP_LOG(ZKHP_LOG_DEBUG, "DiscoveryMappingBehavior test2 mapped %s:%d",
             test2.mapped_address.address.c_str(), test2.mapped_address.port);
    if (test2.mapped_address.address == test1.mapped_address.address &&
        test2.mapped_address.port == test1.mapped_address.port)
        return NAT_TYPE_EIM;

    // Test III: the alternate address and the alternate port, which test I's
    // OTHER-ADDRESS names. (Test II's OTHER-ADDRESS is the primary address
    // with the alternate port on a server that follows RFC 5780.)
    ResetDst(test1.other_address.address, test1.other_address.port);
    const stun_response test3 = SendBindingRequest(false, false);
    // No answer from the alternate port still reports address-dependent mapping.
    if (test3.error)
        return NAT_TYPE_ADM;
    ZKHP_LOG(ZKHP_LOG_DEBUG, "DiscoveryMappingBehavior test3 mapped %s:%d",
             test3.mapped_address.address.c_str(), test3.mapped_address.port);
    // The same mapping for another port of the same address: the mapping
    // depends on the address only.
    if (test3.mapped_address.address == test2.mapped_address.address &&
        test3.mapped_address.port == test2.mapped_address.port)
        return NAT_TYPE_ADM;
    // The mapping changed with the destination port as well.
    return NAT_TYPE_APDM;
}

int StunTcpClient::DiscoveryFilteringBehavior()
{
    const stun_response test1 = SendBindingRequest(false, false);
    if (test1.error)
        return NAT_TYPE_ERROR;
    if (IsOwnMapping(test1.mapped_address))
        return NAT_TYPE_NONE;
    // Asks for the answer from the other address and port; any answer with a readable mapped
    // address counts. Over TCP a refusal comes back as an error response, which leaves error set.
    if (!SendBindingRequest(true, true).error)
        return NAT_TYPE_EIF;
    // Next, only a change of port is requested.
    if (!SendBindingRequest(false, true).error)
        return NAT_TYPE_ADF;
    return NAT_TYPE_APDF;
}

}  // namespace libzkhp
