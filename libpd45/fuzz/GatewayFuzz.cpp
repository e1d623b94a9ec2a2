// What a gateway and a direct peer send to libpd45, fed to the code that
// reads it. The first byte picks the reader, the rest is what arrives:
//   0  a gateway connection: the plain login result, then frames (echo
//      answers, host addresses, the path) read as a viewer and a host do
//   1  the sub-messages of a real-TLS login result
//   2  a host address body (plain and over real TLS)
//   3  the path handshake answers, read by a host and by a viewer
//   4  a direct-peer connector (as acceptor) and an acceptor's echo (as
//      dialer), on both sides
#include "FuzzSupport.h"
#include "NonBufferingNet.h"
#include "P2PSession.h"
#include "ServerSession.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using curalis::fuzz::FedStream;

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

int feedRead(void* context, char* buffer, int length)
{
    auto* f = static_cast<Feed*>(context);
    const size_t left = f->size - f->at;
    if (left == 0 || length <= 0)
        return 0;
    // Short reads, as a network gives them.
    size_t n = static_cast<size_t>(length) < left ? static_cast<size_t>(length) : left;
    if (n > 7)
        n = n / 2 + 1;
    std::memcpy(buffer, f->data + f->at, n);
    f->at += n;
    return static_cast<int>(n);
}

int sink(void*, char*, int) { return 0; }

int alwaysReadable(void*, int, int) { return 1; }

template <size_t N>
void put(char (&field)[N], const char* text)
{
    std::strncpy(field, text, N - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > FedStream::kMaxInput)
        return 0;
    const int which = data[0] % 5;
    ++data;
    --size;
    static _tagPD45Option option;
    _tagSERVERLOGINFO_EX login{};
    put(login.GUID, "{fuzzed-session-guid}");
    _tagNETWORKINFO_EX network{};
    // Listen ports "configured": checked alone, no search.
    put(network.hostIP, "127.0.0.1");
    network.hostPort = 1;
    put(network.viewerIP, "127.0.0.1");
    network.viewerPort = 1;
    switch (which) {
    case 0:
        for (int product : {1001, 1002}) {
            FedStream fed(data, size);
            login.product = product;
            CServerSession session;
            session.set_pd45option(&option);
            session.SetCommMode(0);
            session.SetServerLoginInfo(&login);
            session.SetNetworkInfo(&network);
            session.GetSocketClassRcnt()->Setfd(fed.release());
            if (session.RecvLoginResult() != 0)
                continue;
            if (product == 1002) {
                session.RecvServerMode();
                continue;
            }
            char body[CServerSession::FrameBodyMax];
            for (int frames = 0; frames < 64; ++frames) {
                int type = 0;
                const int length = session.RecvProtocolHead(&type);
                if (length < 0)
                    break;
                const int rc = type == PD45_MSG_HOST_INFO ? session.RecvActiveXInfoBody(length)
                                                          : session.RecvProtocolBody(body, length);
                if (rc != 0)
                    break;
            }
        }
        break;
    case 1: {
        CServerSession session;
        session.set_pd45option(&option);
        std::vector<char> copy(data, data + size);
        session.PassingLoginResultProtocol(copy.data(), static_cast<int>(copy.size()));
        break;
    }
    case 2:
        for (int comm : {0, 4}) {
            login.product = 1001;
            CServerSession session;
            session.set_pd45option(&option);
            session.SetCommMode(comm);
            session.SetServerLoginInfo(&login);
            session.SetNetworkInfo(&network);
            std::vector<char> copy(data, data + size);
            session.PassHostAddressBody(copy.data(), static_cast<int>(copy.size()));
            if (strnlen(network.hostIP, sizeof network.hostIP) >= sizeof network.hostIP ||
                strnlen(network.hostIPv6, sizeof network.hostIPv6) >= sizeof network.hostIPv6)
                std::abort();   // an address past its field
        }
        break;
    case 3: {
        static CNonBufferingNet* net = [] {
            auto* made = new CNonBufferingNet;
            made->set_pd45option(&option);
            return made;
        }();
        for (bool host : {true, false}) {
            Feed feed{data, size};
            net->ForgetFirstHandshake();
            net->PathHandshake(host, feedRead, sink, alwaysReadable, &feed);
        }
        break;
    }
    case 4: {
        CP2PSessionViewer viewer;
        CP2PSessionActiveX host;
        viewer.SetServerLoginInfo(&login);
        host.SetServerLoginInfo(&login);
        for (CP2PSession* side : {static_cast<CP2PSession*>(&viewer), static_cast<CP2PSession*>(&host)}) {
            {
                FedStream fed(data, size);
                CTCPIPNet connection;
                connection.Setfd(fed.fd());
                side->AcceptorHandshake(&connection);
            }
            {
                FedStream fed(data, size);
                CTCPIPNet connection;
                connection.Setfd(fed.fd());
                side->DialerHandshake(&connection);
            }
        }
        break;
    }
    }
    return 0;
}
