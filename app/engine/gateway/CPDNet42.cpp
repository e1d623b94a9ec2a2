/*
 * Binds a shared library's session functions at run time and forwards calls to them, always
 * passing the one session object the library's factory made as first argument. load opens the file
 * with dlopen, resolves the exports by name into the table fn_, rejects the library when
 * SetDelegate or another required export is missing, and only then asks GetPD4Net for the session
 * object. When a required export or the session object is missing, the table is emptied, so later
 * forwards return -1 or do nothing. getPDNet42 swaps in a fresh session object and ends the old
 * one. The option helpers turn records and numbers into SetOpt/GetOpt calls keyed by a level and
 * an id, and report the first failing call as a negative index.
 */
#include "gateway/CPDNet42.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Option levels and ids the helpers use.
enum : int {
    // In every call below, the id lies just above its level, e.g. 2003..2015 under kLevelHostRec
    // and 12002..12019 under kLevelRealSsl.
    kLevelServerRec = 1000,
    kLevelHostRec = 2000,
    kLevelSpeedCheck = 5000,
    kLevelError = 6000,
    kLevelPacketSize = 7000,
    kLevelCertificate = 8000,
    kLevelReconnectTime = 9000,
    kLevelReconnectRun = 10000,
    kLevelNoneBlock = 11000,
    kLevelRealSsl = 12000,
    kLevelApiMode = 13000,
};

// F is deduced from the table slot, so the cast gives the looked-up address the slot's exact
// signature; an absent name stores nullptr, and dlsym's error state is left for load to clear once
// after all lookups.
template <typename F>
void bindSymbol(void* handle, const char* name, F& slot)
{
    slot = reinterpret_cast<F>(::dlsym(handle, name));
}

// The loader's own words for a name it could not find.
std::string missingName(const char* fileName, const char* name)
{
    // For example, missingName("libpd45.so", "Write") gives "libpd45.so: undefined symbol: Write".
    return std::string(fileName) + ": undefined symbol: " + name;
}

}  // namespace

// The first required export (in resolution order) that is not bound.
const char* CPDNet42::firstMissingRequired(const Table& t)
{
    // The list holds 27 of the table's 31 slots. GetPeerName, StartWait and StopWait are absent
    // because load accepts them missing, and SetDelegate because load checks it before this list.
    // Entries follow the bindSymbol order, so the name reported is the earliest missing one.
    const std::pair<const char*, bool> required[] = {
        {"GetPD4Net", t.GetPD4Net != nullptr},
        {"MakeSession", t.MakeSession != nullptr},
        {"MakeSessionEx", t.MakeSessionEx != nullptr},
        {"CloseSession", t.CloseSession != nullptr},
        {"Write", t.Write != nullptr},
        {"WriteExact", t.WriteExact != nullptr},
        {"Read", t.Read != nullptr},
        {"ReadExact", t.ReadExact != nullptr},
        {"IsReadable", t.IsReadable != nullptr},
        {"GetConnectPath", t.GetConnectPath != nullptr},
        {"GetConnectType", t.GetConnectType != nullptr},
        {"GetTunnelStatus", t.GetTunnelStatus != nullptr},
        {"SetMsgHandle", t.SetMsgHandle != nullptr},
        {"SetReConnectStateCallbackFunc", t.SetReConnectStateCallbackFunc != nullptr},
        {"SetReConnectStateCallbackFuncEx", t.SetReConnectStateCallbackFuncEx != nullptr},
        {"SetLogFunction", t.SetLogFunction != nullptr},
        {"GetThreadNumber", t.GetThreadNumber != nullptr},
        {"GetListenIP", t.GetListenIP != nullptr},
        {"GetListenPort", t.GetListenPort != nullptr},
        {"DeletePD4Net", t.DeletePD4Net != nullptr},
        {"EnforceGateway", t.EnforceGateway != nullptr},
        {"SetEncKey", t.SetEncKey != nullptr},
        {"GetSocketFD", t.GetSocketFD != nullptr},
        {"SetOpt", t.SetOpt != nullptr},
        {"GetOpt", t.GetOpt != nullptr},
        {"GetRErrorCode", t.GetRErrorCode != nullptr},
        {"SetLogBlankType", t.SetLogBlankType != nullptr},
    };
    // Returns the first unbound name; nullptr means every required slot is bound.
    for (const auto& [name, bound] : required) {
        if (!bound) return name;
    }
    return nullptr;
}

CPDNet42::~CPDNet42()
{
    // Only DeletePD4Net runs here, never CloseSession; CPDNetSocket's destructor, which runs
    // before this one, closes an open session first. Nothing is called when the table is empty or
    // no session object exists.
    if (fn_.DeletePD4Net && session_) fn_.DeletePD4Net(session_);
    session_ = nullptr;
    handle_ = nullptr;  // forgotten, not closed
}

// A bare file name with no slash makes dlopen search the usual library paths.
int CPDNet42::load() { return load(nullptr, kLibraryFileName); }

int CPDNet42::load(void*, const char* fileName)
{
    // Cleared first, so loadError() is empty after a load that returns 0.
    loadError_.clear();
    // RTLD_LAZY defers binding the library's own function references until their first call; the
    // exports looked up below are found by dlsym either way.
    handle_ = ::dlopen(fileName, RTLD_LAZY);
    if (!handle_) {
        const char* why = ::dlerror();
        loadError_ = why ? why : "the library could not be opened";
        std::printf("dlerror : %s \n", why ? why : "");
        std::fflush(stdout);
        return -11;
    }
    // dlerror returns and clears the last error, so a message still pending after a successful
    // dlopen is taken as a failure with -1; the handle stays open.
    if (const char* pending = ::dlerror(); pending != nullptr) {
        loadError_ = pending;
        return -1;
    }

    // Resolved in this order; a missing name leaves its slot empty.
    bindSymbol(handle_, "GetPD4Net", fn_.GetPD4Net);
    bindSymbol(handle_, "MakeSession", fn_.MakeSession);
    bindSymbol(handle_, "MakeSessionEx", fn_.MakeSessionEx);
    bindSymbol(handle_, "CloseSession", fn_.CloseSession);
    bindSymbol(handle_, "Write", fn_.Write);
    bindSymbol(handle_, "WriteExact", fn_.WriteExact);
    bindSymbol(handle_, "Read", fn_.Read);
    bindSymbol(handle_, "ReadExact", fn_.ReadExact);
    bindSymbol(handle_, "IsReadable", fn_.IsReadable);
    bindSymbol(handle_, "GetConnectPath", fn_.GetConnectPath);
    bindSymbol(handle_, "GetConnectType", fn_.GetConnectType);
    bindSymbol(handle_, "GetTunnelStatus", fn_.GetTunnelStatus);
    bindSymbol(handle_, "SetMsgHandle", fn_.SetMsgHandle);
    bindSymbol(handle_, "SetReConnectStateCallbackFunc", fn_.SetReConnectStateCallbackFunc);
    bindSymbol(handle_, "SetReConnectStateCallbackFuncEx", fn_.SetReConnectStateCallbackFuncEx);
    bindSymbol(handle_, "SetLogFunction", fn_.SetLogFunction);
    bindSymbol(handle_, "GetThreadNumber", fn_.GetThreadNumber);
    bindSymbol(handle_, "GetListenIP", fn_.GetListenIP);
    bindSymbol(handle_, "GetListenPort", fn_.GetListenPort);
    bindSymbol(handle_, "DeletePD4Net", fn_.DeletePD4Net);
    bindSymbol(handle_, "EnforceGateway", fn_.EnforceGateway);
    // Optional: RGetPeerName returns nullptr while this slot is empty.
    bindSymbol(handle_, "GetPeerName", fn_.GetPeerName);
    bindSymbol(handle_, "SetEncKey", fn_.SetEncKey);
    bindSymbol(handle_, "GetSocketFD", fn_.GetSocketFD);
    bindSymbol(handle_, "StartWait", fn_.StartWait);
    bindSymbol(handle_, "StopWait", fn_.StopWait);
    bindSymbol(handle_, "SetOpt", fn_.SetOpt);
    bindSymbol(handle_, "GetOpt", fn_.GetOpt);
    // Bound with the rest but judged first below, with its own return code.
    bindSymbol(handle_, "SetDelegate", fn_.SetDelegate);
    bindSymbol(handle_, "GetRErrorCode", fn_.GetRErrorCode);
    bindSymbol(handle_, "SetLogBlankType", fn_.SetLogBlankType);
    ::dlerror();  // a missing name is judged below, not left pending

    // Checked before the required list, so a library lacking SetDelegate gives -3 even when other
    // names are missing too.
    if (!fn_.SetDelegate) {
        loadError_ = missingName(fileName, "SetDelegate");
        std::printf("SetDelegate load fail\n");
        std::fflush(stdout);
        fn_ = Table{};  // a library that did not load is never called
        return -3;
    }
    // GetPeerName, StartWait and StopWait may be missing.
    if (const char* missing = firstMissingRequired(fn_)) {
        loadError_ = missingName(fileName, missing);
        // The whole table is emptied, optional slots included, so no slot of a rejected library
        // stays callable.
        fn_ = Table{};
        return -2;
    }

    // GetPD4Net runs once per successful load; its object is what every forwarder passes first,
    // and sessionClosed_ restarts because the object is new.
    session_ = fn_.GetPD4Net();
    sessionClosed_ = false;
    if (!session_) {
        // This -3 shares its code with a missing SetDelegate; loadError_ tells the two apart.
        loadError_ = std::string(fileName) + ": GetPD4Net made no session object";
        fn_ = Table{};
        return -3;
    }
    return 0;
}

// With GetPD4Net unbound this returns -1 before touching the current object. The new object is
// made before the old one is ended, so a failed factory call leaves the current session in place.
int CPDNet42::getPDNet42()
{
    if (!fn_.GetPD4Net) return -1;
    void* made = fn_.GetPD4Net();
    if (!made) return -1;
    // The object it replaces is not used again: end it as the destructor would.
    if (session_) {
        // CloseSession is skipped when it already ran, so each object is closed at most once
        // before its deletion.
        if (!sessionClosed_ && fn_.CloseSession) fn_.CloseSession(session_);
        if (fn_.DeletePD4Net) fn_.DeletePD4Net(session_);
    }
    session_ = made;
    sessionClosed_ = false;
    return 0;
}

// The records are passed by value into the library call; with an empty table the forwarders return
// -1 without calling, the same value a library failure may give.
int CPDNet42::MakeSession(tagRNOpt option, _tagSERVERLOGININFO login, _tagNETWORKINFO network)
{
    return fn_.MakeSession ? fn_.MakeSession(session_, option, login, network) : -1;
}

int CPDNet42::MakeSessionEx(_tagSERVERLOGININFO_IN login, _tagNETWORKINFO_IN network)
{
    return fn_.MakeSessionEx ? fn_.MakeSessionEx(session_, login, network) : -1;
}

int CPDNet42::CloseSession()
{
    // sessionClosed_ is set before the call, so it reads true even when the library's close
    // reports failure; getPDNet42 and CPDNetSocket's destructor then skip a second close.
    if (!fn_.CloseSession || !session_) return -1;
    sessionClosed_ = true;
    return fn_.CloseSession(session_);
}

// The library's count comes back as it is; CPDNetSocket treats a result below 1 as failure and
// clamps a larger one to what it asked for.
int CPDNet42::Read(char* buffer, int length) { return fn_.Read ? fn_.Read(session_, buffer, length) : -1; }

int CPDNet42::ReadExact(char* buffer, int length, int seconds, int microseconds)
{
    return fn_.ReadExact ? fn_.ReadExact(session_, buffer, length, seconds, microseconds) : -1;
}

int CPDNet42::Write(char* data, int length) { return fn_.Write ? fn_.Write(session_, data, length) : -1; }

int CPDNet42::WriteExact(char* data, int length)
{
    return fn_.WriteExact ? fn_.WriteExact(session_, data, length) : -1;
}

int CPDNet42::IsReadable(int seconds, int microseconds)
{
    return fn_.IsReadable ? fn_.IsReadable(session_, seconds, microseconds) : -1;
}

int CPDNet42::GetConnectPath() { return fn_.GetConnectPath ? fn_.GetConnectPath(session_) : -1; }
int CPDNet42::GetConnectType() { return fn_.GetConnectType ? fn_.GetConnectType(session_) : -1; }
int CPDNet42::GetTunnelStatus() { return fn_.GetTunnelStatus ? fn_.GetTunnelStatus(session_) : -1; }

void CPDNet42::SetMsgHandle(void* handle, unsigned message)
{
    if (fn_.SetMsgHandle) fn_.SetMsgHandle(session_, handle, message);
}

int CPDNet42::GetThreadNumber() { return fn_.GetThreadNumber ? fn_.GetThreadNumber(session_) : -1; }

int CPDNet42::GetListenIP(char* buffer, int length)
{
    return fn_.GetListenIP ? fn_.GetListenIP(session_, buffer, length) : -1;
}

int CPDNet42::GetListenPort() { return fn_.GetListenPort ? fn_.GetListenPort(session_) : -1; }

void CPDNet42::EnforceGateway()
{
    if (fn_.EnforceGateway) fn_.EnforceGateway(session_);
}

// The only forwarder returning a pointer: nullptr when the optional export is unbound.
char* CPDNet42::RGetPeerName() { return fn_.GetPeerName ? fn_.GetPeerName(session_) : nullptr; }

void CPDNet42::SetEncKey(char* key, int length)
{
    if (fn_.SetEncKey) fn_.SetEncKey(session_, key, length);
}

int CPDNet42::SetOpt(int level, int id, void* value, int length)
{
    return fn_.SetOpt ? fn_.SetOpt(session_, level, id, value, length) : -1;
}

int CPDNet42::GetOpt(int level, int id, void* buffer, int length)
{
    return fn_.GetOpt ? fn_.GetOpt(session_, level, id, buffer, length) : -1;
}

int CPDNet42::GetSocketFD() { return fn_.GetSocketFD ? fn_.GetSocketFD(session_) : -1; }
// StartWait and StopWait are optional exports, so -1 here can mean the library lacks them.
int CPDNet42::StartWait(int value) { return fn_.StartWait ? fn_.StartWait(session_, value) : -1; }
int CPDNet42::StopWait() { return fn_.StopWait ? fn_.StopWait(session_) : -1; }

void CPDNet42::SetLogFunction(PD_LOG_FUNCTION function, void* user)
{
    if (fn_.SetLogFunction) fn_.SetLogFunction(session_, function, user);
}

void CPDNet42::SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK callback)
{
    if (fn_.SetReConnectStateCallbackFunc) fn_.SetReConnectStateCallbackFunc(session_, callback);
}

void CPDNet42::SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX callback, void* user)
{
    if (fn_.SetReConnectStateCallbackFuncEx) fn_.SetReConnectStateCallbackFuncEx(session_, callback, user);
}

void CPDNet42::SetDelegate(PD_DELEGATE_CALLBACK callback)
{
    if (fn_.SetDelegate) fn_.SetDelegate(session_, callback);
}

int CPDNet42::GetRErrorCode() { return fn_.GetRErrorCode ? fn_.GetRErrorCode(session_) : -1; }

void CPDNet42::SetLogBlankType(BLANK_TYPE type)
{
    if (fn_.SetLogBlankType) fn_.SetLogBlankType(session_, type);
}

// ---- option helpers -------------------------------------------------------

bool CPDNet42::setTextOption(int level, int id, const char* field, std::size_t size, bool negativeFails)
{
    // strnlen reads at most size bytes, and the text goes out without its terminator: length
    // counts only the characters.
    const std::size_t length = ::strnlen(field, size);
    if (length == 0) return true;  // an empty text is not sent
    // A field filled to its last byte has no terminator: what is there is sent.
    const int result = SetOpt(level, id, const_cast<char*>(field), static_cast<int>(length));
    // With negativeFails a positive result also counts as success; otherwise only 0 does.
    return negativeFails ? result >= 0 : result == 0;
}

bool CPDNet42::setIntOption(int level, int id, std::int32_t value)
{
    // The value always goes out as a 4-byte int32 from the local copy.
    return SetOpt(level, id, &value, sizeof value) == 0;
}

// A trigger option with no value and length 0.
int CPDNet42::RunReConnect() { return SetOpt(kLevelReconnectRun, 10001, nullptr, 0); }

int CPDNet42::GetMakeSessionError()
{
    std::int32_t value = 0;
    // The number is used only when GetOpt returns 0; any other result gives -1.
    return GetOpt(kLevelError, 6001, &value, sizeof value) == 0 ? value : -1;
}

int CPDNet42::SetHostRecOpt(const _HOST_REC_OPT* o)
{
    if (!o) return -1;
    struct Text {
        const char* field;
        std::size_t size;
    };
    // Ids follow array order: the first text gets 2003 and the twelfth 2014, and a failure on the
    // fifth (viewerPcName, id 2007) returns -5.
    const Text texts[] = {{o->fileName, sizeof o->fileName},       {o->path, sizeof o->path},
                          {o->viewerId, sizeof o->viewerId},       {o->viewerName, sizeof o->viewerName},
                          {o->viewerPcName, sizeof o->viewerPcName}, {o->viewerIp, sizeof o->viewerIp},
                          {o->viewerMac, sizeof o->viewerMac},     {o->hostId, sizeof o->hostId},
                          {o->hostName, sizeof o->hostName},       {o->hostPcName, sizeof o->hostPcName},
                          {o->hostIp, sizeof o->hostIp},           {o->hostMac, sizeof o->hostMac}};
    int number = 0;
    for (const Text& t : texts) {
        ++number;
        if (!setTextOption(kLevelHostRec, 2002 + number, t.field, t.size, false)) return -number;
    }
    // qmemMaxSize is sent under 2015 only when at least 1; its failure is -13, one past the last
    // text's -12.
    if (o->qmemMaxSize >= 1 && !setIntOption(kLevelHostRec, 2015, o->qmemMaxSize)) return -13;
    return 0;
}

int CPDNet42::SetServerRecOpt(const _SERVER_REC_OPT* o)
{
    if (!o) return -1;
    // Codes follow field order, but a null record also gives -1, the same as a failed userName.
    if (!setTextOption(kLevelServerRec, 1002, o->userName, sizeof o->userName, false)) return -1;
    if (!setTextOption(kLevelServerRec, 1003, o->pcName, sizeof o->pcName, false)) return -2;
    if (!setTextOption(kLevelServerRec, 1004, o->ip, sizeof o->ip, false)) return -3;
    if (!setTextOption(kLevelServerRec, 1005, o->mac, sizeof o->mac, false)) return -4;
    if (!setTextOption(kLevelServerRec, 1006, o->webCallPage, sizeof o->webCallPage, false)) return -5;
    if (!setTextOption(kLevelServerRec, 1007, o->webCallData, sizeof o->webCallData, false)) return -6;
    // mobileType is sent only from 1 up, while mobileEngineVersion is sent from 0 up, so version 0
    // goes out but mobileType 0 does not.
    if (o->mobileType >= 1 && !setIntOption(kLevelServerRec, 1008, o->mobileType)) return -7;
    if (!setTextOption(kLevelServerRec, 1009, o->mobileName, sizeof o->mobileName, false)) return -8;
    if (o->mobileEngineVersion >= 0 && !setIntOption(kLevelServerRec, 1010, o->mobileEngineVersion)) return -9;
    return 0;
}

int CPDNet42::SetRealSslCertOpt(const _REALSSL_CERT_OPT* o)
{
    if (!o) return -1;
    // These pass negativeFails, so a positive SetOpt result still succeeds here.
    if (!setTextOption(kLevelCertificate, 8001, o->caFile, sizeof o->caFile, true)) return -1;
    if (!setTextOption(kLevelCertificate, 8002, o->certFile, sizeof o->certFile, true)) return -2;
    if (!setTextOption(kLevelCertificate, 8003, o->keyFile, sizeof o->keyFile, true)) return -3;
    if (!setTextOption(kLevelCertificate, 8004, o->keyPassword, sizeof o->keyPassword, true)) return -4;
    return 0;
}

int CPDNet42::GetRealSslCertInfo(_REALSSL_CERT_INFO* info)
{
    if (!info) return -1;
    // Zeroed first, so on an early return every field not yet read is zero.
    std::memset(info, 0, sizeof *info);
    if (GetOpt(kLevelRealSsl, 12006, info->text1, sizeof info->text1) < 0) return -1;
    if (GetOpt(kLevelRealSsl, 12007, info->text2, sizeof info->text2) < 0) return -2;
    // Ids 12008..12019 fill values[0..11]; a failure on values[i] returns -(3+i), e.g. values[11]
    // gives -14. Here only a negative GetOpt result fails.
    for (int i = 0; i < 12; ++i) {
        if (GetOpt(kLevelRealSsl, 12008 + i, &info->values[i], sizeof info->values[i]) < 0) return -(3 + i);
    }
    return 0;
}

int CPDNet42::SetTunnelSpeedCheckOpt(int use, int time, int bulkSend, int sendBuffer)
{
    // use is always sent, even 0; the other three only when at least 1.
    if (!setIntOption(kLevelSpeedCheck, 5001, use)) return -1;
    if (time >= 1 && !setIntOption(kLevelSpeedCheck, 5002, time)) return -2;
    if (bulkSend >= 1 && !setIntOption(kLevelSpeedCheck, 5003, bulkSend)) return -3;
    if (sendBuffer >= 1 && !setIntOption(kLevelSpeedCheck, 5004, sendBuffer)) return -4;
    return 0;
}

int CPDNet42::GetTunnelSpeed()
{
    std::int32_t value = 0;
    // Only a positive speed is returned; 0 and a failed GetOpt both give -1.
    return GetOpt(kLevelSpeedCheck, 5005, &value, sizeof value) == 0 && value > 0 ? value : -1;
}

// Sent with no value, like RunReConnect; the two totals below are read as 64-bit values, -1 on any
// non-zero GetOpt result.
int CPDNet42::SetPacketTotalSizeModeOn() { return SetOpt(kLevelPacketSize, 7001, nullptr, 0); }

std::int64_t CPDNet42::GetPacketTotalSendSize()
{
    std::int64_t value = 0;
    return GetOpt(kLevelPacketSize, 7002, &value, sizeof value) == 0 ? value : -1;
}

std::int64_t CPDNet42::GetPacketTotalRecvSize()
{
    std::int64_t value = 0;
    return GetOpt(kLevelPacketSize, 7003, &value, sizeof value) == 0 ? value : -1;
}

int CPDNet42::SetReConnectTime(std::int64_t viewerWait, std::int64_t viewerRecoverWait,
                               std::int64_t viewerFirstConnectWait, std::int64_t viewerFailConnectWait,
                               std::int64_t hostWait, std::int64_t hostRecoverWait,
                               std::int64_t hostFirstConnectWait, std::int64_t hostFailConnectWait,
                               std::int64_t checkLineWait, std::int64_t checkLineWaitEx,
                               std::int64_t checkLineSlowNet)
{
    struct Time {
        int id;
        std::int64_t value;
    };
    // Ids are not in argument order (host waits use 9003/9004, viewer first and fail waits
    // 9006/9007), but the returned number follows arguments: a failing hostWait, fifth argument
    // with id 9003, returns -5.
    const Time times[] = {{9001, viewerWait},     {9002, viewerRecoverWait},    {9006, viewerFirstConnectWait},
                          {9007, viewerFailConnectWait}, {9003, hostWait},      {9004, hostRecoverWait},
                          {9008, hostFirstConnectWait},  {9009, hostFailConnectWait}, {9005, checkLineWait},
                          {9010, checkLineWaitEx},       {9011, checkLineSlowNet}};
    int number = 0;
    for (Time t : times) {
        ++number;
        // Each value goes out as an 8-byte int64 from the loop's copy; values below 1 are skipped
        // and count as success.
        if (t.value >= 1 && SetOpt(kLevelReconnectTime, t.id, &t.value, sizeof t.value) != 0) return -number;
    }
    return 0;
}

int CPDNet42::SetReconnectNoneBlock()
{
    std::int32_t on = 1;
    // Any non-negative SetOpt result counts as success and is reported as 0.
    return SetOpt(kLevelNoneBlock, 11001, &on, sizeof on) < 0 ? -1 : 0;
}

int CPDNet42::GetReconnectNoneBlockStatus()
{
    std::int32_t value = 0;
    // The read value itself is the status, so 0 is a valid answer distinct from the -1 of a failed
    // call.
    return GetOpt(kLevelNoneBlock, 11002, &value, sizeof value) < 0 ? -1 : value;
}

namespace {
int badCertFlag(CPDNet42& net, int id)
{
    // Preset to -2, so a GetOpt that succeeds without writing yields -2, distinct from the -1 of a
    // failed call.
    std::int32_t value = -2;
    return net.GetOpt(kLevelRealSsl, id, &value, sizeof value) < 0 ? -1 : value;
}
}  // namespace

// Ids 12002..12005 share the level of the certificate info read from 12006 on.
int CPDNet42::RealSslBadCertExpired() { return badCertFlag(*this, 12002); }
int CPDNet42::RealSslBadCertRevoked() { return badCertFlag(*this, 12003); }
int CPDNet42::RealSslBadCertCnMismatch() { return badCertFlag(*this, 12004); }
int CPDNet42::RealSslBadCertNotTrusted() { return badCertFlag(*this, 12005); }

int CPDNet42::SetNormalSocketApiMode()
{
    std::int32_t on = 1;
    // Returns SetOpt's result unchanged, unlike SetReconnectNoneBlock, which maps it to 0 or -1.
    return SetOpt(kLevelApiMode, 13001, &on, sizeof on);
}
