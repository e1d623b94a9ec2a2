// The run-time binding of libpd45: the library is opened by file name, its
// 31 session functions are looked up by name into a table, and one session
// object made by the library's factory is handed as first argument to every
// call. Nothing of libpd45 is linked at load time.
//
// A binding whose library did not load has an empty table: every forwarding
// operation then calls nothing and returns -1 (those without a result do
// nothing). The library is never closed again: its code has to stay for
// every session object made from it.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/PD45Types.h"

class CPDNet42 {
public:
    // The file the program opens; found next to the program (lib/).
    static constexpr const char* kLibraryFileName = "libpd45.so";

    CPDNet42() = default;
    // Destroys the session object with the library's DeletePD4Net. The
    // library stays loaded.
    virtual ~CPDNet42();
    CPDNet42(const CPDNet42&) = delete;
    CPDNet42& operator=(const CPDNet42&) = delete;

    // load with kLibraryFileName.
    int load();
    // Opens the file, binds the functions and makes a session object.
    // 0 ready; -11 the file could not be opened ("dlerror : <text> " on
    // standard output); -1 the loader reported an error after opening;
    // -3 SetDelegate missing ("SetDelegate load fail" on standard output) or
    // no session object made; -2 another required function missing.
    int load(void* unused, const char* fileName);
    // Makes a further session object in place of the current one, which is
    // closed (when it had a session) and destroyed; 0, or -1 when none was
    // made.
    int getPDNet42();

    bool isLoaded() const { return session_ != nullptr; }
    // Why the last load failed, in the loader's words (empty after a load
    // that worked): the file could not be opened or is no library, or the
    // name it lacks.
    const std::string& loadError() const { return loadError_; }
    void* sessionObject() const { return session_; }
    // Whether CloseSession ran since the session object was made.
    bool sessionClosed() const { return sessionClosed_; }

    // Forwarders: the export of the same name with the session object first.
    int MakeSession(tagRNOpt option, _tagSERVERLOGININFO login, _tagNETWORKINFO network);
    int MakeSessionEx(_tagSERVERLOGININFO_IN login, _tagNETWORKINFO_IN network);
    // Forwards only when a session object exists (-1 otherwise).
    int CloseSession();
    int Read(char* buffer, int length);
    int ReadExact(char* buffer, int length, int seconds, int microseconds);
    int Write(char* data, int length);
    int WriteExact(char* data, int length);
    int IsReadable(int seconds, int microseconds);
    int GetConnectPath();
    int GetConnectType();
    int GetTunnelStatus();
    void SetMsgHandle(void* handle, unsigned message);
    int GetThreadNumber();
    int GetListenIP(char* buffer, int length);
    int GetListenPort();
    void EnforceGateway();
    // GetPeerName; none when it is not bound.
    char* RGetPeerName();
    void SetEncKey(char* key, int length);
    int SetOpt(int level, int id, void* value, int length);
    int GetOpt(int level, int id, void* buffer, int length);
    int GetSocketFD();
    int StartWait(int value);
    int StopWait();
    void SetLogFunction(PD_LOG_FUNCTION function, void* user);
    void SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK callback);
    void SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX callback, void* user);
    void SetDelegate(PD_DELEGATE_CALLBACK callback);
    int GetRErrorCode();
    void SetLogBlankType(BLANK_TYPE type);

    // Option helpers over SetOpt/GetOpt.
    int RunReConnect();
    // The make-session error number, or -1.
    int GetMakeSessionError();
    // One SetOpt per non-empty text and per int that is set, in field order;
    // the first failing call ends the helper with -(its field's number).
    int SetHostRecOpt(const _HOST_REC_OPT* option);
    int SetServerRecOpt(const _SERVER_REC_OPT* option);
    int SetRealSslCertOpt(const _REALSSL_CERT_OPT* option);
    // Zeroes the record and reads every field; -1..-14 for the failing one.
    int GetRealSslCertInfo(_REALSSL_CERT_INFO* info);
    int SetTunnelSpeedCheckOpt(int use, int time, int bulkSend, int sendBuffer);
    int GetTunnelSpeed();
    int SetPacketTotalSizeModeOn();
    std::int64_t GetPacketTotalSendSize();
    std::int64_t GetPacketTotalRecvSize();
    // In argument order: viewer wait, viewer recover wait, viewer first
    // connect wait, viewer fail connect wait, host wait, host recover wait,
    // host first connect wait, host fail connect wait, check line wait,
    // check line wait (extended), check line slow net.
    int SetReConnectTime(std::int64_t viewerWait, std::int64_t viewerRecoverWait, std::int64_t viewerFirstConnectWait,
                         std::int64_t viewerFailConnectWait, std::int64_t hostWait, std::int64_t hostRecoverWait,
                         std::int64_t hostFirstConnectWait, std::int64_t hostFailConnectWait,
                         std::int64_t checkLineWait, std::int64_t checkLineWaitEx, std::int64_t checkLineSlowNet);
    int SetReconnectNoneBlock();
    int GetReconnectNoneBlockStatus();
    int RealSslBadCertExpired();
    int RealSslBadCertRevoked();
    int RealSslBadCertCnMismatch();
    int RealSslBadCertNotTrusted();
    int SetNormalSocketApiMode();

private:
    struct Table {
        void* (*GetPD4Net)() = nullptr;
        int (*MakeSession)(void*, tagRNOpt, _tagSERVERLOGININFO, _tagNETWORKINFO) = nullptr;
        int (*MakeSessionEx)(void*, _tagSERVERLOGININFO_IN, _tagNETWORKINFO_IN) = nullptr;
        int (*CloseSession)(void*) = nullptr;
        int (*Write)(void*, char*, int) = nullptr;
        int (*WriteExact)(void*, char*, int) = nullptr;
        int (*Read)(void*, char*, int) = nullptr;
        int (*ReadExact)(void*, char*, int, int, int) = nullptr;
        int (*IsReadable)(void*, int, int) = nullptr;
        int (*GetConnectPath)(void*) = nullptr;
        int (*GetConnectType)(void*) = nullptr;
        int (*GetTunnelStatus)(void*) = nullptr;
        void (*SetMsgHandle)(void*, void*, unsigned) = nullptr;
        void (*SetReConnectStateCallbackFunc)(void*, PD_RECONNECT_STATE_CALLBACK) = nullptr;
        void (*SetReConnectStateCallbackFuncEx)(void*, PD_RECONNECT_STATE_CALLBACK_EX, void*) = nullptr;
        void (*SetLogFunction)(void*, PD_LOG_FUNCTION, void*) = nullptr;
        int (*GetThreadNumber)(void*) = nullptr;
        int (*GetListenIP)(void*, char*, int) = nullptr;
        int (*GetListenPort)(void*) = nullptr;
        void (*DeletePD4Net)(void*) = nullptr;
        void (*EnforceGateway)(void*) = nullptr;
        char* (*GetPeerName)(void*) = nullptr;
        void (*SetEncKey)(void*, char*, int) = nullptr;
        int (*GetSocketFD)(void*) = nullptr;
        int (*StartWait)(void*, int) = nullptr;
        int (*StopWait)(void*) = nullptr;
        int (*SetOpt)(void*, int, int, void*, int) = nullptr;
        int (*GetOpt)(void*, int, int, void*, int) = nullptr;
        void (*SetDelegate)(void*, PD_DELEGATE_CALLBACK) = nullptr;
        int (*GetRErrorCode)(void*) = nullptr;
        void (*SetLogBlankType)(void*, BLANK_TYPE) = nullptr;
    };

    // Sets one text option when the field holds a text; false when SetOpt
    // failed (a non-zero result, or a negative one with `negativeFails`).
    bool setTextOption(int level, int id, const char* field, std::size_t size, bool negativeFails);
    bool setIntOption(int level, int id, std::int32_t value);
    static const char* firstMissingRequired(const Table& table);

    void* handle_ = nullptr;
    void* session_ = nullptr;
    // Whether the current session object had CloseSession since it was made.
    bool sessionClosed_ = false;
    Table fn_;
    std::string loadError_;
};
