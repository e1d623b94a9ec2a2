// The pass-through net: once a path is settled and the peer asked for no
// reconnection, the host reads and writes the settled socket with no
// framing of its own. It goes on with the transport that settled the path
// (a look-alike or plain transport keeps what it has already read ahead);
// with real TLS a transport of its own takes over the established TLS
// session. The socket belongs to whoever established it; this object never
// closes the descriptor.
#pragma once

#include "NETBase.h"
#include "PD45Types.h"

class CZKNetBase;

class CByPassNet {
public:
    CByPassNet();
    virtual ~CByPassNet();
    CByPassNet(const CByPassNet&) = delete;
    CByPassNet& operator=(const CByPassNet&) = delete;

    // The transport for the mode: bit 1 look-alike TLS, else bit 4 real
    // TLS, else plain TCP. With real TLS a transport of its own takes over
    // the established TLS session of `source` (and gets the byte counters);
    // otherwise `source` itself is used, with whatever it already read
    // ahead. Without a source a fresh transport is made.
    void SetCommMode(int mode, CNETBase* source);
    int isCommMode(int bit) const;
    int unCommMode(int bit);
    // Takes the owner and the settled descriptor (unless the transport
    // already holds it: real TLS, or the source's own); sets up the log.
    // `tag` names the path ("SS", "OP", "NP").
    void Init(CZKNetBase* owner, const char* tag, int descriptor);

    static int bypass_read(void* context, char* buffer, int length);
    static int bypass_write(void* context, char* buffer, int length);
    static int bypass_isreadable(void* context, int seconds, int microseconds);

    void SetMsgHandle(void* handle, unsigned int message);
    void SetLogFunction(PD_LOG_FUNCTION fn, void* user);
    void set_packet_total_size(_tagPacketTotalSize* sizes) { sizes_ = sizes; }
    // Before the owner of the settled socket closes it: wakes and waits out
    // the readers and writers of this net's own transport, which then
    // forgets the descriptor (never closes it). A source's transport is
    // closed by its owner, which wakes its users itself.
    void Release()
    {
        if (transport_ && ownsTransport_)
            transport_->Release();
    }

    CNETBase* transport() { return transport_; }
    int commMode() const { return commMode_; }

private:
    CZKNetBase* owner_ = nullptr;
    CNETBase* transport_ = nullptr;
    bool ownsTransport_ = false;
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    PD_LOG_FUNCTION logFunction_ = nullptr;
    void* logUser_ = nullptr;
    _tagPacketTotalSize* sizes_ = nullptr;
    LOG log_;
    int32_t commMode_ = 0;
};
