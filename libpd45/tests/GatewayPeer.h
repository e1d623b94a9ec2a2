// A peer of libpd45's gateway sessions that speaks the gateway protocol,
// the path handshake and the tunnel byte by byte, through the gateway
// double's raw client (every message written from its table, plain TCP):
// an older host or viewer, one that stays silent, a tunnel end that names
// a position of its own choosing.
#pragma once

#include "GatewayTestClient.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace pd45test {

using curalis::testing::gateway::test::Ints;

struct GatewayPeer {
    std::unique_ptr<curalis::testing::gateway::test::TestClient> leg;

    static int32_t intAt(const std::string& bytes, size_t at)
    {
        int32_t v = 0;
        if (bytes.size() >= at + 4)
            std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }

    // Logs in as the session's host (or viewer); true when the gateway
    // accepted. A re-login carries the "[re]-" GUID and a reconnect value.
    // Over real TLS the result is {total length, 40121, version,
    // sub-messages}.
    bool logIn(int port, const std::string& guid, bool host, int comm = 0, int channel = 0, int reconnect = 0,
               curalis::testing::gateway::LegKind kind = curalis::testing::gateway::LegKind::Plain)
    {
        namespace gw = curalis::testing::gateway;
        leg = std::make_unique<gw::test::TestClient>(port, kind);
        if (!leg->ok())
            return false;
        gw::test::LoginFields fields = host ? gw::test::Host(guid, comm) : gw::test::Viewer(guid, comm);
        fields.channel = channel;
        fields.reconnect = reconnect;
        if (!leg->Send(gw::test::LoginMessage(fields)))
            return false;
        if (kind != gw::LegKind::Tls)
            return leg->Recv(12) == Ints({4, 40121, 3});
        const auto length = leg->Recv(4);
        const int32_t total = length ? intAt(*length, 0) : 0;
        if (total < 12 || total > 4096)
            return false;
        const auto rest = leg->Recv(static_cast<size_t>(total) - 4);
        return rest && intAt(*rest, 0) == 40121;
    }

    // The host's addresses (41008) that offer no direct path: both families
    // empty, after the mark of the newer form.
    static std::string noAddresses() { return Ints({12, 41008, 41018, 0, 0}); }

    // The host's part up to the path: its addresses, then the path the
    // viewer names; 0 when none came.
    int32_t hostToPath(const std::string& addresses = noAddresses())
    {
        if (!leg->Send(addresses))
            return 0;
        const auto frame = leg->Recv(12, std::chrono::seconds(20));
        if (!frame || intAt(*frame, 4) != 42001)
            return 0;
        return intAt(*frame, 8);
    }

    // The viewer's part up to the path: frames until the host's addresses,
    // then the path it names (the gateway, 43001, unless told).
    bool viewerToPath(int32_t path = 43001)
    {
        for (;;) {
            const auto head = leg->Recv(8, std::chrono::seconds(20));
            if (!head)
                return false;
            const int32_t length = intAt(*head, 0);
            if (length < 0 || length > 4096)
                return false;
            if (length > 0 && !leg->Recv(static_cast<size_t>(length), std::chrono::seconds(10)))
                return false;
            if (intAt(*head, 4) == 41008)
                return leg->Send(Ints({4, 42001, path}));
        }
    }

    bool send(const std::string& bytes) { return leg->Send(bytes); }
    std::optional<std::string> recv(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return leg->Recv(n, timeout);
    }

    // A tunnel head {type, QC, NB, len}, and a data packet with its body.
    static std::string head(int32_t type, int32_t qc, int32_t nb, int32_t len) { return Ints({type, qc, nb, len}); }
    static std::string packet(int32_t nb, const std::string& body)
    {
        return head(0, 0, nb, static_cast<int32_t>(body.size())) + body;
    }
};

} // namespace pd45test
