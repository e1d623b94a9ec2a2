// NAT behaviour discovery (RFC 5780 mapping and filtering tests) with STUN
// Binding requests over one TCP connection from one local port.
#pragma once

#include "../network/tcp_socket.h"
#include "../utils/candidates.h"
#include "stun_message.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace libzkhp {

class StunClient {
public:
    virtual discovery_info Discovery(std::string host, int port) = 0;
    virtual int DiscoveryMappingBehavior() = 0;
    virtual int DiscoveryFilteringBehavior() = 0;
    virtual ~StunClient() = default;
};

struct stun_address {
    unsigned short family = 0;
    std::string address;
    unsigned short port = 0;
};

struct stun_response {
    std::shared_ptr<zk::stun::Packet> message;
    stun_address response_origin;
    stun_address changed_address;
    stun_address mapped_address;
    stun_address other_address;
    bool error = true;  // no mapped address read from an answer
};

class StunTcpClient : public StunClient {
public:
    StunTcpClient() = default;
    ~StunTcpClient() override;

    discovery_info Discovery(std::string host, int port) override;
    int DiscoveryMappingBehavior() override;
    int DiscoveryFilteringBehavior() override;
    // One Binding request (with CHANGE-REQUEST when a flag is set) on the
    // current connection and its answer, waiting up to 3 s.
    stun_response SendBindingRequest(bool changeIp, bool changePort);
    // Reconnects to another target from the same local address and port; an
    // empty address keeps the current connection.
    void ResetDst(std::string address, int port);
    bool IsConnected() const { return connected_; }

private:
    bool IsOwnMapping(const stun_address& mapped) const;

    TcpSocket connection_;
    std::vector<std::pair<std::string, bool>> local_addrs_;
    std::string mapped_ip_;
    unsigned short mapped_port_ = 0;
    bool connected_ = false;
};

}  // namespace libzkhp
