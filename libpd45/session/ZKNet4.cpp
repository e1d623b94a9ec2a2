#include "ZKNet4.h"

#include "NonBufferingNet.h"
#include "ReconnectNet.h"
#include "RealSSL.h"
#include "SessionText.h"
#include "StandAlone.h"
#include "ZKNetBase.h"
#include "ZKNetSocket.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <mbedtls/platform_util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <utility>

namespace {

constexpr int ModuleVersion = 100005;

int nullRead(void*, char*, int) { return -999; }
int nullWrite(void*, char*, int) { return -999; }
int nullReadable(void*, int, int) { return -999; }

template <size_t D, size_t S>
void copyField(char (&dst)[D], const char (&src)[S])
{
    pd45CopyField(dst, D, src, S);
}

template <size_t D>
void copyText(char (&dst)[D], const char* text)
{
    pd45CopyText(dst, D, text);
}

std::string masked(const std::string& text) { return pd45Masked(text); }

// The login fields both exported records have, into the internal record
// (texts cut to their fields: secondIP keeps its first 15 characters).
template <typename Login>
void copyLoginFields(_tagSERVERLOGINFO_EX& to, const Login& in)
{
    to.product = in.product;
    copyField(to.GUID, in.GUID);
    copyField(to.userID, in.userID);
    copyField(to.companyID, in.companyID);
    to.loginParam1 = in.loginParam1;
    to.loginParam2 = in.loginParam2;
    to.vhubTimeout = in.vhubTimeout;
    copyField(to.secondIP, in.secondIP);
    copyField(to.secondHost, in.secondHost);
    to.secondPort = in.secondPort;
    copyField(to.loginData, in.loginData);
    to.extraValue1 = in.extraValue1;
    to.extraValue2 = in.extraValue2;
    to.extraValue3 = in.extraValue3;
    to.commMode = in.commMode;
    to.channelType = in.channelType;
    to.moduleVersion = ModuleVersion;
}

} // namespace

bool pd45LegacySessionKey(char* out33)
{
    std::memset(out33, 0, 33);
    std::ifstream in(pd45DefaultCertDir() + "/session_key", std::ios::binary);
    if (!in)
        return false;
    char text[64] = {};
    in.read(text, sizeof text - 1);
    size_t n = static_cast<size_t>(in.gcount());
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])))
        --n;
    // The key is 32 characters; a shorter text is no key a peer shares.
    const bool whole = n >= 32;
    if (whole)
        std::memcpy(out33, text, 32);
    mbedtls_platform_zeroize(text, sizeof text);
    return whole;
}

// ------------------------------------------------------------ life cycle

CZKNet4::CZKNet4()
{
    // A peer that goes away must fail a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    checkerror = TalmErrorNo::Getinstance();
    ioRead_.store(nullRead);
    ioWrite_.store(nullWrite);
    ioReadable_.store(nullReadable);
    login_.mobileEngineVersion = 1;
    login_.ipVersionMode = 4;
    writeQueue_ = new CZKQueue;
    writeQueue_->clear();
    writeQueue_->init(QueueSize);
    log_ = new LOG;
    log_->SetLogFunction(LogRegistration::forward, &logRegistration_);
    errorNumber_ = new ErrorNumber;
    errorNumber_->SetSyncMode();
    staging_ = new char[StagingSize];
    hostRec_ = new _HOST_REC_OPT{};
    option_ = new _tagPD45Option;
    char legacy[33];
    pd45LegacySessionKey(legacy);
    std::memcpy(keyText_, legacy, 32);
    mbedtls_platform_zeroize(legacy, sizeof legacy);
}

CZKNet4::~CZKNet4()
{
    // The net and the stand-alone object close and join their threads in
    // their destructors; their threads call back into this object, so they
    // go first.
    // Taken out of reach first: a log function or the delegate that calls a
    // getter while they go finds neither (-1) rather than half of one.
    CZKNetBase* net;
    CZKNet42StandAlone* standAlone;
    {
        std::lock_guard<std::mutex> hold(modeLock_);
        net = std::exchange(net_, nullptr);
        standAlone = std::exchange(standAlone_, nullptr);
    }
    // The write-check thread writes through the net, so it ends before the
    // net goes; the net is closed first, since that thread may be inside a
    // write that waits for the peer (a checkpoint's answer, room in a full
    // socket), which only the close ends.
    askWriteCheckToStop();
    if (net) {
        net->SetClosingFlag(1);
        net->CloseSession(PDDLL_SELF, true);
    }
    stopWriteCheck();
    delete net;
    delete standAlone;
    {
        std::lock_guard<std::mutex> hold(cipherLock_);
        ciphers_.reset();
    }
    delete[] staging_;
    delete writeQueue_;
    delete hostRec_;
    // Secrets do not outlive the object.
    mbedtls_platform_zeroize(option_->keyPassword, sizeof option_->keyPassword);
    delete option_;
    delete errorNumber_;
    saveBuffer_.reset();
    exactBuffer_.reset();
    delete log_;
    TalmErrorNo::DeleteInsance();
    wipeKey();
    mbedtls_platform_zeroize(network_.proxyPWD, sizeof network_.proxyPWD);
    mbedtls_platform_zeroize(network_.proxyPWDIPv6, sizeof network_.proxyPWDIPv6);
}

void CZKNet4::wipeKey() { mbedtls_platform_zeroize(keyText_, sizeof keyText_); }

CZKNetBase* CZKNet4::net()
{
    std::lock_guard<std::mutex> hold(modeLock_);
    return net_;
}

CZKNet42StandAlone* CZKNet4::standAlone()
{
    std::lock_guard<std::mutex> hold(modeLock_);
    return standAlone_;
}

bool CZKNet4::beginMake()
{
    bool again;
    {
        std::lock_guard<std::mutex> hold(modeLock_);
        again = made_;
        made_ = true;
        if (!again)
            making_ = true;
    }
    // Logged outside the lock: the host's log function may call a getter.
    if (again) {
        log_->Send(LOG_ERROR, "MakeSession refused: this session object was made already");
        return false;
    }
    return true;
}

void CZKNet4::setStepError(int step)
{
    RErrorCode::GetInstance()->SetRErrorCode(login_.commMode, proxyFlag_, ipVersion_, step);
}

void CZKNet4::InstallIo(void* context, PD_IO_READ read, PD_IO_WRITE write, PD_IO_READABLE readable)
{
    ioContext_.store(context);
    ioRead_.store(read ? read : nullRead);
    ioWrite_.store(write ? write : nullWrite);
    ioReadable_.store(readable ? readable : nullReadable);
}

// ------------------------------------------------------------ making

CZKNet4::MakeUnderWay::~MakeUnderWay()
{
    std::lock_guard<std::mutex> hold(session.modeLock_);
    session.making_ = false;
}

int CZKNet4::MakeSessionEx(_tagSERVERLOGININFO_IN in, _tagNETWORKINFO_IN netIn)
{
    if (!beginMake())
        return AlreadyMade;
    const MakeUnderWay underWay(*this);
    const std::string guid = pd45FieldText(in.GUID);
    const std::string gatewayAddr = pd45FieldText(in.gatewayAddr);
    const std::string proxyAddr = pd45FieldText(netIn.proxyAddr);

    char head[64];
    std::snprintf(head, sizeof head, "ZKNet45 Ex - %.4s", guid.size() > 1 ? guid.c_str() + 1 : "");
    head[29] = '\0';
    log_->SetHead(head);
    log_->Send(LOG_INFO, "Gateway Address=[%s], Gateway Port=[%d], proxyIP=[%s]", masked(gatewayAddr).c_str(),
               in.gatewayPort, masked(proxyAddr).c_str());

    login_.ipVersionMode = 0;
    if (!gatewayAddr.empty() && in.gatewayPort > 0) {
        char v4[128] = {}, v6[128] = {};
        int result = 2;
        if (proxyAddr.empty()) {
            result = CZKNetSocket().translateDnsToIP(gatewayAddr.c_str(), v4, sizeof v4, v6, sizeof v6);
            if (result < 0) {
                log_->Send(LOG_ERROR, "Translate DNS To IP error: err=[%d / %d], addr=[%s]", result, errno,
                           masked(gatewayAddr).c_str());
                errorNumber_->set_error_number(PD45_MAKE_GATEWAY_UNRESOLVED);
                std::lock_guard<std::mutex> hold(modeLock_);
                // Nothing was built and a close meanwhile closed nothing:
                // the host may try again as with a fresh object.
                made_ = false;
                closed_ = false;
                closeAsked_.store(false);
                return -2001;
            }
        } else {
            copyText(v4, gatewayAddr.c_str());
        }
        if (result == 2 || result == 32) {
            if (proxyAddr.empty())
                copyText(login_.gatewayIP, v4);
            copyText(login_.gatewayHost, gatewayAddr.c_str());
            login_.gatewayPort = in.gatewayPort;
            login_.ipVersionMode += 4;
        }
        if (result == 30 || result == 32) {
            copyText(login_.gatewayIPv6, v6);
            login_.gatewayPortIPv6 = in.gatewayPort;
            login_.ipVersionMode += 6;
        }
        log_->Send(LOG_INFO, "Use IP version : %d / %d", result, login_.ipVersionMode);
    }

    copyLoginFields(login_, in);

    // The network record by address family.
    const std::string hostAddr = pd45FieldText(netIn.hostAddr);
    const std::string viewerAddr = pd45FieldText(netIn.viewerAddr);
    switch (CZKNetSocket::GetIpVersionFromIpAddress(hostAddr.c_str())) {
    case 4:
        copyText(network_.hostIP, hostAddr.c_str());
        network_.hostPort = netIn.hostPort;
        break;
    case 6:
        copyText(network_.hostIPv6, hostAddr.c_str());
        network_.hostPortIPv6 = netIn.hostPort;
        break;
    default:
        break;
    }
    if (CZKNetSocket::GetIpVersionFromIpAddress(viewerAddr.c_str()) == 6) {
        copyText(network_.viewerIPv6, viewerAddr.c_str());
        network_.viewerPortIPv6 = netIn.viewerPort;
    } else {
        copyText(network_.viewerIP, viewerAddr.c_str());
        network_.viewerPort = netIn.viewerPort;
    }
    auto proxyV4 = [&] {
        copyText(network_.proxyIP, proxyAddr.c_str());
        network_.proxyPort = netIn.proxyPort;
        copyField(network_.proxyID, netIn.proxyID);
        copyField(network_.proxyPWD, netIn.proxyPWD);
    };
    auto proxyV6 = [&] {
        copyText(network_.proxyIPv6, proxyAddr.c_str());
        network_.proxyPortIPv6 = netIn.proxyPort;
        copyField(network_.proxyIDIPv6, netIn.proxyID);
        copyField(network_.proxyPWDIPv6, netIn.proxyPWD);
    };
    if (proxyAddr.empty()) {
        log_->Send(LOG_INFO, "Info : Proxy Not Used.");
    } else {
        switch (CZKNetSocket::GetIpVersionFromIpAddress(proxyAddr.c_str())) {
        case 4:
            proxyV4();
            break;
        case 6:
            proxyV6();
            break;
        default: {
            // A proxy name: an IPv6-only name goes to the IPv6 fields; every
            // other one (also a name of both families, or one that does not
            // resolve now) stays configured in the IPv4 fields, so the proxy
            // is never silently left out.
            char v4[128] = {}, v6[128] = {};
            const int result = CZKNetSocket().translateDnsToIP(proxyAddr.c_str(), v4, sizeof v4, v6, sizeof v6);
            if (result == 30)
                proxyV6();
            else
                proxyV4();
            if (result < 0)
                log_->Send(LOG_WARN, "Info : Proxy name not resolved now: [%s] %d", masked(proxyAddr).c_str(), result);
            break;
        }
        }
    }
    mbedtls_platform_zeroize(netIn.proxyPWD, sizeof netIn.proxyPWD);
    network_.connectTimeout = netIn.connectTimeout;

    Encryption(login_.GUID);
    CreateAes(0);
    log_->Send(LOG_INFO, "Init Info : GUID=[%s], Channel=[%d], CommMode=[%d]", masked(pd45FieldText(login_.GUID)).c_str(),
               login_.channelType, login_.commMode);
    log_->Send(LOG_INFO, "WebCallData [%s]", pd45FieldText(login_.webCallData).c_str());
    return chooseMode();
}

int CZKNet4::MakeSession(tagRNOpt option, _tagSERVERLOGININFO in, _tagNETWORKINFO netIn)
{
    if (!beginMake())
        return AlreadyMade;
    const MakeUnderWay underWay(*this);
    const std::string guid = pd45FieldText(in.GUID);
    char head[64];
    std::snprintf(head, sizeof head, "ZKNet45 CN - %.10s", guid.size() > 1 ? guid.c_str() + 1 : "");
    head[29] = '\0';
    log_->SetHead(head);

    rnOption_ = option;
    // Field by field into the same fields of the internal records, each
    // text cut to its field.
    copyLoginFields(login_, in);
    copyField(login_.gatewayIP, in.gatewayIP);
    copyField(login_.gatewayHost, in.gatewayHost);
    login_.gatewayPort = in.gatewayPort;
    copyField(network_.hostIP, netIn.hostIP);
    network_.hostPort = netIn.hostPort;
    copyField(network_.viewerIP, netIn.viewerIP);
    network_.viewerPort = netIn.viewerPort;
    copyField(network_.proxyIP, netIn.proxyIP);
    network_.proxyPort = netIn.proxyPort;
    copyField(network_.proxyID, netIn.proxyID);
    copyField(network_.proxyPWD, netIn.proxyPWD);
    network_.connectTimeout = netIn.connectTimeout;
    mbedtls_platform_zeroize(netIn.proxyPWD, sizeof netIn.proxyPWD);

    if (login_.gatewayHost[0] && login_.gatewayPort > 0) {
        char v4[128] = {}, v6[128] = {};
        const int result = CZKNetSocket().translateDnsToIP(login_.gatewayHost, v4, sizeof v4, v6, sizeof v6);
        if (result < 0)
            log_->Send(LOG_ERROR, "Translate DnsToIP is Fail. Value = [%d]", result);
        login_.ipVersionMode = 0;
        if (result == 2 || result == 32) {
            if (!network_.proxyIP[0])
                copyText(login_.gatewayIP, v4);
            login_.ipVersionMode += 4;
        }
        if (result == 30 || result == 32) {
            copyText(login_.gatewayIPv6, v6);
            login_.gatewayPortIPv6 = login_.gatewayPort;
            login_.ipVersionMode += 6;
        }
    } else if (login_.ipVersionMode == 10) {
        if (!login_.gatewayIP[0] && !login_.gatewayHost[0]) {
            log_->Send(LOG_INFO, "Info : CheckUseIpVersion - IPv4 Address Null String");
            login_.ipVersionMode -= 4;
        }
        if (!login_.gatewayIPv6[0]) {
            log_->Send(LOG_INFO, "Info : CheckUseIpVersion - IPv6 Address Null String");
            login_.ipVersionMode -= 6;
        }
        if (login_.ipVersionMode == 0)
            login_.ipVersionMode = 4;
        log_->Send(LOG_INFO, "Info : CheckUseIpVersion - IPVersionMode=[%d]", login_.ipVersionMode);
    }

    Encryption(login_.GUID);
    CreateAes(0);
    log_->Send(LOG_INFO, "Info : GUID=[%s], CommMode=[%d]", masked(pd45FieldText(login_.GUID)).c_str(), login_.commMode);
    return chooseMode(true);
}

int CZKNet4::chooseMode(bool older)
{
    if (login_.product == PD45_PRODUCT_RDESKTOP) {
        log_->Send(LOG_INFO, "RDesktop mode.");
        remoteDesktopMode_.store(1);
        return 0;
    }
    const bool gateway = (login_.gatewayPort > 0 || login_.gatewayPortIPv6 > 0) &&
                         (login_.gatewayIP[0] || login_.gatewayHost[0] || login_.gatewayIPv6[0]);
    if (gateway) {
        log_->Send(LOG_INFO, "%s", older ? "Info : Gateway Connect Start!!!" : ">>>>>> Gateway Connect mode.");
        gatewayMode_.store(1);
        const int rc = gatewaySetUp();
        if (!older)
            log_->Send(LOG_INFO, "<<<<< Gateway Connect mode: %d", rc);
        return rc;
    }
    log_->Send(LOG_INFO, "%s", older ? "Info : P2P Only(Stand Alone) mode Start!!" : "P2P Only mode.");
    standAloneMode_.store(1);
    return standAloneSetUp();
}

CZKNetBase* CZKNet4::makeSessionNet()
{
    if (login_.product == PD45_PRODUCT_HOST || (login_.commMode & PD45_COMM_RECONNECT))
        return new (std::nothrow) ReconnectNet;
    return new (std::nothrow) CNonBufferingNet;
}

int CZKNet4::gatewaySetUp()
{
    CZKNetBase* made = makeSessionNet();
    if (!made)
        return -1;
    made->set_pd45option(option_);
    made->SetZKNet4Ptr(this);
    made->set_make_session_errno(errorNumber_);
    // The net logs through this object's registration, which nobody hands
    // over: a function replaced at any moment reaches it, and it can never
    // be given one that SetLogFunction has replaced already.
    made->ShareLogRegistration(&logRegistration_);
    // The other registrations go to the net before it is published; one
    // that changes meanwhile (from another thread) is handed over again.
    // The hand-over runs outside the lock: the net logs, and a log function
    // may register again.
    for (uint64_t handed = 0;;) {
        Registrations now;
        {
            std::lock_guard<std::mutex> registered(registrationLock_);
            if (handed == registrations_) {
                std::lock_guard<std::mutex> hold(modeLock_);
                net_ = made;
                built_ = true;
                // A CloseSession that came before there was a net: it logs
                // in no more.
                if (closed_)
                    made->SetClosingFlag(1);
                break;
            }
            now = Registrations{msgHandle_, msgNumber_, reconnectCallback_, reconnectCallbackEx_, reconnectUser_};
            handed = registrations_;
        }
        made->SetMsgHandle(now.msgHandle, now.msgNumber);
        made->SetReConnectStateCallbackFunc(now.reconnectCallback);
        made->SetReConnectStateCallbackFuncEx(now.reconnectCallbackEx, now.reconnectUser);
    }
    if (packetSizeMode_)
        made->set_packet_total_size(&gatewaySizes_, &directSizes_);
    // Server recording always goes through the gateway.
    if ((login_.channelType == 1 || login_.channelType == 9) && login_.serverRec == 1) {
        if (login_.mobileType == 0)
            login_.mobileType = 2;
        enforceGateway_.store(1);
    }
    if (enforceGateway_.load()) {
        made->EnforceGateway();
        log_->Send(LOG_INFO, "EnfoceGateway called");
    }
    const int rc = made->ConnectToServer(rnOption_, login_, network_, 0);
    if (rc < 0)
        log_->Send(LOG_ERROR, "[R:%d] Error MakeSession", RErrorCode::GetInstance()->GetRErrorCode());
    ipVersion_ = made->GetIpVersion();
    proxyFlag_ = made->GetProxyFlag();
    return rc;
}

int CZKNet4::standAloneSetUp()
{
    auto* made = new CZKNet42StandAlone;
    made->SetPd45Option(option_);
    {
        std::lock_guard<std::mutex> registered(registrationLock_);
        made->SetMsgHandle(msgHandle_, msgNumber_);
    }
    made->set_log(log_);
    {
        std::lock_guard<std::mutex> hold(modeLock_);
        standAlone_ = made;
        built_ = true;
    }
    log_->Send(LOG_INFO, "StandaloneNet Mode : PD45 Version [%s]", "3.7.7.1");
    log_->Send(LOG_INFO, "StandaloneNet : Viewer IP=[%s], Port=[%d]", network_.viewerIP, network_.viewerPort);
    int rc = 0;
    if (login_.product == PD45_PRODUCT_HOST) {
        log_->Send(LOG_INFO, "StandaloneNet : Host Mode...");
        const int connected = made->ZKConnectTo(login_.GUID, login_.commMode, network_);
        if (connected < 0) {
            log_->Send(LOG_ERROR, "StandaloneNet : Host To Agent Connect Fail [%d]", connected);
            rc = -1;
        } else {
            log_->Send(LOG_INFO, "StandaloneNet : Host To Agent Connected [%d]", made->GetSocketFD());
            InstallIo(made, CZKNet42StandAlone::directRead, CZKNet42StandAlone::directWrite,
                      CZKNet42StandAlone::directReadable);
            std::lock_guard<std::mutex> hold(modeLock_);
            if (!closed_)
                made->SetTunnelStatus(ZKNET_NORMAL_TUNNEL);
        }
    } else if (login_.product == PD45_PRODUCT_VIEWER) {
        log_->Send(LOG_INFO, "StandaloneNet : Viewer Mode...");
        made->SetMainSession(login_.channelType);
        // Installed first: the host may connect (and the status read
        // 40404) before ZKAccept has returned.
        InstallIo(made, CZKNet42StandAlone::acceptedRead, CZKNet42StandAlone::acceptedWrite,
                  CZKNet42StandAlone::acceptedReadable);
        if (made->ZKAccept(login_.GUID, login_.commMode, network_.viewerPort, network_.viewerIP) < 0) {
            InstallIo(nullptr, nullptr, nullptr, nullptr);
            rc = -2;
        } else {
            log_->Send(LOG_INFO, "StandaloneNet : Viewer Mode End...");
        }
    }
    // A CloseSession from another thread that found the object while it
    // was being set up may have come before the listener or the connection
    // it made since: those are closed too, and the make fails.
    bool closed;
    {
        std::lock_guard<std::mutex> hold(modeLock_);
        closed = closed_;
    }
    if (closed && rc == 0) {
        log_->Send(LOG_INFO, "StandaloneNet : closed while it was being made");
        made->CloseSession();
        rc = login_.product == PD45_PRODUCT_VIEWER ? -2 : -1;
    }
    if (RErrorCode::GetInstance()->GetRErrorCode() > 30000)
        log_->Send(LOG_ERROR, "[R:%d] Error MakeSession", RErrorCode::GetInstance()->GetRErrorCode());
    return rc;
}

// Inside a host callback (of any session: the thread may run one that
// this session's close would wait for) the close waits for no thread of the
// library: a net closes on a thread of its own, a stand-alone object does
// not wait for its threads. Either way the status reads 40403 from here on.
int CZKNet4::CloseSession()
{
    log_->Send(LOG_INFO, "CloseSession Start");
    const bool inCallback = HostCallback::active();
    if (CZKNetBase* n = net()) {
        closeAsked_.store(true);
        log_->Send(LOG_INFO, "CloseSession ServerNet Start [%d]", login_.channelType);
        n->SetClosingFlag(1);
        log_->Send(LOG_INFO, "CloseSession ServerNet End [%d]", login_.channelType);
        return inCallback ? n->CloseFromCallback() : n->CloseSession(PDDLL_HOST, true);
    }
    CZKNet42StandAlone* s;
    bool making;
    {
        std::lock_guard<std::mutex> hold(modeLock_);
        s = standAlone_;
        // A make under way that has built nothing yet (resolving the
        // gateway, or the net's first status reaching the delegate): what
        // it builds is closed as it is made, and the make fails.
        making = making_ && !built_ && !remoteDesktopMode_.load();
        if (s || making)
            closed_ = true;
    }
    if (s) {
        closeAsked_.store(true);
        log_->Send(LOG_INFO, "CloseSession Session Net Start [%d]", login_.channelType);
        return s->CloseSession(!inCallback);
    }
    if (making) {
        closeAsked_.store(true);
        log_->Send(LOG_INFO, "CloseSession while the session is being made: it is closed as it is made");
        return 0;
    }
    return -1;
}

// ------------------------------------------------------------ getters

// Asks the stand-alone object, else the session net; -1 without either.
template <typename Ask>
int CZKNet4::either(Ask ask)
{
    if (CZKNet42StandAlone* s = standAlone())
        return ask(*s);
    if (CZKNetBase* n = net())
        return ask(*n);
    return -1;
}

int CZKNet4::GetConnectPath()
{
    return either([](auto& part) { return part.GetConnectPath(); });
}

int CZKNet4::GetConnectType()
{
    return either([](auto& part) { return part.GetConnectType(); });
}

int CZKNet4::GetTunnelStatus()
{
    if (CZKNet42StandAlone* s = standAlone())
        return closeAsked_.load() ? ZKNET_SELF_END : s->GetTunnelStatus();
    // The gateway asked for encryption while logging in: switch it on now
    // when a key was set.
    int32_t request = 1;
    if (std::atomic_ref<int32_t>(option_->keySwitchRequest).compare_exchange_strong(request, 0) && keySet_.load() == 1) {
        encryption_.store(1);
        CreateAes(1);
    }
    if (CZKNetBase* n = net())
        return closeAsked_.load() ? ZKNET_SELF_END : n->GetTunnelStatus();
    return -1;
}

int CZKNet4::GetThreadNumber()
{
    return either([](auto& part) { return part.GetThreadNumber(); });
}

int CZKNet4::GetListenIP(char* buffer, int size)
{
    return either([&](auto& part) { return part.GetListenIP(buffer, size); });
}

int CZKNet4::GetListenPort()
{
    return either([](auto& part) { return part.GetListenPort(); });
}

int CZKNet4::GetSocketFD()
{
    return either([](auto& part) { return part.GetSocketFD(); });
}

char* CZKNet4::GetPeerName()
{
    if (CZKNet42StandAlone* s = standAlone())
        s->GetPeerName(peerName_, sizeof peerName_);
    else if (remoteDesktopMode_.load())
        copyText(peerName_, "unknown");
    else
        copyText(peerName_, "gateway mode");
    return peerName_;
}

void CZKNet4::SetMsgHandle(void* handle, unsigned int message)
{
    std::lock_guard<std::mutex> registered(registrationLock_);
    msgHandle_ = handle;
    msgNumber_ = message;
    registrationMode_ = 1;
    ++registrations_;
}

// One registration serves this object's LOG, its net and the net's
// sub-sessions: two replacements at once leave all of them with the same,
// last function, and once this returns none of them calls an earlier one
// (from inside a log function, calls already under way on other threads
// may still end after it).
void CZKNet4::SetLogFunction(PD_LOG_FUNCTION fn, void* user)
{
    void* handle;
    unsigned int message;
    {
        std::lock_guard<std::mutex> registered(registrationLock_);
        registrationMode_ = 2;
        handle = msgHandle_;
        message = msgNumber_;
    }
    logRegistration_.Set(fn, user);
    log_->SetMsgHandle(handle, message);
    log_->SetHead("ZKNET Executer");
    // The net names the change in its log.
    if (CZKNetBase* n = net())
        n->SetLogFunction(fn, user);
    log_->Send(LOG_INFO, "============================ MakeSession Start ============================");
}

void CZKNet4::SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK callback)
{
    std::lock_guard<std::mutex> registered(registrationLock_);
    reconnectCallback_ = callback;
    ++registrations_;
}

void CZKNet4::SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX callback, void* user)
{
    std::lock_guard<std::mutex> registered(registrationLock_);
    reconnectCallbackEx_ = callback;
    reconnectUser_ = user;
    ++registrations_;
}

void CZKNet4::SetFuncPtr()
{
    if (CZKNetBase* n = net())
        InstallIo(n->GetcommClassPtr(), n->GetrfPtr(), n->GetwfPtr(), n->GetisPtr());
}

int CZKNet4::EnforceReconnect()
{
    if (CZKNetBase* n = net())
        return n->RunReConnect();
    return -1;
}

int CZKNet4::GetReconnectStatus()
{
    switch (std::atomic_ref<int32_t>(option_->reconnectStatus).load()) {
    case 1:
    case 4:
        return 41;
    case 2:
        return 42;
    case 3:
        return 43;
    default:
        return 0;
    }
}

// ------------------------------------------------------------ offered extras

int CZKNet4::SetSendBufferSize(int size)
{
    CZKNetBase* n = net();
    const int fd = n ? n->GetSocketFD() : -1;
    if (fd < 0)
        return -1;
    int old = 0;
    socklen_t length = sizeof old;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &old, &length);
    log_->Send(LOG_INFO, "Send buffer size : %d ==> %d", old, size);
    const int rc = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return rc;
}

int CZKNet4::GetConfigProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                                    int size, const char* file)
{
    if (!out || size < 1)
        return 0;
    auto answer = [&](const std::string& value) {
        const size_t n = value.size() < static_cast<size_t>(size - 1) ? value.size() : static_cast<size_t>(size - 1);
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
        return static_cast<int>(n);
    };
    std::ifstream in(file ? file : "");
    if (!in || !section || !key)
        return answer(defaultValue ? defaultValue : "");
    auto same = [](const std::string& a, const std::string& b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    const std::string header = std::string("[") + section + "]";
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A later header does not close the section.
        if (!inSection) {
            inSection = line.size() >= header.size() && same(line.substr(0, header.size()), header);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals != std::string::npos && same(line.substr(0, equals), key))
            return answer(line.substr(equals + 1));
    }
    return answer(defaultValue ? defaultValue : "");
}

int CZKNet4::GetConfigProfileInt(const char* section, const char* key, int defaultValue, const char* file)
{
    char text[64];
    const std::string fallback = std::to_string(defaultValue);
    GetConfigProfileString(section, key, fallback.c_str(), text, sizeof text, file);
    return std::atoi(text);
}

void CZKNet4::SetPacketSizemodeUse(int option)
{
    if (option != 7001)
        return;
    packetSizeMode_ = 1;
    log_->Send(LOG_INFO, "SetOpt : %s", "===> OPT_PACKET_SIZE_MODE_ON");
}

void CZKNet4::GetPacketTotalSize(int option, char* out)
{
    if (!out)
        return;
    auto load = [](long long& counter) { return std::atomic_ref<long long>(counter).load(); };
    int64_t sum = 0;
    if (option == 7002)
        sum = load(gatewaySizes_.sendSize) + load(directSizes_.sendSize);
    else if (option == 7003)
        sum = load(gatewaySizes_.recvSize) + load(directSizes_.recvSize);
    else
        return;
    std::memcpy(out, &sum, sizeof sum);
}
