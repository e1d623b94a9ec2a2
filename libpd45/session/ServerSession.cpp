/*
 * Runs one client's login to the gateway and the framed messages around it. SetCommMode picks a
 * transport by the mode bits, SetServerLoginInfo and SetNetworkInfo keep pointers to the caller's
 * records, and connectWith needs all three before it opens the line over IPv4 or IPv6, through a
 * proxy when one is set. SendLoginInfo builds the scrambled login body into loginBuffer_ and
 * RecvLoginResult reads the answer; on real TLS the gateway may order a renewal, after which the
 * same kept buffer is sent again. After that, length-and-type frames carry echoes, the comm mode,
 * the chosen path and the host's addresses, which are written back into the network record.
 * transport_ is replaced and closed under transportLock_, so a close from another thread meets
 * either the old transport or the whole new one.
 */
#include "ServerSession.h"

#include "MemStream.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "Scramble.h"
#include "SessionText.h"
#include "Win32Compat.h"
#include "ZKNetSocket.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Gives pd45Masked's form of a text, so that addresses and hosts reach the log only in that form.
std::string masked(const std::string& text) { return pd45Masked(text); }

template <size_t N>
std::string maskedField(const char (&field)[N])
{
    // pd45FieldText reads the fixed-size record field, which may fill its array with no
    // terminating zero.
    return masked(pd45FieldText(field));
}

// A string of the login body: int32 length and the text of a record field
// up to its first zero byte.
template <size_t N>
int writeField(MemStream& m, const char (&field)[N])
{
    // strnlen stops at N, so a field that fills its whole array is written as N bytes and is never
    // read past its end.
    return m.WriteString(field, static_cast<int>(strnlen(field, N)));
}

std::string modeText(int mode, const char* plain, const char* lookalike, const char* reconnect, const char* realSsl)
{
    // Mode 0 gives only the plain text; otherwise each set bit appends its text with no separator,
    // so the look-alike and reconnect bits together give "Mode : DAZI COMM.RECONNECT COMM.".
    std::string text = "Mode : ";
    if (mode == 0)
        text += plain;
    if (mode & PD45_COMM_LOOKALIKE)
        text += lookalike;
    if (mode & PD45_COMM_RECONNECT)
        text += reconnect;
    if (mode & PD45_COMM_REALSSL)
        text += realSsl;
    return text;
}

} // namespace

CServerSession::CServerSession() = default;

// The destructor takes no lock; a Close racing with destruction is not guarded here.
CServerSession::~CServerSession()
{
    if (transport_) {
        transport_->Close();
        delete transport_;
        transport_ = nullptr;
    }
}

void CServerSession::sendStep(const char* format, ...)
{
    char line[LOG::LineMax];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at LOG::LineMax and always ends it with a zero byte.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line is passed as an argument to "%s", so a '%' in the formatted text is not
    // read as a format a second time.
    log_.Send(LOG_STEP, "%s", line);
}

// ------------------------------------------------------------ set-up

void CServerSession::SetCommMode(int mode)
{
    // When both bits are set the look-alike transport wins, because its test comes first.
    commMode_.store(mode);
    CNETBase* made;
    if (mode & PD45_COMM_LOOKALIKE)
        made = new CSSLNet;
    else if (mode & PD45_COMM_REALSSL)
        made = new CRealSSLNet;
    else
        made = new CTCPIPNet;
    // The new transport is fully configured before it is published, so no other thread sees it
    // half set up.
    made->set_pd45option(option_);
    made->set_packet_total_size(sizes_);
    made->setCallEnd(attemptEnd_.end());
    CNETBase* old;
    {
        // A close from another thread (CloseSession while the login sets
        // up) takes the transport under this lock: it closes the old one
        // before it goes, or the new one whole.
        std::lock_guard<std::mutex> hold(transportLock_);
        old = transport_;
        transport_ = made;
    }
    // The old transport is closed and deleted outside transportLock_, so a slow close does not
    // hold up a concurrent Close.
    if (old) {
        old->Close();
        delete old;
    }
}

void CServerSession::SetAttemptEnd(Pd45Deadline::Clock::time_point end)
{
    // Both the session's own deadline and the transport's are moved, so connect and answer reads
    // stop at the same end.
    attemptEnd_ = Pd45Deadline::at(end);
    if (transport_)
        transport_->setCallEnd(end);
}

int CServerSession::isCommMode(int bit) const
{
    const int mode = commMode_.load();
    // Bit 0 asks for the plain mode and is true only when no bit at all is set; any other bit is
    // tested on its own.
    return bit == 0 ? mode == 0 : (mode & bit) != 0;
}

int CServerSession::unCommMode(int bit)
{
    // Clears the bit only when it is set, and returns the resulting mode either way.
    int mode = commMode_.load();
    if (mode & bit) {
        mode &= ~bit;
        commMode_.store(mode);
    }
    return mode;
}

void CServerSession::SetMsgHandle(void* handle, unsigned int message)
{
    msgHandle_ = handle;
    msgNumber_ = message;
    // The log keeps its own copy of the handle and the message, so later log lines go to the same
    // target.
    log_.SetMsgHandle(handle, message);
}

void CServerSession::SetLogFunction(PD_LOG_FUNCTION fn, void* user)
{
    logFunction_ = fn;
    logUser_ = user;
    // The function and its user pointer are passed on to the log as well.
    log_.SetLogFunction(fn, user);
}

int CServerSession::SetServerLoginInfo(_tagSERVERLOGINFO_EX* login)
{
    if (!login)
        return -1;
    char head[64];
    // The GUID's first byte is skipped and at most 10 characters follow, so the line reads
    // "ZKNet45 SS - " plus up to 10 characters, a colon and the channel number.
    std::snprintf(head, sizeof head, "ZKNet45 SS - %.10s:%d", login->GUID[0] ? login->GUID + 1 : "",
                  login->channelType);
    // Cuts the head at 29 characters whatever channelType printed, e.g. a 13-character prefix, 10
    // GUID characters, ':' and a long number.
    head[29] = '\0';
    log_.SetHead(head);
    const int mode = commMode_.load();
    // Only the look-alike transport is given the session log here.
    if ((mode & PD45_COMM_LOOKALIKE) && transport_)
        transport_->setLog(&log_);
    sendStep("Step : Server Session Start (%s)",
             modeText(mode, "NORMAL TCP COMM.", "DAZI COMM.", "RECONNECT COMM.", "REAL SSL COMM.").c_str());
    // login_ is kept before the product is checked, so a refused product still leaves the record
    // in place.
    login_ = login;
    if (login->vhubTimeout != 0)
        timeout_ = login->vhubTimeout;
    if (login->product == PD45_PRODUCT_VIEWER) {
        pd45CopyText(product_, sizeof product_, "PD4 Data Viewer 1.0");
    } else if (login->product == PD45_PRODUCT_HOST) {
        pd45CopyText(product_, sizeof product_, "PD4 Data ActiveX 1.0");
    } else {
        // A product that is neither viewer nor host records an error code and fails the call.
        RErrorCode::GetInstance()->SetRErrorCode(2066);
        return -1;
    }
    return 0;
}

int CServerSession::GetP2PListenPort(int base, int channel)
{
    // Computed in 64 bits so that a large channel cannot overflow. E.g. base 9500 and channel 3
    // give 9560; channel 3000 gives 69500, which is above 60000, so the result is 60000 - 3000 =
    // 57000.
    const int64_t port = static_cast<int64_t>(base) + 20 * static_cast<int64_t>(channel);
    return port <= 60000 ? static_cast<int>(port) : 60000 - channel;
}

// Chooses this side's listen address (the configured one, else the first
// local address of the family) and a port that can be bound there; both
// are written back into the record so that the direct peer session listens
// where the port was checked.
int CServerSession::setListenAddress(_tagNETWORKINFO_EX* network, bool ipv6)
{
    // network_ is stored before the checks, so connectWith finds the record even when this call
    // then fails.
    network_ = network;
    if (!network || !login_)
        return -1;
    const bool viewer = login_->product == PD45_PRODUCT_VIEWER;
    if (!viewer && login_->product != PD45_PRODUCT_HOST)
        return -1;
    const int base = GetP2PListenPort(9500, login_->channelType);
    char* address;
    size_t addressSize;
    int32_t* port;
    if (ipv6) {
        // The viewer fills the viewer's fields and the host the host's; the family picks between
        // the IPv4 and the IPv6 pair.
        address = viewer ? network->viewerIPv6 : network->hostIPv6;
        addressSize = sizeof network->viewerIPv6;
        port = viewer ? &network->viewerPortIPv6 : &network->hostPortIPv6;
    } else {
        address = viewer ? network->viewerIP : network->hostIP;
        addressSize = sizeof network->viewerIP;
        port = viewer ? &network->viewerPort : &network->hostPort;
    }
    CZKNetSocket socket;
    // A configured address is kept; only an empty one is filled from the machine's first local
    // address of the family.
    if (!address[0]) {
        char found[128] = {};
        if (socket.GetLocalIP(found, ipv6 ? 6 : 4) != 0 || !found[0]) {
            // No local address of the family records an error code and fails without probing any
            // port.
            RErrorCode::GetInstance()->AddRErrorCode(ipv6 ? 1200 : 1100);
            return -1;
        }
        pd45CopyText(address, addressSize, found);
    }
    // The probe starts from the record's port and the channel's base; its result is stored back so
    // the direct session listens on the port that was checked.
    const int chosen = ipv6 ? socket.CheckUsablePort3_IPv6(address, *port, base)
                            : socket.CheckUsablePort3(address, *port, base);
    *port = chosen;
    return chosen;
}

int CServerSession::SetNetworkInfo(_tagNETWORKINFO_EX* network) { return setListenAddress(network, false); }

int CServerSession::SetNetworkInfoIPv6(_tagNETWORKINFO_EX* network) { return setListenAddress(network, true); }

// ------------------------------------------------------------ connect

int CServerSession::connectWith(bool ipv6, int reconnect)
{
    // reconnect_ is stored first, even if the call then fails, because SendLoginInfo writes it
    // into the login body.
    reconnect_ = reconnect;
    if (!transport_ || !login_ || !network_)
        return -1;
    _tagNETWORKINFO_EX& n = *network_;
    char emptyHost[1] = {};
    // IPv6 connects by address only, with an empty host name, and uses the IPv6 port and proxy
    // fields.
    const char* host = ipv6 ? emptyHost : login_->gatewayHost;
    const int port = ipv6 ? login_->gatewayPortIPv6 : login_->gatewayPort;
    char* ip = ipv6 ? login_->gatewayIPv6 : login_->gatewayIP;
    char* proxy = ipv6 ? n.proxyIPv6 : n.proxyIP;
    const int proxyPort = ipv6 ? n.proxyPortIPv6 : n.proxyPort;
    char* proxyUser = ipv6 ? n.proxyIDIPv6 : n.proxyID;
    char* proxyPassword = ipv6 ? n.proxyPWDIPv6 : n.proxyPWD;
    const bool viaProxy = pd45HasProxy(proxy, proxyPort);
    // The connect time-out, or what is left of the attempt when that is less.
    const int timeoutMs = attemptEnd_.within(timeout_ * 1000);
    // An attempt with no time left fails at once with -2000. Otherwise the milliseconds are split
    // into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs.
    const int rc = timeoutMs <= 0 ? -2000
                                  : transport_->Connectex(host, port, ip, proxy, proxyPort, proxyUser, proxyPassword,
                                                          timeoutMs / 1000, timeoutMs % 1000 * 1000);
    if (rc != 0) {
        RErrorCode::GetInstance()->AddRErrorCode(ipv6 ? 200 : 100);
        if (ipv6)
            log_.Send(LOG_ERROR, "info : IPv6 connect fail :%s/%d/%s/%d/%s/%s/%d(%d)/%d", masked(ip).c_str(), port,
                      masked(proxy).c_str(), proxyPort, proxyUser[0] ? "xxxx" : "", proxyPassword[0] ? "xxxx" : "",
                      timeout_, rc, errno);
        else
            log_.Send(LOG_ERROR, "info : Server Connect fail :%s/%d/%s/%s/%d/%s/%s/%d(%d)/%d", masked(host).c_str(),
                      port, masked(ip).c_str(), masked(proxy).c_str(), proxyPort, proxyUser[0] ? "xxxx" : "",
                      proxyPassword[0] ? "xxxx" : "", timeout_, rc, errno);
        log_.Send(LOG_ERROR, "==>> PD45 Explanation [%s]", TalmErrorNo::GetServerConnectError(rc));
        return rc;
    }
    // The transport's descriptor is published only after a successful connect.
    fd_.store(transport_->GetfdPtr());
    const int nodelay = transport_->SetTcpNoDelayMode();
    // A failure to switch off delaying counts as a failed connect: its code is returned and the
    // error record gets the mode, proxy and family.
    if (nodelay != 0) {
        RErrorCode::GetInstance()->SetRErrorCode(commMode_.load(), viaProxy, ipv6 ? 6 : 4, 45);
        if (ipv6)
            log_.Send(LOG_WARN, "Step : No_Delay Change Mode Fail : [%d]", nodelay);
        else
            log_.Send(LOG_WARN, "Step : SOCKET No_Delay Change Mode Fail : %d", nodelay);
        return nodelay;
    }
    return 0;
}

int CServerSession::ConnectToServer(int reconnect) { return connectWith(false, reconnect); }

int CServerSession::ConnectToServerIPv6(int reconnect) { return connectWith(true, reconnect); }

// ------------------------------------------------------------ login

// Login body (40111), every byte behind the 8-byte head scrambled:
//   product text, GUID, companyID, userID (strings); loginParam1,
//   reconnect flag, 1, channelType (int32); secondIP, secondHost (strings);
//   secondPort (int32); loginData (string); loginParam2, commMode,
//   moduleVersion, serverRec (int32); [recording block: recUserName,
//   recPCName, recComIP, recComMac, webCallPage, webCallData (strings),
//   mobileType (int32), mobileName (string)]; protocol version 3 (int32);
//   [mobileEngineVersion (int32)]; [realSslFlag (int32), comm bit 4 only];
//   0 (int32). The bracketed recording items only with serverRec set on
//   channel 1 or 9.
int CServerSession::SendLoginInfo()
{
    if (!transport_ || !login_)
        return -1;
    const _tagSERVERLOGINFO_EX& l = *login_;
    const bool recording = l.serverRec != 0 && (l.channelType == 1 || l.channelType == 9);
    MemStream m;
    // The buffer is zeroed and every write result is OR-ed into failed, so one write that did not
    // fit marks the whole body.
    std::memset(loginBuffer_, 0, sizeof loginBuffer_);
    m.Init(loginBuffer_, sizeof loginBuffer_);
    int failed = 0;
    // The first word is written as 0 and the second carries the message type; SetDataLength runs
    // only once the body is complete.
    failed |= m.WriteInt(0);
    failed |= m.WriteInt(PD45_MSG_LOGIN);
    failed |= writeField(m, product_);
    failed |= writeField(m, l.GUID);
    failed |= writeField(m, l.companyID);
    failed |= writeField(m, l.userID);
    failed |= m.WriteInt(l.loginParam1);
    failed |= m.WriteInt(reconnect_);
    failed |= m.WriteInt(1);
    failed |= m.WriteInt(l.channelType);
    failed |= writeField(m, l.secondIP);
    failed |= writeField(m, l.secondHost);
    failed |= m.WriteInt(l.secondPort);
    failed |= writeField(m, l.loginData);
    failed |= m.WriteInt(l.loginParam2);
    failed |= m.WriteInt(l.commMode);
    failed |= m.WriteInt(l.moduleVersion);
    failed |= m.WriteInt(l.serverRec);
    if (recording) {
        failed |= writeField(m, l.recUserName);
        failed |= writeField(m, l.recPCName);
        failed |= writeField(m, l.recComIP);
        failed |= writeField(m, l.recComMac);
        failed |= writeField(m, l.webCallPage);
        failed |= writeField(m, l.webCallData);
        failed |= m.WriteInt(l.mobileType);
        failed |= writeField(m, l.mobileName);
    }
    failed |= m.WriteInt(protocolVersion_);
    if (recording)
        failed |= m.WriteInt(l.mobileEngineVersion);
    if (isCommMode(PD45_COMM_REALSSL))
        failed |= m.WriteInt(l.realSslFlag);
    failed |= m.WriteInt(0);
    if (failed) {
        // Cannot happen with the record's field sizes; a cut message would
        // be misread by the gateway, so nothing is sent.
        log_.Send(LOG_ERROR, "Message Size : [%d]", m.GetStreamSize());
        // A zero length also stops the real-TLS renewal from resending, since it checks
        // loginLength_ first.
        loginLength_ = 0;
        return -1;
    }
    m.SetDataLength();
    loginLength_ = m.GetStreamSize();
    // Only the bytes behind the 8-byte head are scrambled, so the length and type stay readable.
    pd45Scramble(loginBuffer_ + 8, loginLength_ - 8);
    // loginBuffer_ keeps the sent bytes, which readLoginResultRealSsl writes again after a TLS
    // renewal.
    const int rc = transport_->Write(loginBuffer_, loginLength_);
    if (rc < 0) {
        log_.Send(LOG_ERROR, "Message Size : [%d]", loginLength_);
        log_.Send(LOG_ERROR, "==>> PD45 Explanation [%s]", TalmErrorNo::GetWriteError(rc));
        return -1;
    }
    return 0;
}

int CServerSession::RecvLoginResult()
{
    // refused_ is cleared first, so it reports only this reading's refusal.
    refused_ = false;
    if (!transport_)
        return -1;
    return isCommMode(PD45_COMM_REALSSL) ? recvLoginResultRealSsl() : recvLoginResultPlain();
}

// Every read gets its own 20 s, bounded as a whole (a gateway that drips
// its answer a byte at a time does not stretch it); the reads are few: one
// for a plain answer, two for each real-TLS reading, and at most
// 1 + MaxRenewals readings. None goes past the end of the login attempt.
int CServerSession::readAnswer(char* buffer, int length)
{
    const int waitMs = attemptEnd_.within(LoginReadSeconds * 1000);
    // E.g. 20 s left gives 20 s and 0 µs; 1500 ms left of the attempt gives 1 s and 500000 µs.
    return transport_->ReadExact(buffer, length, waitMs / 1000, waitMs % 1000 * 1000);
}

// Plain and look-alike result: {4, 40121, version}.
int CServerSession::recvLoginResultPlain()
{
    char frame[12];
    if (readAnswer(frame, sizeof frame) != 0) {
        RErrorCode::GetInstance()->SetRErrorCode(72);
        return -1;
    }
    const int32_t length = pd45GetInt(frame);
    const int32_t type = pd45GetInt(frame + 4);
    const int32_t version = pd45GetInt(frame + 8);
    // A frame whose length word is not 4 is not a result frame and fails with -2, before its type
    // is looked at.
    if (length != 4)
        return -2;
    // Any other type is taken as the gateway's refusal and sets refused_.
    if (type != PD45_MSG_LOGIN_RESULT) {
        RErrorCode::GetInstance()->SetRErrorCode(81);
        log_.Send(LOG_ERROR, "Result  : Login Rejected Protocol : %d", type);
        refused_ = true;
        return -3;
    }
    // A version above the one this code speaks fails the login with -4.
    if (version > ProtocolVersion) {
        RErrorCode::GetInstance()->SetRErrorCode(82);
        return -4;
    }
    return 0;
}

int CServerSession::recvLoginResultRealSsl()
{
    for (int renewals = 0;; ++renewals) {
        // MaxRenewals renewals are allowed; the reading after them passes false, so one more
        // renewal order fails it.
        const int rc = readLoginResultRealSsl(renewals < MaxRenewals);
        // 1 means the login was sent again over the renewed TLS and its answer must be read.
        if (rc == 1)
            continue;
        if (rc < 0) {
            log_.Send(LOG_ERROR, "Result : RecvLoginResultRealSsl Error : %d", rc);
            // Every failure of a reading, the renewal limit included, is reported as -11.
            return -11;
        }
        return 0;
    }
}

// One reading of the real-TLS result: 0 accepted, 1 read it again (the
// gateway renewed TLS and got the login again), negative failures. A
// renewal order beyond the ones allowed fails the login (-9).
int CServerSession::readLoginResultRealSsl(bool mayRenew)
{
    char lengthField[4];
    if (readAnswer(lengthField, 4) != 0) {
        RErrorCode::GetInstance()->SetRErrorCode(72);
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "Server login-result recv fail.");
        return -1;
    }
    // The length word counts itself, so total - 4 bytes follow: the type, the version and then the
    // sub-messages.
    const int32_t total = pd45GetInt(lengthField);
    // The frame must at least hold its type and version behind the length.
    if (total < 12 || total > ResultMax) {
        RErrorCode::GetInstance()->SetRErrorCode(73);
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "Server login-result length error.");
        return -2;
    }
    std::vector<char> body(static_cast<size_t>(total - 4));
    if (readAnswer(body.data(), total - 4) != 0) {
        RErrorCode::GetInstance()->SetRErrorCode(72);
        return -3;
    }
    const int32_t type = pd45GetInt(body.data());
    const int32_t version = pd45GetInt(body.data() + 4);
    if (type != PD45_MSG_LOGIN_RESULT || version > ProtocolVersion) {
        log_.Send(LOG_ERROR, "Result : Login Rejected :%d", type);
        // Only the refusal type sets refused_; a wrong other type or a newer version fails without
        // it.
        if (type == PD45_MSG_LOGIN_REFUSED) {
            RErrorCode::GetInstance()->SetRErrorCode(81);
            log_.Send(LOG_ERROR, "Result : Server Answer - Same Viewer Guid Not Found.");
            refused_ = true;
        } else if (version > ProtocolVersion) {
            RErrorCode::GetInstance()->SetRErrorCode(82);
        }
        return -4;
    }
    // The sub-messages start 8 bytes into the body, past type and version, e.g. a total of 28
    // leaves 16 bytes of them.
    const int rc = PassingLoginResultProtocol(body.data() + 8, total - 12);
    // 0 accepted and negative failures are returned as they are; only 1, a renewal order, goes on.
    if (rc != 1)
        return rc;
    if (!mayRenew) {
        log_.Send(LOG_ERROR, "Result : the gateway orders TLS renewals without end (%d done)", MaxRenewals);
        return -9;
    }
    // The gateway asked for a fresh TLS session and the login again.
    const int renewed = RealSslReHandshake(0);
    if (renewed != 0) {
        log_.Send(LOG_ERROR, "Result : SendLoginInfoRealSsl ReHandshake Error : %d", renewed);
        log_.Send(LOG_ERROR, "==>> PD45 Explanation [%s]", TalmErrorNo::GetServerConnectError(renewed));
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "(Re)Server login-result recv fail.");
        return -8;
    }
    log_.Send(LOG_INFO, "Info : Router->Gateway Real Ssl Re Handshake Success");
    if (loginLength_ <= 0 || transport_->Write(loginBuffer_, loginLength_) != 0) {
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "(Re)Server login-result recv fail.");
        return -8;
    }
    return 1;
}

int CServerSession::PassingLoginResultProtocol(const char* data, int length)
{
    auto malformed = [&] {
        RErrorCode::GetInstance()->SetRErrorCode(83);
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "Login Protocol Check Fail.");
        return -7;
    };
    // A missing buffer or a negative length fails at once with -7.
    if (!data || length < 0)
        return malformed();
    int offset = 0;
    for (;;) {
        // The next sub-message's head and body must lie inside the frame; a
        // frame that ends before 40199 is malformed.
        if (length - offset < 8)
            return malformed();
        const int32_t size = pd45GetInt(data + offset);
        const int32_t type = pd45GetInt(data + offset + 4);
        // The size is checked against what is left before any byte of the body is read; types
        // outside 10000 to 50000 are malformed.
        if (size < 0 || size > ResultMax || type < 10000 || type > 50000 || size > length - offset - 8)
            return malformed();
        log_.Send(LOG_INFO, "Info : PassingLoginResultProtocol() : protocol_len=[%d]", size);
        log_.Send(LOG_INFO, "Info : Login Result Protocol : protocol_type=[%d]", type);
        const char* value = data + offset + 8;
        // Value-carrying types need at least 4 bytes before their int is read.
        const bool hasInt = size >= 4;
        switch (type) {
        case PD45_MSG_RESULT_END:
            // The end sub-message accepts the result; anything behind it is not read.
            return 0;
        case PD45_MSG_SERVER_ENC: {
            if (!hasInt)
                return malformed();
            const int32_t flag = pd45GetInt(value);
            // A flag other than 0 or 1 fails the login with -6 instead of being stored.
            if (flag != 0 && flag != 1) {
                RErrorCode::GetInstance()->SetRErrorCode(84);
                return -6;
            }
            serverEncDec_.store(flag);
            log_.Send(LOG_INFO, "Result : Real Ssl Server Enc/Dec : [%d]", flag);
            break;
        }
        case PD45_MSG_VIEWER_VERSION: {
            if (!hasInt)
                return malformed();
            const int32_t version = pd45GetInt(value);
            viewerModuleVersion_.store(version);
            log_.Send(LOG_INFO, "Viewer Module Version : [%d]", version);
            // A viewer of module version 2 or below switches server-side encryption on and asks
            // for the key switch.
            if (version <= 2) {
                serverEncDec_.store(1);
                askKeySwitch();
                log_.Send(LOG_INFO, "Info : Viewer Module Real-SSL (Server Enc/Dec On), Aes On");
            }
            break;
        }
        case PD45_MSG_ORDER: {
            if (!hasInt)
                return malformed();
            const int32_t order = pd45GetInt(value);
            // A renewal order returns 1 at once, ending the walk; sub-messages behind it are not
            // read.
            if (order == PD45_ORDER_RENEW)
                return 1;
            // An order other than renewal or go-on fails with -7.
            if (order != PD45_ORDER_GO_ON) {
                log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "(Re)Login Protocol Check Fail.");
                return -7;
            }
            break;
        }
        default:
            // An unknown sub-message type fails the whole result with -5, not just that entry.
            RErrorCode::GetInstance()->SetRErrorCode(85);
            log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", "Login Protocol Check Fail.");
            return -5;
        }
        // Steps over the 8-byte head and the body, which was checked to lie inside the frame.
        offset += 8 + size;
    }
}

// A re-login's request would switch the cipher on under the host's reads
// and writes; the session keeps what its first login made.
void CServerSession::askKeySwitch()
{
    // keySwitchAsked_ is set either way; only the option's request waits for the first login.
    keySwitchAsked_.store(true);
    if (option_ && reconnect_ == 0)
        std::atomic_ref<int32_t>(option_->keySwitchRequest).store(1);
}

// ------------------------------------------------------------ frames

int CServerSession::writeFrame(int32_t type, const char* body, int length)
{
    // Lengths above FrameBodyMax are refused, because the frame is built in a stack array of 8 +
    // FrameBodyMax bytes.
    if (!transport_ || length < 0 || length > FrameBodyMax)
        return -1;
    char frame[8 + FrameBodyMax];
    // The head is the body length, then the type.
    pd45PutInt(frame, length);
    pd45PutInt(frame + 4, type);
    if (length > 0)
        std::memcpy(frame + 8, body, static_cast<size_t>(length));
    return transport_->Write(frame, 8 + length);
}

int CServerSession::writeIntFrame(int32_t type, int32_t value)
{
    char body[4];
    pd45PutInt(body, value);
    return writeFrame(type, body, 4);
}

// fetch_add gives the value before the increment: with the counter at 0, SendEcho sends 0 and
// leaves 1, and a SendEchoRes after it sends 1.
int CServerSession::SendEcho() { return writeIntFrame(PD45_MSG_ECHO, echoCounter_.fetch_add(1)); }

int CServerSession::SendEchoRes() { return writeIntFrame(PD45_MSG_ECHO_RES, echoCounter_.load()); }

int CServerSession::RecvEcho()
{
    char frame[12];
    // The 12-byte frame is read and thrown away; only whether 12 bytes came within 20 s counts.
    return transport_ && transport_->ReadExact(frame, sizeof frame, 20, 0) == 0 ? 0 : -1;
}

int CServerSession::RecvCommMode()
{
    char frame[12];
    // Like RecvEcho, the frame's content is not checked; a failed read gives -99.
    return transport_ && transport_->ReadExact(frame, sizeof frame, 20, 0) == 0 ? 0 : -99;
}

int CServerSession::SendCommMode(int mode) { return writeIntFrame(PD45_MSG_COMM_MODE, mode); }

int CServerSession::SendServerMode(int path) { return writeIntFrame(PD45_MSG_PATH, path); }

int CServerSession::RecvServerMode()
{
    if (!transport_)
        return -11;
    char frame[12];
    // A read failure is shifted by 10, e.g. -1 gives -11, which keeps it apart from the -1 and -2
    // of a bad frame.
    const int rc = transport_->ReadExact(frame, sizeof frame, 50, 0);
    if (rc != 0)
        return rc - 10;
    if (pd45GetInt(frame) != 4)
        return -1;
    const int32_t type = pd45GetInt(frame + 4);
    if (type != PD45_MSG_PATH) {
        log_.Send(LOG_ERROR, "Step : Connect Mode recv fail :%d", type);
        return -2;
    }
    const int32_t path = pd45GetInt(frame + 8);
    // The switch only logs; an unknown path value is returned to the caller as it is.
    switch (path) {
    case PD45_PATH_GATEWAY:
        log_.Send(LOG_INFO, "Info : CommPath : GateWay Mode");
        break;
    case PD45_PATH_HOST_TO_VIEWER:
        log_.Send(LOG_INFO, "Info : CommPath : Host->Viewer P2P Connect Mode");
        break;
    case PD45_PATH_VIEWER_TO_HOST:
        log_.Send(LOG_INFO, "Info : CommPath : Viewer->Host P2P Connect Mode");
        break;
    default:
        log_.Send(LOG_INFO, "Info : CommPath : Mode Recv Error");
        break;
    }
    return path;
}

int CServerSession::RecvActiveXInfoHead()
{
    if (!transport_)
        return -1;
    char head[8];
    // Waits 40 s for the 8-byte head of the host's address frame.
    const int rc = transport_->ReadExact(head, sizeof head, 40, 0);
    if (rc != 0) {
        log_.Send(LOG_ERROR, "Result : Host info head recv error:%d/%d", rc, errno);
        return -1;
    }
    const int32_t length = pd45GetInt(head);
    const int32_t type = pd45GetInt(head + 4);
    if (length < 0 || length > FrameBodyMax) {
        log_.Send(LOG_ERROR, "Result : Host info head size error:%d", length);
        return -2;
    }
    if (type != PD45_MSG_HOST_INFO) {
        log_.Send(LOG_ERROR, "Result  : Host info type error :%d", type);
        return -3;
    }
    // The body length is returned for RecvActiveXInfoBody to read.
    return length;
}

int CServerSession::RecvProtocolHead(int* type)
{
    if (!transport_)
        return -1;
    char head[8];
    if (transport_->ReadExact(head, sizeof head, 20, 0) != 0)
        return -1;
    const int32_t length = pd45GetInt(head);
    // The type is passed out even when the length then turns out to be out of range.
    if (type)
        *type = pd45GetInt(head + 4);
    if (length < 0 || length > FrameBodyMax)
        return -2;
    return length;
}

int CServerSession::RecvProtocolBody(char* buffer, int length)
{
    // A length of 0 or below reads nothing and succeeds.
    if (length <= 0)
        return 0;
    if (!transport_ || !buffer)
        return -1;
    return transport_->ReadExact(buffer, length, 20, 0) == 0 ? 0 : -1;
}

int CServerSession::IsReadable(int seconds, int microseconds)
{
    return transport_ ? transport_->IsReadable(seconds, microseconds) : -1;
}

int CServerSession::RealSslReHandshake(int serverMode)
{
    if (!transport_)
        return -1;
    // Only serverMode 1 switches the transport to server mode before the handshake.
    if (serverMode == 1)
        transport_->set_server_mode();
    return transport_->RealSslReHandshake();
}

int CServerSession::GetRealSslVerifyResult() { return transport_ ? transport_->GetRealSslVerifyResult() : -1; }

int CServerSession::GetCertInfo() { return transport_ ? transport_->GetCertInfo() : -1; }

void CServerSession::Close()
{
    // Takes the same lock as SetCommMode, so the transport closed here is never one being swapped
    // out; it is only closed, and the destructor deletes it.
    std::lock_guard<std::mutex> hold(transportLock_);
    if (transport_)
        transport_->Close();
}

// ------------------------------------------------------------ host addresses

// Host address body (41008) as the host sends it:
//   [int32 41018: only to a viewer of module version 3 or more]
//   IPv4 entry: byte block (int32 n + n bytes, scrambled address), then
//               int32 port + 100000 (its 4 bytes scrambled)
//   IPv6 entry: the same
// After the mark, an empty byte block (n = 0, no port) stands for a family
// without address; without the mark such an entry is left out.
int CServerSession::writeHostInfo(const char* ipv4, int32_t port4, const char* ipv6, int32_t port6)
{
    // The mark and the empty entries are sent only to a viewer module of version 3 or more.
    const bool marked = viewerModuleVersion_.load() >= 3;
    char body[FrameBodyMax];
    int at = 0;
    if (marked) {
        pd45PutInt(body, PD45_MSG_HOST_INFO_MARK);
        at = 4;
    }
    // E.g. with the mark, an 8-character IPv4 address and no IPv6: 4 mark bytes + 4 + 8 + 4 for
    // the IPv4 entry + 4 for the empty block, 24 bytes; without the mark, 16.
    for (auto [address, port] : {std::pair{ipv4, port4}, std::pair{ipv6, port6}}) {
        const int n = static_cast<int>(std::strlen(address));
        if (n == 0) {
            if (marked) {
                pd45PutInt(body + at, 0);
                at += 4;
            }
            continue;
        }
        pd45PutInt(body + at, n);
        std::memcpy(body + at + 4, address, static_cast<size_t>(n));
        pd45Scramble(body + at + 4, n);
        at += 4 + n;
        // A negative port is sent as 0 before the mark is added, and the port's 4 bytes are
        // scrambled like the address.
        pd45PutInt(body + at, (port < 0 ? 0 : port) + kPd45PortMark);
        pd45Scramble(body + at, 4);
        at += 4;
    }
    return writeFrame(PD45_MSG_HOST_INFO, body, at);
}

int CServerSession::SendActiveXInfo()
{
    if (!network_ || !login_)
        return -1;
    char ipv4[16] = {}, ipv6[128] = {};
    int32_t port4, port6;
    {
        // recordLock_ is optional: without it the record is read with no lock.
        std::unique_lock<std::mutex> hold;
        if (recordLock_)
            hold = std::unique_lock<std::mutex>(*recordLock_);
        _tagNETWORKINFO_EX& n = *network_;
        // An empty host IPv4 address stands for no direct path: both families get their
        // placeholders and port 0, written back into the record.
        if (!n.hostIP[0]) {
            pd45CopyText(n.hostIP, sizeof n.hostIP, kPd45NoIPv4);
            n.hostPort = 0;
            pd45CopyText(n.hostIPv6, sizeof n.hostIPv6, kPd45NoIPv6);
            n.hostPortIPv6 = 0;
        }
        // The addresses and ports are copied under the lock, so logging and sending run on a
        // steady copy outside it.
        pd45CopyText(ipv4, sizeof ipv4, n.hostIP);
        pd45CopyText(ipv6, sizeof ipv6, n.hostIPv6);
        port4 = n.hostPort;
        port6 = n.hostPortIPv6;
    }
    log_.Send(LOG_INFO, "Info : Host Network-info send : IPv4=[%s][%d], IPv6=[%s][%d]", masked(ipv4).c_str(), port4,
              masked(ipv6).c_str(), port6);
    return writeHostInfo(ipv4, port4, ipv6, port6);
}

// The host reached the viewer already: placeholders for the families of
// the IP version mode, with the host's ports.
int CServerSession::SendActiveXInfo(int)
{
    if (!network_ || !login_)
        return -1;
    int32_t port4, port6;
    {
        std::unique_lock<std::mutex> hold;
        if (recordLock_)
            hold = std::unique_lock<std::mutex>(*recordLock_);
        port4 = network_->hostPort;
        port6 = network_->hostPortIPv6;
    }
    const int mode = login_->ipVersionMode;
    log_.Send(LOG_INFO, "Info : Dummy Host Network-Info Send. Already P2P Connect Completed.");
    // Mode 4 sends the IPv4 placeholder, 6 the IPv6 one and 10 both; another mode sends two empty
    // entries to a marked viewer, and an empty body otherwise.
    return writeHostInfo(mode == 4 || mode == 10 ? kPd45NoIPv4 : "", port4, mode == 6 || mode == 10 ? kPd45NoIPv6 : "",
                         port6);
}

int CServerSession::RecvActiveXInfoBody(int length)
{
    if (!transport_ || length < 0 || length > FrameBodyMax)
        return -1;
    char body[FrameBodyMax];
    // A length of 0 reads nothing, and the body is then parsed as empty.
    if (length > 0 && transport_->ReadExact(body, length, 20, 0) != 0) {
        log_.Send(LOG_ERROR, "Result  : Host info body recv error:%d/%d", length, errno);
        return -1;
    }
    return PassHostAddressBody(body, length);
}

int CServerSession::PassHostAddressBody(const char* body, int length)
{
    // A missing body is treated as an empty one.
    if (!body || length < 0)
        length = 0;
    struct Entry {
        bool set = false;
        std::string address;
        int32_t port = 0;
    };
    Entry v4, v6;
    // A placeholder counts as set, so it overwrites the record's address and port with the
    // no-address text and 0.
    auto placeholder = [](Entry& e, bool ipv6) {
        e.set = true;
        e.address = ipv6 ? kPd45NoIPv6 : kPd45NoIPv4;
        e.port = 0;
    };
    // One entry at `at`: 1 read, 0 empty block, -1 outside the body. An
    // address longer than its field (15 / 127 characters) is read but
    // reported through `tooLong`.
    int at = 0;
    auto readEntry = [&](std::string& address, int32_t& port, bool& tooLong, size_t field) {
        if (length - at < 4)
            return -1;
        const int32_t n = pd45GetInt(body + at);
        if (n < 1) {
            at += 4;
            return 0;
        }
        // The block needs its n address bytes and a 4-byte port behind its length word; less fails
        // the entry.
        if (n > length - at - 4 - 4)
            return -1;
        std::string text(body + at + 4, static_cast<size_t>(n));
        // The same scramble call is run over the received bytes as over the sent ones, for the
        // address and for the port.
        pd45Scramble(text.data(), n);
        char portBytes[4];
        std::memcpy(portBytes, body + at + 4 + n, 4);
        pd45Scramble(portBytes, 4);
        port = pd45GetInt(portBytes);
        at += 4 + n + 4;
        // The address ends at its first zero byte, and only then is it measured against its field.
        text.resize(strnlen(text.c_str(), text.size()));
        tooLong = text.size() > field;
        address = text;
        return 1;
    };
    const size_t field4 = sizeof(network_->hostIP) - 1;
    const size_t field6 = sizeof(network_->hostIPv6) - 1;
    // A marked body holds exactly one IPv4 and then one IPv6 entry.
    if (length >= 4 && pd45GetInt(body) == PD45_MSG_HOST_INFO_MARK) {
        at = 4;
        bool broken = false;
        for (int family = 0; family < 2; ++family) {
            Entry& e = family == 0 ? v4 : v6;
            std::string address;
            int32_t port = 0;
            bool tooLong = false;
            // After a broken entry the later family is not read and gets its placeholder.
            const int rc = broken ? -1 : readEntry(address, port, tooLong, family == 0 ? field4 : field6);
            if (rc < 0)
                broken = true;
            // An empty block, a broken entry or a too-long address all give the family its
            // placeholder, so both families are set after a marked body.
            if (rc == 1 && !tooLong) {
                e.set = true;
                e.address = address;
                e.port = port;
            } else {
                placeholder(e, family == 1);
            }
        }
        if (broken)
            log_.Send(LOG_WARN, "Info: Host Info entry outside its message: no direct path");
    } else {
        // No mark means a host without real-TLS support; on a real-TLS session server-side
        // encryption goes on, even for an empty body.
        if (isCommMode(PD45_COMM_REALSSL)) {
            serverEncDec_.store(1);
            askKeySwitch();
            log_.Send(LOG_INFO, "Info : Host Version Not Support Real Ssl : AES=On, Server Enc/Dec=On");
        }
        // Unmarked entries are sorted by the address's own family, so their order does not matter;
        // a later one of a family replaces an earlier one.
        while (at < length) {
            std::string address;
            int32_t port = 0;
            bool tooLong = false;
            const int rc = readEntry(address, port, tooLong, field6);
            const int family = rc == 1 ? CZKNetSocket::GetIpVersionFromIpAddress(address.c_str()) : -1;
            // An IPv4 address longer than the IPv4 field is not taken as IPv4 here; it falls to
            // the failure branch below.
            if (rc == 1 && family == 4 && address.size() <= field4) {
                v4 = {true, address, port};
            } else if (rc == 1 && family == 6 && !tooLong) {
                v6 = {true, address, port};
            } else if (rc != 0) {
                placeholder(v4, false);
                placeholder(v6, true);
                log_.Send(LOG_INFO, "Info: Received Host Network-info error: IPv4=[%s][%d], IPv6=[%s][%d]",
                          masked(v4.address).c_str(), v4.port, masked(v6.address).c_str(), v6.port);
                break;
            }
        }
    }
    if (network_) {
        std::unique_lock<std::mutex> hold;
        if (recordLock_)
            hold = std::unique_lock<std::mutex>(*recordLock_);
        _tagNETWORKINFO_EX& n = *network_;
        // Only the families set above are written, so an unmarked body that names one family
        // leaves the other's record fields as they were.
        if (v4.set) {
            pd45CopyText(n.hostIP, sizeof n.hostIP, v4.address.c_str());
            n.hostPort = v4.port;
        }
        if (v6.set) {
            pd45CopyText(n.hostIPv6, sizeof n.hostIPv6, v6.address.c_str());
            n.hostPortIPv6 = v6.port;
        }
    }
    log_.Send(LOG_INFO, "Info: Host Info Recv Complete: IPv4=[%s][%d], IPv6=[%s][%d]", masked(v4.address).c_str(),
              v4.port, masked(v6.address).c_str(), v6.port);
    return 0;
}

// ------------------------------------------------------------ path callbacks

int CServerSession::rcnt_read(void* context, char* buffer, int length)
{
    auto* self = static_cast<CServerSession*>(context);
    // The context is the session; a missing session or transport fails with -1.
    if (!self || !self->transport_)
        return -1;
    const int rc = self->transport_->Read(buffer, length);
    // A read of 0 bytes is logged like a failure and returned as it is.
    if (rc == 0)
        self->log_.Send(LOG_ERROR, "Read == 0  WSAGetLastError() :%d", WSAGetLastError());
    else if (rc < 0)
        self->log_.Send(LOG_ERROR, "Read < 0  WSAGetLastError() :%d / %d", WSAGetLastError(), rc);
    if (rc <= 0)
        self->log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", TalmErrorNo::GetReadError(rc));
    return rc;
}

int CServerSession::rcnt_write(void* context, char* buffer, int length)
{
    auto* self = static_cast<CServerSession*>(context);
    if (!self || !self->transport_)
        return -1;
    const int rc = self->transport_->Write(buffer, length);
    // Any result other than 0 is logged with its explanation and returned unchanged.
    if (rc != 0) {
        self->log_.Send(LOG_ERROR, "Write != 0  WSAGetLastError() :%d", WSAGetLastError());
        self->log_.Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", TalmErrorNo::GetWriteError(rc));
    }
    return rc;
}

int CServerSession::rcnt_isreadable(void* context, int seconds, int microseconds)
{
    auto* self = static_cast<CServerSession*>(context);
    if (!self || !self->transport_)
        return -1;
    const int rc = self->transport_->IsReadable(seconds, microseconds);
    // Only negative results are logged; 0 and positive ones pass straight through.
    if (rc < 0)
        self->log_.Send(LOG_ERROR, "IsReadable < 0  WSAGetLastError() :%d", WSAGetLastError());
    return rc;
}
