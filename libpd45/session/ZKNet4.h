// CZKNet4: the session object behind libpd45's exported functions.
//
// A host makes one with GetPD4Net, registers its callbacks and options,
// and calls MakeSessionEx (or the older MakeSession), which chooses the
// session's mode and builds what carries it:
//   - remote desktop (product 1005): nothing; the I/O callbacks stay null;
//   - gateway (a gateway address and port): a session net (CZKNetBase)
//     that logs in and settles the path on its own thread, then hands this
//     object its I/O callbacks (SetFuncPtr);
//   - stand-alone (no gateway): a CZKNet42StandAlone, the viewer listening
//     or the host connected.
// Data then moves through the block stream (Write, Read, ReadExact,
// IsReadable; ZKNet4Stream.cpp) over the installed callbacks, optionally
// as AES-256 blocks. Options are in ZKNet4Options.cpp.
//
// A session object is made once: a second MakeSession(Ex) after a mode was
// chosen is refused. CloseSession may come from any thread; DeletePD4Net
// (the destructor) closes whatever is still open and joins every thread.
#pragma once

#include "ErrorCodes.h"
#include "Log.h"
#include "PD45Option.h"
#include "PD45Types.h"
#include "Rijndael.h"
#include "Win32Compat.h"
#include "ZKDelegate.h"
#include "ZKQueue.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class CZKNetBase;
class CZKNet42StandAlone;

// The fixed key older peers (version below 5) use, from the setting file
// "session_key" in the library's settings folder (PD45_DEFAULT_CERT_DIR).
// Writes its first 32 characters and a terminator into out[33]; false,
// with out empty, when the setting is missing, cannot be read or holds
// fewer than 32 characters.
bool pd45LegacySessionKey(char* out33);

class CZKNet4 {
public:
    static constexpr int BlockMax = 4096;
    static constexpr int StagingSize = 102400;
    static constexpr int QueueSize = 1048576;
    // MakeSession(Ex) on an object whose mode is already chosen.
    static constexpr int AlreadyMade = -3;
    // Read, ReadExact, IsReadable, Write or WriteExact called from inside a
    // callback of the library (a log function, the delegate, a
    // reconnect-state callback).
    static constexpr int RefusedInCallback = -20;
    // Read of an encrypted block whose ciphertext did not come whole in
    // time (62 waits of 4 s without a byte, or the block's ceiling): what
    // came of it is kept, and the next read goes on with it.
    static constexpr int BlockKept = -9;

    CZKNet4();
    virtual ~CZKNet4();
    CZKNet4(const CZKNet4&) = delete;
    CZKNet4& operator=(const CZKNet4&) = delete;

    // -------------------------------------------------- exported operations
    int MakeSession(tagRNOpt option, _tagSERVERLOGININFO login, _tagNETWORKINFO network);
    int MakeSessionEx(_tagSERVERLOGININFO_IN login, _tagNETWORKINFO_IN network);
    int CloseSession();

    int Write(char* data, int length);
    int WriteExact(char* data, int length) { return Write(data, length); }
    int Read(char* buffer, int length);
    int ReadExact(char* buffer, int length, int seconds, int microseconds);
    int IsReadable(int seconds, int microseconds);

    int GetConnectPath();
    int GetConnectType();
    int GetTunnelStatus();
    void SetMsgHandle(void* handle, unsigned int message);
    void SetLogFunction(PD_LOG_FUNCTION fn, void* user);
    void SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK callback);
    void SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX callback, void* user);
    int GetThreadNumber();
    int GetListenIP(char* buffer, int size);
    int GetListenPort();
    void EnforceGateway() { enforceGateway_.store(1); }
    char* GetPeerName();
    void SetEncKey(const char* key, int length);
    int GetSocketFD();
    int SetOpt(int level, int option, void* value, int length);
    int GetOpt(int level, int option, void* value, int length);

    // ----------------------------------------- what the session nets call
    // Takes the I/O context and callbacks from the session net once it has
    // settled the path.
    void SetFuncPtr();
    // (Re)builds the ciphers from the key text (force 1 also over real TLS).
    void CreateAes(int force);
    // Derives the key text from the 128-byte GUID field.
    void Encryption(const char* guidField);
    int EnforceReconnect();
    int GetMakeSessionLastError() { return errorNumber_->get_error_number(); }
    // Installs a path's I/O context and callbacks (the stand-alone set-up
    // and SetFuncPtr use it).
    void InstallIo(void* context, PD_IO_READ read, PD_IO_WRITE write, PD_IO_READABLE readable);
    // Drops whatever the block stream holds of earlier reads (staged and
    // decrypted bytes, interrupted reads), as if no byte had arrived yet.
    // The library never calls it (a reconnection keeps interrupted reads);
    // a harness that feeds one session many streams does.
    void ResetReadState();

    // ------------------------------------------------ offered, not called
    int SetSendBufferSize(int size);
    // An INI-style value: the first line after "[section]" (any case) whose
    // text before "=" is the key (any case); the rest of the line without
    // its line feed. The default when the file or the key is missing.
    static int GetConfigProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                                      int size, const char* file);
    static int GetConfigProfileInt(const char* section, const char* key, int defaultValue, const char* file);
    int ReadConfigFile() { return 0; }
    static int unCommMode(int mode, int bit) { return mode & ~bit; }
    static void encBitCrossWise(char* buffer, int length);
    static void decBitCrossWise(char* buffer, int length);
    // 41 reconnecting (status 1 or 4), 42 running, 43 not running, else 0.
    int GetReconnectStatus();
    void SetPacketSizemodeUse(int option);
    void GetPacketTotalSize(int option, char* out);

    // ------------------------------------------- inspection (tests, logs)
    const _tagSERVERLOGINFO_EX& loginRecord() const { return login_; }
    const _tagNETWORKINFO_EX& networkRecord() const { return network_; }
    const _HOST_REC_OPT& hostRecording() const { return *hostRec_; }
    // The option record the session shares with its net and transports.
    _tagPD45Option* optionRecord() { return option_; }
    bool isStandAlone() const { return standAloneMode_.load() != 0; }
    bool isRemoteDesktop() const { return remoteDesktopMode_.load() != 0; }
    bool isGateway() const { return gatewayMode_.load() != 0; }
    bool encryptionOn() const { return encryption_.load() != 0; }
    // Either key flag set: the block stream is (to be) encrypted.
    bool keyFlagsOn() const { return encryption_.load() != 0 || keySet_.load() != 0; }
    bool hasCiphers();
    // The first 32 bytes of the key text (what keys the ciphers).
    void sessionKey(char* out32) const;

private:
    struct Ciphers {
        Talmoro::CRijndael encryptor;
        Talmoro::CRijndael decryptor;
    };

    // Under the mode lock: false (and a log line) when a mode is chosen.
    bool beginMake();
    // Ends the make that beginMake let begin, however it returns.
    struct MakeUnderWay {
        explicit MakeUnderWay(CZKNet4& s) : session(s) {}
        ~MakeUnderWay();
        CZKNet4& session;
    };
    int chooseMode(bool older = false);
    int gatewaySetUp();
    int standAloneSetUp();
    // The gateway session net for the session: the reconnecting tunnel for
    // hosts and comm bit 2, else the plain gateway session net. Null when it
    // cannot be made.
    CZKNetBase* makeSessionNet();
    CZKNetBase* net();
    CZKNet42StandAlone* standAlone();
    template <typename Ask>
    int either(Ask ask);
    void setStepError(int step);
    std::shared_ptr<Ciphers> ciphers();
    int refusedInCallback(const char* call);
    int writeNow(char* data, int length, bool nonBlock);
    int writeBlocks(const char* data, int length, int* sent);
    bool queueForLater(const char* data, int length);
    bool growWriteQueue(int length);
    int resendQueue();
    void startWriteCheck();
    static void* writeCheckThread(void* self);
    void runWriteCheck();
    // The thread ends at its next pause and none starts again.
    void askWriteCheckToStop();
    void stopWriteCheck();
    int readEncrypted(char* buffer, int length);
    int deliverPlain(char* buffer, int length);
    void wipeKey();

    // Field order follows the interface's description of the object.
    std::atomic<int32_t> encryption_{0};
    std::atomic<int32_t> keySet_{0};
    int32_t ipVersion_ = 4;
    bool proxyFlag_ = false;
    _tagSERVERLOGINFO_EX login_{};
    _tagNETWORKINFO_EX network_{};
    tagRNOpt rnOption_{};
    std::atomic<int32_t> standAloneMode_{0};
    std::atomic<int32_t> remoteDesktopMode_{0};
    std::atomic<int32_t> gatewayMode_{0};
    CZKNetBase* net_ = nullptr;
    CZKNet42StandAlone* standAlone_ = nullptr;
    CZKQueue* writeQueue_ = nullptr;
    int32_t writeQueueSize_ = QueueSize;
    bool reconnecting_ = false;
    int32_t registrationMode_ = 0;
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    // The host's log function, for this object's LOG, its net's and the
    // net's sub-sessions' alike.
    LogRegistration logRegistration_;
    PD_RECONNECT_STATE_CALLBACK reconnectCallback_ = nullptr;
    PD_RECONNECT_STATE_CALLBACK_EX reconnectCallbackEx_ = nullptr;
    void* reconnectUser_ = nullptr;
    std::atomic<void*> ioContext_{nullptr};
    std::atomic<PD_IO_READ> ioRead_;
    std::atomic<PD_IO_WRITE> ioWrite_;
    std::atomic<PD_IO_READABLE> ioReadable_;
    LOG* log_ = nullptr;
    ErrorNumber* errorNumber_ = nullptr;
    std::atomic<int32_t> enforceGateway_{0};
    char peerName_[128] = {};
    std::shared_ptr<Ciphers> ciphers_;
    char plain_[BlockMax] = {};
    char keyText_[64] = {};
    int32_t plainCount_ = 0;
    int32_t plainOffset_ = 0;
    char* staging_ = nullptr;
    int32_t stagedOffset_ = 0;
    int32_t stagedCount_ = 0;
    _HOST_REC_OPT* hostRec_ = nullptr;
    _tagPD45Option* option_ = nullptr;
    int32_t packetSizeMode_ = 0;
    _tagPacketTotalSize gatewaySizes_;
    _tagPacketTotalSize directSizes_;
    // An encrypted read cut off in non-block mode: 0 none, 1 inside the
    // length field, 2 inside the ciphertext (of savedBlockLength_ bytes).
    int32_t readState_ = 0;
    int32_t savedCount_ = 0;
    int32_t savedBlockLength_ = 0;
    std::unique_ptr<char[]> saveBuffer_;
    // An exact read cut off in non-block mode.
    int32_t exactSaved_ = 0;
    int32_t exactCount_ = 0;
    int32_t exactCapacity_ = 0;
    std::unique_ptr<char[]> exactBuffer_;
    std::atomic<int32_t> writePending_{0};
    // Non-block writes: the write lock serialises the host's writes with
    // the write-check thread, which resends the queue once the tunnel runs
    // again. The thread's handle is the object's; the destructor stops and
    // joins it.
    std::mutex writeLock_;
    std::mutex writeCheckLock_;
    std::condition_variable writeCheckWake_;
    void* writeCheckHandle_ = nullptr;
    bool writeCheckRunning_ = false;
    bool writeCheckStop_ = false;

    std::mutex modeLock_;
    // Under modeLock_: a CloseSession found the stand-alone object.
    bool closed_ = false;
    // CloseSession found a net or a stand-alone object: the status reads
    // 40403 from then on, whatever the closing threads still do.
    std::atomic<bool> closeAsked_{false};
    std::mutex cipherLock_;
    // The host's other registrations (message handle, reconnect-state
    // callbacks) are changed under registrationLock_; each change counts.
    struct Registrations {
        void* msgHandle;
        unsigned int msgNumber;
        PD_RECONNECT_STATE_CALLBACK reconnectCallback;
        PD_RECONNECT_STATE_CALLBACK_EX reconnectCallbackEx;
        void* reconnectUser;
    };
    std::mutex registrationLock_;
    uint64_t registrations_ = 1;
    // Under modeLock_: a make began (once per object); one is under way; it
    // published a net or a stand-alone object (which stays set while the
    // destructor takes them out of reach).
    bool made_ = false;
    bool making_ = false;
    bool built_ = false;
};
