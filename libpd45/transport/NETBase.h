// The transport interface the session core holds, and the plain TCP
// transport. Every transport owns one CZKNetSocket and forwards most
// operations to it; they differ in connect, accept and the data path.
#pragma once

#include "Ceilings.h"
#include "PD45Option.h"
#include "ZKNetSocket.h"

#include <atomic>
#include <cstdint>

class LOG;

class CNETBase {
public:
    CNETBase() = default;
    virtual ~CNETBase() {}
    CNETBase(const CNETBase&) = delete;
    CNETBase& operator=(const CNETBase&) = delete;

    virtual int GetfdPtr() = 0;
    virtual int Setfd(int fd) = 0;
    virtual int Setfd(int* fd) = 0;
    virtual int IsReadable(int seconds, int microseconds) = 0;
    // Whether the connection has hung up (CZKNetSocket::HungUp): what waits
    // in it is the last it brings.
    virtual bool HungUp() = 0;
    virtual int WriteExact(char* buffer, int length) = 0;
    virtual int Write(char* buffer, int length) = 0;
    virtual int WriteRaw(char* buffer, int length) = 0;
    virtual int Read(char* buffer, int capacity) = 0;
    virtual int ReadExact(char* buffer, int length, int seconds, int microseconds) = 0;
    virtual int Accept(int seconds, int microseconds) = 0;
    // The next connection the listener takes, before any handshake of the
    // transport's own (-1 when the listener was closed or failed): the
    // session's listeners shake hands with several connectors at once.
    virtual int AcceptRaw() { return Accept(0, 0); }
    // On `fd`, a connection AcceptRaw took, the server half of the
    // handshake that Accept runs before it hands a connection out (the
    // look-alike transport's; the others run none and answer 0): 0 when
    // done. Shutting `fd` down ends it.
    virtual int AcceptHandshake(int fd)
    {
        (void)fd;
        return 0;
    }
    virtual int GetAcceptRet() { return acceptFlag; }
    virtual int Listen(int port, char* ip) = 0;
    virtual int ListenIPv6(int port, char* ip) = 0;
    virtual int Connect(const char* host, int port, char* ip, int seconds, int microseconds) = 0;
    virtual int Connectex(const char* host, int port, char* ip, char* proxyHost, int proxyPort, char* proxyUser,
                          char* proxyPassword, int seconds, int microseconds) = 0;
    virtual int SetTcpNoDelayMode() = 0;
    virtual void Close() = 0;
    // For a transport that shares a descriptor it does not own: wakes and
    // waits out its users and forgets the descriptor; the owner closes it.
    virtual void Release() = 0;
    virtual void CloseAccept() = 0;
    virtual void set_packet_total_size(_tagPacketTotalSize* sizes) = 0;
    virtual void* GetRealSslObject() { return nullptr; }
    virtual int SetRealSslInfo(void*) { return -1; }
    virtual int RealSslReHandshake() { return -1; }
    virtual void SetRealSSLServerMode() {}
    virtual int GetRealSslVerifyResult() { return -1; }
    virtual int GetCertInfo() { return -1; }
    virtual void setLog(LOG* log) { logger = log; }
    virtual void set_pd45option(_tagPD45Option* option) { pd45Option = option; }
    virtual void set_server_mode() { serverMode = 1; }

    // The call this transport serves (a login pass) ends at `end`: a TCP
    // connect, proxy tunnel or handshake that a Connect(ex), Setfd or
    // renewal starts ends then at the latest, beside its own limits.
    // Clock::time_point::max() (the default) sets no end.
    void setCallEnd(Pd45Deadline::Clock::time_point end) { callEnd_.store(end.time_since_epoch().count()); }
    Pd45Deadline callEnd() const
    {
        return Pd45Deadline::at(Pd45Deadline::Clock::time_point(Pd45Deadline::Clock::duration(callEnd_.load())));
    }
    // The whole of a handshake starting now: its ceiling, or the call's
    // end when that comes first.
    Pd45Deadline handshakeDeadline() const { return Pd45Deadline(pd45Ceilings().handshakeMs).sooner(callEnd()); }

protected:
    LOG* logger = nullptr;
    int32_t acceptFlag = 0;
    int32_t serverMode = 0;
    _tagPD45Option* pd45Option = nullptr;

private:
    std::atomic<Pd45Deadline::Clock::rep> callEnd_{Pd45Deadline::Clock::time_point::max().time_since_epoch().count()};
};

// True for an IP text a transport connects to as given (non-empty and not
// one of the any-addresses, which mean "resolve the host name").
bool pd45UsableIpText(const char* ip);

// Opens the proxy tunnel for a transport (Connectex with a proxy): the
// record as every transport fills it (workstation = this host, domain
// "hoho", destination host or else the IP text), ended by `end` at the
// latest beside the tunnel's own limits. The tunnel's descriptor, or 0 when
// it failed.
int pd45OpenProxyTunnel(const char* host, int port, const char* ip, const char* proxyHost, int proxyPort,
                        const char* proxyUser, const char* proxyPassword, int seconds, int microseconds,
                        const Pd45Deadline& end);

// True when Connectex should go through a proxy.
inline bool pd45HasProxy(const char* proxyHost, int proxyPort) { return proxyHost && *proxyHost && proxyPort > 0; }

class CTCPIPNet : public CNETBase {
public:
    CTCPIPNet();
    ~CTCPIPNet() override;

    int GetfdPtr() override { return socket_->Getfd(); }
    int Setfd(int fd) override;
    int Setfd(int*) override { return -1; }
    int IsReadable(int seconds, int microseconds) override { return socket_->IsReadable(seconds, microseconds); }
    bool HungUp() override { return socket_->HungUp(); }
    int WriteExact(char* buffer, int length) override { return socket_->WriteExact(buffer, length); }
    int Write(char* buffer, int length) override { return socket_->WriteExact(buffer, length); }
    int WriteRaw(char* buffer, int length) override { return socket_->WriteExact(buffer, length); }
    int Read(char* buffer, int capacity) override { return socket_->Read(buffer, capacity); }
    int ReadExact(char* buffer, int length, int seconds, int microseconds) override
    {
        return socket_->ReadExact(buffer, length, seconds, microseconds);
    }
    int Accept(int seconds, int microseconds) override;
    int Listen(int port, char* ip) override { return socket_->Listen(port, ip); }
    int ListenIPv6(int port, char* ip) override { return socket_->ListenIPv6(port, ip); }
    int Connect(const char* host, int port, char* ip, int seconds, int microseconds) override;
    int Connectex(const char* host, int port, char* ip, char* proxyHost, int proxyPort, char* proxyUser,
                  char* proxyPassword, int seconds, int microseconds) override;
    int SetTcpNoDelayMode() override { return socket_->SetTcpNoDealyMode(); }
    void Close() override { socket_->Close(); }
    void Release() override { socket_->Release(); }
    void CloseAccept() override { socket_->CloseAccept(); }
    void set_packet_total_size(_tagPacketTotalSize* sizes) override;
    virtual int translateDnsToIP(const char* host, char* ipv4, int ipv4Capacity, char* ipv6, int ipv6Capacity)
    {
        return socket_->translateDnsToIP(host, ipv4, ipv4Capacity, ipv6, ipv6Capacity);
    }

    CZKNetSocket* socketWrapper() { return socket_; }

private:
    CZKNetSocket* socket_;
};
