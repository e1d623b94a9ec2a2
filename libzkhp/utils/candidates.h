// A host's candidates: what a peer needs to try to reach it directly, and the
// compact JSON text ("candidate text") in which they travel to the peer.
#pragma once

#include "zkhp_api.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace libzkhp {

// NAT mapping and filtering behaviour as the STUN tests find it.
enum NAT_TYPE {
    NAT_TYPE_ERROR = 0,
    NAT_TYPE_UNKNOWN = 1,
    NAT_TYPE_NONE = 2,
    NAT_TYPE_BLOCKED = 3,
    NAT_TYPE_EIF = 9,    // endpoint-independent filtering
    NAT_TYPE_ADF = 10,   // address-dependent filtering
    NAT_TYPE_APDF = 11,  // address- and port-dependent filtering
    NAT_TYPE_EIM = 12,   // endpoint-independent mapping
    NAT_TYPE_ADM = 13,   // address-dependent mapping
    NAT_TYPE_APDM = 14,  // address- and port-dependent mapping
};

// Keys of the candidate text, in this order.
enum CAND_DATATYPE {
    MAPPING_TYPE = 0,
    FILTERING_TYPE,
    PUBLIC_IP,
    PUBLIC_PORT,
    LOCAL_IP,
    SOURCE_IP,
    SOURCE_PORT,
    PRIVATE_IP,
    PRIVATE_PORT,
    IS_SERVER,
    ERROR_SET,
};

class ZKHP_API discovery_info {
public:
    discovery_info() = default;
    discovery_info(const discovery_info&) = default;
    discovery_info& operator=(const discovery_info&) = default;
    virtual ~discovery_info() = default;

    int mapping_type = NAT_TYPE_UNKNOWN;
    int filtering_type = NAT_TYPE_UNKNOWN;
    std::string public_ip;
    int public_port = 0;
    std::string source_ip;       // local address of the STUN connection
    int source_port = 0;
    std::vector<std::pair<std::string, int>> local_ip;  // private candidates
    bool error_set = true;       // no usable public mapping learned
};

class ZKHP_API Candidates : public discovery_info {
public:
    Candidates() = default;
    // Copies the record's fields and writes the text.
    explicit Candidates(discovery_info& info);
    // Parses a zero-terminated candidate text.
    explicit Candidates(char* text);
    // Parses a candidate text of a known length; it need not be zero-terminated
    // (a trailing zero byte within the length is allowed). A text refused
    // unread (see Encode) leaves the defaults.
    Candidates(const char* text, size_t length);
    Candidates(const Candidates&) = default;
    Candidates& operator=(const Candidates&) = default;
    ~Candidates() override = default;

    // Writes the text from the record's fields and this set's server flag,
    // keeps it as this set's text and returns its length in bytes.
    int Encode(discovery_info& info);
    // Parses a zero-terminated candidate text into the fields. Stops at the
    // first missing or mistyped member (fields read so far keep their new
    // values); the text is replaced only when every member was read, and then
    // holds the members read, nothing else of the peer's text.
    void Encode(char* text);
    // The same with a text of known length. False, with a log line and the
    // fields unchanged, when the text was refused: larger or nested deeper
    // than the limits below, or with a "cert_sha256" that is no SHA-256.
    bool Encode(const char* text, size_t length);

    // Re-encode from the fields and return the text (valid until the next
    // re-encode or destruction) or its length without a terminating zero.
    const char* Array();
    int ArrayLen();

    void GetDiscoveryInfo(discovery_info& info);
    bool IsServerEnabled() const { return is_server_; }
    // Re-encodes only when the flag changes.
    void SetServerEnabled(bool enabled);
    // The SHA-256 of the certificate the sender presents on the direct path,
    // 64 lower-case hex digits, written as "cert_sha256"; empty when the text
    // has none (a sender that does not announce one). Re-encodes only when it
    // changes.
    const std::string& CertificateHash() const { return cert_sha256_; }
    void SetCertificateHash(const std::string& hex);

private:
    bool is_server_ = false;
    std::string cert_sha256_;
    std::string text_;
};

// Limits of a peer's candidate text, checked before it is parsed: a text of
// ten candidates and a certificate hash takes well under 1 KiB and three
// levels of nesting.
constexpr size_t kMaxPeerTextBytes = 16 * 1024;
constexpr int kMaxPeerTextDepth = 16;
// Why a peer's text must not be parsed (too large, nested too deeply), or
// null when it may be.
const char* PeerTextProblem(const char* text, size_t length);

// Key texts of the candidate text, indexed by CAND_DATATYPE.
extern const std::vector<std::pair<std::string, int>> DATATYPES;
// STUN servers known to the product; the host always names the one it uses.
extern const std::vector<std::string> kStunIPs;

}  // namespace libzkhp
