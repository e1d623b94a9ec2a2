// libzkbasenet: a blocking socket facade over one of three transports
// (plain TCP, look-alike TLS, real TLS).
//
// ZKNetBaseSocket has no virtual members and a fixed layout (32 bytes,
// 8-byte aligned), so a caller may construct it in storage of its own.
// Every call blocks the calling thread and returns an int; a failure leaves a
// number that GetLastErrorNo reports as (error base of the mode) + (code of
// the failing operation), e.g. 30010 for a failed Read on plain TCP, 34010 on
// look-alike TLS and 36010 on real TLS.
//
// Threads: one thread may read (Read, ReadExact, IsReadable) while another
// writes; Close from a third thread wakes both, a handshake in SetSocket or
// Connect and an Accept (the descriptor is shut down first and closed only
// after they have left the library).
//
// Handshakes (look-alike and TLS, either side) give up a peer that sends
// nothing for 20 s and end after 60 s as a whole; Read, Write and Accept
// wait without a limit of their own (Close ends them). GetSocket and GetLastErrorNo may be called from any thread;
// every other call runs while no other call but Close is in progress. The
// library makes no callbacks.
//
// Edges: ports outside 1..65535 are refused (Connect and Listen fail with
// their error); Read, ReadExact and Write of 0 bytes return 0 at once; a
// negative length or a null buffer fails with -1.
#pragma once

#define ZKBASENET_API __attribute__((visibility("default")))

// Transport chosen at construction; any other value behaves as NET_MODE_TCPIP.
enum NET_MODE : int {
    NET_MODE_TCPIP = 0,     // plain TCP, error base 0
    NET_MODE_REAL_SSL = 1,  // real TLS, error base 6000
    NET_MODE_FAKE_SSL = 2,  // look-alike TLS (TLS 1.0 framing, clear data), error base 4000
};

// Side of the real-TLS handshake run by SetSocket.
enum REAL_SSL_TYPE : int {
    REAL_SSL_TYPE_CLIENT = 0,
    REAL_SSL_TYPE_SERVER = 1,
};

// Certificate facts of an established real-TLS session.
struct _REALSSL_CERT_INFORMATION {
    char subject[128];
    char issuer[128];
    int validFrom[6];   // year, month, day, hour, minute, second
    int validTo[6];
};

// Error codes added to the mode's error base.
enum ZKNET_BASE_ERROR : int {
    ZKNET_ERR_TRANSLATE_DNS = 30002,
    ZKNET_ERR_LOCAL_IP = 30003,
    ZKNET_ERR_REAL_SSL_SETUP = 30004,
    ZKNET_ERR_FAKE_SSL_HANDSHAKE = 30005,
    ZKNET_ERR_CONNECT = 30006,
    ZKNET_ERR_LISTEN = 30007,
    ZKNET_ERR_ACCEPT = 30008,
    ZKNET_ERR_IS_READABLE = 30009,
    ZKNET_ERR_READ = 30010,
    ZKNET_ERR_WRITE = 30011,
    ZKNET_ERR_CERT_INFO = 30012,
    ZKNET_ERR_INIT_SOCKET = 30091,
};

// Buffer sizes the address and error-text calls write into (with the NUL).
enum ZKNET_BASE_BUFFER_SIZE : int {
    ZKNET_IPV4_TEXT_SIZE = 16,
    ZKNET_IPV6_TEXT_SIZE = 46,
    ZKNET_ERROR_TEXT_SIZE = 256,
};

class ZKNetLinker;

class ZKBASENET_API ZKNetBaseSocket {
public:
    explicit ZKNetBaseSocket(NET_MODE mode);
    ~ZKNetBaseSocket();
    ZKNetBaseSocket(const ZKNetBaseSocket&) = delete;
    ZKNetBaseSocket& operator=(const ZKNetBaseSocket&) = delete;

    int InitWindowSocket();
    void CloseWindowSocket();

    // Real TLS only: handshake side, certificate files (each text must fit:
    // 511, 511, 511 and 127 characters; -1 otherwise or on other modes) and a
    // new handshake on the bound descriptor.
    void SetRealSSLType(REAL_SSL_TYPE type);
    int SetRealSSLCertFilePath(const char* caFile, const char* certFile, const char* keyFile,
                               const char* keyPassword);
    int RealSslReHandshake();

    // Adopts a descriptor the caller connected; the library closes it from
    // then on. Look-alike TLS runs the client handshake on it, real TLS the
    // handshake of the side set with SetRealSSLType; when that handshake
    // fails (also when Close from another thread ended it) the descriptor is
    // not adopted and stays the caller's to close: also one the object held
    // before (kept by a failed Connect, which GetSocket may name).
    int SetSocket(int fd);
    int GetSocket();
    // Connects to a literal IPv4 or IPv6 address within sec/usec.
    int Connect(const char* address, int port, int sec, int usec);
    int Listen(int port, const char* address);
    int ListenIPv6(int port, const char* address);
    int Accept();

    int IsReadable(int sec, int usec);
    int Read(char* buffer, int length);
    int ReadExact(char* buffer, int length, int sec, int usec);
    int Write(const char* buffer, int length);
    int Close();

    int PortReuse();
    int SetTcpNagleOff();
    // Buffers of ZKNET_IPV4_TEXT_SIZE / ZKNET_IPV6_TEXT_SIZE bytes at least.
    int TranslateDnsToIP(const char* name, char* ipv4, int ipv4Length, char* ipv6, int ipv6Length);
    int GetLocalIP(char* buffer, int version);
    int GetLocalIPv6(char* buffer);
    int GetLocalIP(char* ipv4, char* ipv6);

    int GetRealSslBadCertExpired();
    int GetRealSslBadCertRevoked();
    int GetRealsslBadCertCnMismatch();
    int GetRealSslBadCertNotTrusted();
    int GetReslSslCertInfo(_REALSSL_CERT_INFORMATION* info);

    int GetLastErrorNo();
    // Real TLS only: the TLS library's text of the last failed handshake,
    // ZKNET_ERROR_TEXT_SIZE bytes; other modes leave the buffer untouched.
    void GetLastErrorString(unsigned char* buffer);
    void SetErrorCode(int code, int detail);

private:
    int mode_;
    ZKNetLinker* transport_;
    int errorBase_;
    int lastErrorCode_;
    int lastErrorDetail_;
};

// Scrambles n bytes in place (its own inverse); returns n.
ZKBASENET_API int decBitCrossWise(char* buffer, int n);
