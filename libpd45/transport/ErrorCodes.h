// The library's last error (RErrorCode) and the texts that explain the
// negative results of its operations (TalmErrorNo).
#pragma once

#include <pthread.h>

#define PD45_API __attribute__((visibility("default")))

// One value for the whole process, never reset by the library. Values are
// plain numbers or composed: a base for the transport and path
// (CalcRErrorCode) plus the number of the failing step.
class RErrorCode {
public:
    // The process-wide instance. It is never destroyed: library threads may
    // still report errors while the process exits.
    static RErrorCode* GetInstance();

    void SetRErrorCode(int value);
    void SetRErrorCode(int commMode, bool proxy, int ipVersion, int step);
    void AddRErrorCode(int value);
    void AddRErrorCode(int commMode, bool proxy, int ipVersion);
    static int CalcRErrorCode(int commMode, bool proxy, int ipVersion);
    // |value| + 30000.
    int GetRErrorCode();

private:
    RErrorCode();
    int value_ = 0;
    pthread_mutex_t lock_;
};

// Explanatory texts by family; every number not listed gives
// "Error Check Not Found.".
class TalmErrorNo {
public:
    // The instance lives for the whole process: pointers handed out before
    // DeleteInsance stay usable, so DeleteInsance only forgets it.
    static TalmErrorNo* Getinstance();
    static void DeleteInsance();

    static const char* GetReadError(int code);
    static const char* GetWriteError(int code);
    static const char* GetServerConnectError(int code);
    static const char* GetP2PConnectError(int code);
    static const char* GetListenError(int code);
    static const char* GetDAZIAcceptError(int code);
    static const char* GetDAZIHandShakeError(int code);
    static const char* GetMakeSessionError(int code);
};

// Pointers to the error-text instance, set by the session objects.
extern PD45_API TalmErrorNo* checkerror;
extern PD45_API TalmErrorNo* ErrorCheck;
extern PD45_API TalmErrorNo* TalmError;
