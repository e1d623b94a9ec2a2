/*
 * Carries a bypass connection's bytes through one transport chosen by the comm mode: plain TCP, a
 * look-alike TLS transport, or real TLS that continues a session already set up elsewhere.
 * SetCommMode picks or borrows the transport, and Init, called after it and after SetMsgHandle and
 * SetLogFunction, gives an owned transport its descriptor and sets up the log. The static
 * bypass_read, bypass_write and bypass_isreadable take the object as their context, forward to the
 * transport and log failures.
 */
#include "ByPassNet.h"

#include "ErrorCodes.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "Win32Compat.h"
#include "ZKNetBase.h"

#include <cstdio>
#include <string>

CByPassNet::CByPassNet() { TalmError = TalmErrorNo::Getinstance(); }

CByPassNet::~CByPassNet()
{
    // Only a transport made here is deleted; one borrowed from the source stays with its owner.
    if (ownsTransport_)
        delete transport_;
}

void CByPassNet::SetCommMode(int mode, CNETBase* source)
{
    commMode_ = mode;
    // Calling SetCommMode again frees the transport it made before.
    if (ownsTransport_)
        delete transport_;
    transport_ = nullptr;
    ownsTransport_ = false;
    // The look-alike bit wins: a mode with both bits set gets a look-alike transport, not real
    // TLS.
    const bool realTls = !(mode & PD45_COMM_LOOKALIKE) && (mode & PD45_COMM_REALSSL);
    if (source && !realTls) {
        // A fresh transport on the same descriptor would drop what the
        // settled one has read ahead (a look-alike transport reads whole
        // blocks): the peer's first bytes may already be there.
        transport_ = source;
        return;
    }
    if (mode & PD45_COMM_LOOKALIKE) {
        transport_ = new CSSLNet;
    } else if (realTls) {
        transport_ = new CRealSSLNet;
        // The TLS session the peer session or the gateway session already
        // established goes on here, without a new handshake (its engine
        // keeps what it has read ahead); the source is left without it.
        if (source)
            transport_->SetRealSslInfo(source->GetRealSslObject());
    } else {
        transport_ = new CTCPIPNet;
    }
    ownsTransport_ = true;
    // Only a transport made here gets sizes_; a borrowed one keeps the sizes it already has.
    transport_->set_packet_total_size(sizes_);
}

// Bit 0 asks whether no mode bit is set at all; for example, mode 0 answers 1 for isCommMode(0).
int CByPassNet::isCommMode(int bit) const { return bit == 0 ? commMode_ == 0 : (commMode_ & bit) != 0; }

int CByPassNet::unCommMode(int bit)
{
    if (commMode_ & bit)
        commMode_ &= ~bit;
    return commMode_;
}

void CByPassNet::SetMsgHandle(void* handle, unsigned int message)
{
    msgHandle_ = handle;
    msgNumber_ = message;
}

void CByPassNet::SetLogFunction(PD_LOG_FUNCTION fn, void* user)
{
    logFunction_ = fn;
    logUser_ = user;
}

void CByPassNet::Init(CZKNetBase* owner, const char* tag, int descriptor)
{
    owner_ = owner;
    const bool realTls = !(commMode_ & PD45_COMM_LOOKALIKE) && (commMode_ & PD45_COMM_REALSSL);
    // A real-TLS transport has its descriptor through the TLS session, and a borrowed one already
    // has its own, so only a new plain or look-alike transport is handed `descriptor`.
    if (transport_ && ownsTransport_ && !realTls)
        transport_->Setfd(descriptor);
    _tagSERVERLOGINFO_EX login{};
    if (owner_)
        owner_->GetServerInfo(&login);
    char head[64];
    std::snprintf(head, sizeof head, "ZKNet42 bypass - %s - %.10s", tag ? tag : "", login.GUID + 1);
    // The head stops at 29 characters: with tag "host", the prefix "ZKNet42 bypass - host - "
    // takes 24, which leaves 5 characters of the GUID.
    head[29] = '\0';
    log_.SetMsgHandle(msgHandle_, msgNumber_);
    log_.SetLogFunction(logFunction_, logUser_);
    log_.SetHead(head);
    std::string mode = "Mode : ";
    if (commMode_ == 0)
        mode += "NORMAL TCP COMM";
    if (commMode_ & PD45_COMM_LOOKALIKE)
        mode += "DAZI COMM.";
    if (commMode_ & PD45_COMM_REALSSL)
        mode += "Real SSL COMM";
    log_.Send(LOG_STEP, "Step : BypassNet for %s Start (%s)", tag ? tag : "", mode.c_str());
}

// Returns -1 without a transport; otherwise returns the transport's Read result unchanged, and
// logs when it is zero or negative.
int CByPassNet::bypass_read(void* context, char* buffer, int length)
{
    auto* self = static_cast<CByPassNet*>(context);
    if (!self || !self->transport_)
        return -1;
    const int rc = self->transport_->Read(buffer, length);
    if (rc <= 0) {
        self->log_.Send(LOG_ERROR, "P2P Read <= 0  WSAGetLastError() :%d", WSAGetLastError());
        self->log_.Send(LOG_ERROR, "PD45 Explanation : %s", TalmErrorNo::GetReadError(rc));
    }
    return rc;
}

int CByPassNet::bypass_write(void* context, char* buffer, int length)
{
    auto* self = static_cast<CByPassNet*>(context);
    if (!self || !self->transport_)
        return -1;
    // The write path sends the whole buffer, and any nonzero result is treated as a failure.
    const int rc = self->transport_->WriteExact(buffer, length);
    if (rc != 0) {
        self->log_.Send(LOG_ERROR, "P2P Write != 0  WSAGetLastError() :%d", WSAGetLastError());
        self->log_.Send(LOG_ERROR, "PD45 Explanation : %s", TalmErrorNo::GetWriteError(rc));
    }
    return rc;
}

int CByPassNet::bypass_isreadable(void* context, int seconds, int microseconds)
{
    auto* self = static_cast<CByPassNet*>(context);
    if (!self || !self->transport_)
        return -1;
    const int rc = self->transport_->IsReadable(seconds, microseconds);
    if (rc < 0)
        self->log_.Send(LOG_ERROR, "P2P IsReadable < 0  WSAGetLastError() :%d", WSAGetLastError());
    return rc;
}
