// Builders and checkers of the look-alike TLS records: SSLClient is the
// client half (canned client flights), PD4SSL the server half (canned server
// flights). Both check received 5-byte record headers:
//
//   Index  Description    Content
//   0      content type   20, 22 or 23
//   1-2    version        3, 1
//   3-4    body length    unsigned 16-bit, big-endian
#pragma once

enum LOOKALIKE_RECORD_TYPE : int {
    LOOKALIKE_CHANGE_CIPHER_SPEC = 20,
    LOOKALIKE_HANDSHAKE = 22,
    LOOKALIKE_APPLICATION_DATA = 23,
};

class SSLClient {
public:
    SSLClient() = default;
    virtual ~SSLClient() = default;

    int makeClientHello();
    int makeClientAns();
    const char* GetSendBuffer() const { return sendBuffer_; }
    int GetSendBufferLength() const { return sendLength_; }
    // Makes an application-data header for a body of `length` bytes the send buffer.
    void SetSendDataLen(int length);
    // The header's body length when its type matches and its version is
    // exactly 3.1; -1 otherwise.
    int is_sslData(const char* header, int type) const;
    int is_appData(const char* header) const { return is_sslData(header, LOOKALIKE_APPLICATION_DATA); }

private:
    int sendLength_ = 0;
    const char* sendBuffer_ = nullptr;
    char dataHeader_[5] = {0};
};

class PD4SSL {
public:
    int makeServerHello();
    int makeServerAns();
    const char* GetSendBuffer() const { return sendBuffer_; }
    int GetSendBufferLength() const { return sendLength_; }
    // As SSLClient's, but lenient about the version: major 3 or minor 1.
    int is_sslData(const char* header, int type) const;

private:
    int sendLength_ = 0;
    const char* sendBuffer_ = nullptr;
};
