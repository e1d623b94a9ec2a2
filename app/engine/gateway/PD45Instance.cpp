#include "gateway/PD45Instance.h"

#include <cstdio>
#include <cstring>

namespace {

// Copies a text with its terminator into a zeroed field; false when it does
// not fit (the field keeps its zeros). An absent text leaves the field empty.
template <std::size_t N>
bool copyText(char (&field)[N], const std::optional<std::string>& text)
{
    if (!text) return true;
    if (text->size() >= N) return false;
    std::memcpy(field, text->data(), text->size());
    return true;
}

}  // namespace

PD45Instance::PD45Instance(std::string libraryFile) : libraryFile_(std::move(libraryFile)) {}

// The session object goes with the socket object: closed (unless disconnect
// did that) and destroyed by the library.
PD45Instance::~PD45Instance() = default;

bool PD45Instance::initialize()
{
    pd45_ = std::make_unique<CPDNetSocket>(0, 0);
    const int loaded = pd45_->load(nullptr, libraryFile_.c_str());
    loadResult_ = loaded;
    if (loaded != 0) {
        std::fprintf(stderr, "pd45 load failed.(%d)\n", loaded);
        return false;
    }
    pd45_->SetReConnectStateCallbackFunc(pd45ReconnectCallback);
    pd45_->SetReConnectStateCallbackFuncEx(pd45ReconnectCallback_EX, this);
    pd45_->SetLogFunction(pd45LogCallback, this);
    return true;
}

bool PD45Instance::buildRecords(_tagSERVERLOGININFO_IN& login, _tagNETWORKINFO_IN& network) const
{
    std::memset(&login, 0, sizeof login);
    std::memset(&network, 0, sizeof network);

    bool fits = copyText(login.userID, configure_.userID) && copyText(login.companyID, configure_.companyID) &&
                copyText(login.GUID, configure_.sessionID) && copyText(login.gatewayAddr, configure_.url);
    login.gatewayPort = configure_.port;

    if (configure_.proxyAddress && configure_.proxyPort != -1) {
        fits = fits && copyText(network.proxyAddr, configure_.proxyAddress) &&
               copyText(network.proxyID, configure_.proxyUser) && copyText(network.proxyPWD, configure_.proxyPwd);
        network.proxyPort = configure_.proxyPort;
    }

    login.product = kProductViewer;
    login.channelType = 0;
    login.commMode = configure_.sslType != 0 ? (kCommRealTls | kCommReconnectingTunnel)
                                             : (kCommLookalikeTls | kCommReconnectingTunnel);
    if (!fits) {
        // Nothing of a rejected configuration (a password, say) stays around.
        explicit_bzero(&login, sizeof login);
        explicit_bzero(&network, sizeof network);
    }
    return fits;
}

int PD45Instance::connect()
{
    if (!pd45_) return -1;
    _tagSERVERLOGININFO_IN login;
    _tagNETWORKINFO_IN network;
    if (!buildRecords(login, network)) return -1;
    const int result = pd45_->MakeSessionEx(login, network);
    // The library copied the records; the proxy password is not kept here.
    explicit_bzero(&network, sizeof network);
    return result;
}

int PD45Instance::disconnect() { return pd45_ ? pd45_->CloseSession() : -1; }

void PD45Instance::pd45ReconnectCallback(int, int) {}

void PD45Instance::pd45ReconnectCallback_EX(int, int, void*) {}

bool PD45Instance::pd45LogCallback(void*, int, const char*, ...) { return true; }
