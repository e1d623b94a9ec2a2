// Proxy authentication: CHttpAuth keeps the state of one authentication
// sequence, picks the scheme from those a proxy offers and builds the
// "Proxy-Authorization:" line for Basic, Digest (RFC 2617) or NTLM (v2
// responses). The NTLM and Digest routines below it are exported under
// their plain names.
#pragma once

#include <cstdint>
#include <string>

#define PD45_API __attribute__((visibility("default")))

class PD45_API CHttpAuth {
public:
    struct _BUFFER {
        char* data;
        uint64_t size;
    };

    // Room the exported AddAuthorizationHeader assumes at its destination:
    // the request buffer its callers hold (the whole request text, the line
    // and the terminating zero included).
    static constexpr size_t DestinationCapacity = 1024;

    CHttpAuth() = default;
    ~CHttpAuth() = default;

    int InitAuthorizationHeader() { return 1; }
    void TerminateAuthorizationHeader() { ntlmFlag = basicFlag = 0; }
    bool IsInAuthorizationSequence() const { return ntlmFlag || basicFlag; }
    // Moves the first offered name that matches a preferred token (in order)
    // to the front of the list. Consumes the preference text in place.
    int ValidateAuthenticationMethods(char* methodList, char* preference);
    // Appends one header line to the text at `destination` (1 done, also when
    // nothing was added; 0 failed or it would not fit DestinationCapacity).
    int AddAuthorizationHeader(char* destination, char* methodList, char* challenge, char* workstation,
                               char* domain, char* user, char* password, unsigned* unused, char* requestMethod,
                               char* realm, char* nonce, char* qop);
    // The same, appending to a string without a size limit.
    int AddAuthorizationLine(std::string& out, const char* method, const char* challenge, const char* workstation,
                             const char* domain, const char* user, const char* password, const char* requestMethod,
                             const char* realm, const char* nonce, const char* qop);
    int CrackUserAndDomain(char* text, char** user, char** domain);

    // 1 done; 0 (nothing changed) for a missing buffer, text or bytes, a
    // negative length or a size that cannot be had. None of them throws.
    int BufferInit(_BUFFER* buffer);
    void BufferTerminate(_BUFFER* buffer);
    char* BufferQueryPtr(_BUFFER* buffer) { return buffer ? buffer->data : nullptr; }
    int BufferResize(_BUFFER* buffer, uint64_t size);
    int uuencode(const unsigned char* bytes, int length, _BUFFER* out);
    int uudecode(const char* text, _BUFFER* out, int* size);

private:
    int32_t ntlmFlag = 0;
    int32_t basicFlag = 0;
};

extern "C" {
// NTLM messages are returned in allocations of newmem (free with delete[]).
PD45_API int HTTPNTLMAuthRequest(char** message, const char* workstation, const char* domain, const char* user,
                                 const char* password);
PD45_API int HTTPNTLMAuthResponse(char** message, const unsigned char* challenge, int challengeLength,
                                  const char* workstation, const char* domain, const char* user,
                                  const char* password);
PD45_API unsigned char* NTLMHashPassword(const char* password);
PD45_API unsigned char* NTLM2HashPassword(const char* user, const char* domain, const char* password);
PD45_API int NTLM2CalcResponse(unsigned char** ntResponse, int* ntLength, unsigned char** lmResponse,
                               int* lmLength, const char* user, const char* domain, const unsigned char* key,
                               const unsigned char* challenge, int targetInfoOffset, int targetInfoLength);
PD45_API int debugModeSet(int on);
PD45_API int unicode(char** out, const char* text);
PD45_API char* uppercase(char* text);
PD45_API char* lowercase(char* text);
PD45_API char* newmem(int size);
PD45_API void printmem(const unsigned char* bytes, int length);
PD45_API void printuc(const char* text, int length);

PD45_API void DigestCalcHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                            const char* nonce, const char* clientNonce, char* out33);
PD45_API void DigestCalcResponse(const char* ha1, const char* nonce, const char* nonceCount,
                                 const char* clientNonce, const char* qop, const char* method, const char* uri,
                                 const char* entityHash, char* out33);
PD45_API void CvtHex(const unsigned char* bin16, char* out33);
}

// The NTLMv2 response with a given client nonce and time stamp (100 ns
// since 1601); NTLM2CalcResponse draws both itself.
void pd45Ntlm2Response(const unsigned char* key, const unsigned char* challenge, const unsigned char* targetInfo,
                       int targetInfoLength, const unsigned char* clientNonce, uint64_t timestamp,
                       std::string& nt, std::string& lm);
// Length of the target information of a type-2 message (walked, bounded by
// the message); its offset in *offset. 0 when there is none or it lies
// outside the message.
int pd45NtlmTargetInfo(const unsigned char* challenge, int challengeLength, int* offset);
// The type-3 message for a fixed client nonce and time stamp (tests).
std::string pd45NtlmType3ForTest(const unsigned char* challenge, int challengeLength, const char* workstation,
                                 const char* domain, const char* user, const char* password,
                                 const unsigned char* nonce, uint64_t timestamp);
// Random bytes from the kernel.
void pd45RandomBytes(unsigned char* out, size_t n);
