// libpd45's exported session functions (plain C names). Every function but
// GetPD4Net takes the handle GetPD4Net returned; records pass by value and
// are copied. A null handle makes a function do nothing and answer -1
// (GetPeerName: an empty text).
#pragma once

#include "PD45Types.h"

#define PD45_API __attribute__((visibility("default")))

extern "C" {
PD45_API void* GetPD4Net();
PD45_API void DeletePD4Net(void* handle);
PD45_API int MakeSession(void* handle, tagRNOpt option, _tagSERVERLOGININFO login, _tagNETWORKINFO network);
PD45_API int MakeSessionEx(void* handle, _tagSERVERLOGININFO_IN login, _tagNETWORKINFO_IN network);
PD45_API int CloseSession(void* handle);
PD45_API int Write(void* handle, char* data, int length);
PD45_API int WriteExact(void* handle, char* data, int length);
PD45_API int Read(void* handle, char* buffer, int length);
PD45_API int ReadExact(void* handle, char* buffer, int length, int seconds, int microseconds);
PD45_API int IsReadable(void* handle, int seconds, int microseconds);
PD45_API int GetConnectPath(void* handle);
PD45_API int GetConnectType(void* handle);
PD45_API int GetTunnelStatus(void* handle);
PD45_API void SetMsgHandle(void* handle, void* messageHandle, unsigned int message);
PD45_API void SetLogFunction(void* handle, PD_LOG_FUNCTION fn, void* user);
PD45_API void SetReConnectStateCallbackFunc(void* handle, PD_RECONNECT_STATE_CALLBACK callback);
PD45_API void SetReConnectStateCallbackFuncEx(void* handle, PD_RECONNECT_STATE_CALLBACK_EX callback, void* user);
PD45_API int GetThreadNumber(void* handle);
PD45_API int GetListenIP(void* handle, char* buffer, int size);
PD45_API int GetListenPort(void* handle);
PD45_API void EnforceGateway(void* handle);
PD45_API char* GetPeerName(void* handle);
PD45_API void SetEncKey(void* handle, char* key, int length);
PD45_API int StartWait(void* handle, int value);
PD45_API int StopWait(void* handle);
PD45_API int GetSocketFD(void* handle);
PD45_API int TSS(void* handle, int socket);
PD45_API int SetOpt(void* handle, int level, int option, void* value, int length);
PD45_API int GetOpt(void* handle, int level, int option, void* value, int length);
PD45_API void SetDelegate(void* handle, PD_DELEGATE_CALLBACK callback);
PD45_API int GetRErrorCode(void* handle);
PD45_API void SetLogBlankType(void* handle, BLANK_TYPE type);

// A 256-byte text that stays zero.
extern PD45_API char ZKNET_VER[256];
}
