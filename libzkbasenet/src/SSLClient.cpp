/*
 * Client and server halves of the look-alike TLS exchange: each make call points the send buffer
 * at a fixed flight without copying it, and the caller then reads GetSendBuffer and
 * GetSendBufferLength. Received 5-byte headers go through is_sslData, which gives the body length
 * or -1.
 */
#include "SSLClient.h"

#include "lookalike_tls_records.h"

namespace {

int bodyLength(const char* header)
{
    // Bytes 3-4 are read big-endian, so 0x01, 0x06 gives 262. The result is at most 65535, which
    // keeps it apart from -1.
    return (int((unsigned char)header[3]) << 8) | (unsigned char)header[4];
}

}  // namespace

int SSLClient::makeClientHello()
{
    sendBuffer_ = reinterpret_cast<const char*>(clientHello);
    sendLength_ = int(clientHelloSize);
    return 0;
}

int SSLClient::makeClientAns()
{
    sendBuffer_ = reinterpret_cast<const char*>(clientAns);
    sendLength_ = int(clientAnsSize);
    return 0;
}

void SSLClient::SetSendDataLen(int length)
{
    dataHeader_[0] = char(LOOKALIKE_APPLICATION_DATA);
    dataHeader_[1] = 3;
    dataHeader_[2] = 1;
    // Only the low 16 bits survive: 300 becomes 1, 44, and 65536 becomes 0, 0.
    dataHeader_[3] = char((length >> 8) & 0xff);
    dataHeader_[4] = char(length & 0xff);
    sendBuffer_ = dataHeader_;
    sendLength_ = 5;
}

int SSLClient::is_sslData(const char* header, int type) const
{
    if ((unsigned char)header[0] != type || header[1] != 3 || header[2] != 1) {
        return -1;
    }
    return bodyLength(header);
}

int PD4SSL::makeServerHello()
{
    sendBuffer_ = reinterpret_cast<const char*>(server_hello);
    sendLength_ = int(server_helloSize);
    return 0;
}

int PD4SSL::makeServerAns()
{
    sendBuffer_ = reinterpret_cast<const char*>(server_ans);
    sendLength_ = int(server_ansSize);
    return 0;
}

int PD4SSL::is_sslData(const char* header, int type) const
{
    // Version 3.0 or 2.1 passes this check and 2.0 fails.
    if ((unsigned char)header[0] != type || !(header[1] == 3 || header[2] == 1)) {
        return -1;
    }
    return bodyLength(header);
}
