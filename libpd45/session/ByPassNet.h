// The pass-through net: once a path is settled and the peer asked for no
// reconnection, the host reads and writes the settled socket through a
// fresh transport of the session's comm mode, with no framing of its own.
// The socket belongs to whoever established it; this object owns only its
// transport object and never closes the descriptor.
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

    // Makes the transport for the mode: bit 1 look-alike TLS, else bit 4
    // real TLS taking over the established TLS session of `source`, else
    // plain TCP; hands it the byte counters.
    void SetCommMode(int mode, CNETBase* source);
    int isCommMode(int bit) const;
    int unCommMode(int bit);
    // Takes the owner and the settled descriptor (unless real TLS, whose
    // transport already holds it); sets up the log. `tag` names the path
    // ("SS", "OP", "NP").
    void Init(CZKNetBase* owner, const char* tag, int descriptor);

    static int bypass_read(void* context, char* buffer, int length);
    static int bypass_write(void* context, char* buffer, int length);
    static int bypass_isreadable(void* context, int seconds, int microseconds);

    void SetMsgHandle(void* handle, unsigned int message);
    void SetLogFunction(PD_LOG_FUNCTION fn, void* user);
    void set_packet_total_size(_tagPacketTotalSize* sizes) { sizes_ = sizes; }
    // Before the owner of the settled socket closes it: wakes and waits out
    // the readers and writers of this net's transport, which then forgets
    // the descriptor (never closes it).
    void Release()
    {
        if (transport_)
            transport_->Release();
    }

    CNETBase* transport() { return transport_; }
    int commMode() const { return commMode_; }

private:
    CZKNetBase* owner_ = nullptr;
    CNETBase* transport_ = nullptr;
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    PD_LOG_FUNCTION logFunction_ = nullptr;
    void* logUser_ = nullptr;
    _tagPacketTotalSize* sizes_ = nullptr;
    LOG log_;
    int32_t commMode_ = 0;
};
