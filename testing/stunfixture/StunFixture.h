// A scripted STUN server over TCP for tests, written from RFC 5389 and
// RFC 5780 with its own message code. It listens on two addresses with two
// ports each (primary and alternate) and answers Binding requests as its
// script says: which address it reports as mapped, whether it names an
// OTHER-ADDRESS, which listeners stay silent, whether it honours
// CHANGE-REQUEST on the same connection, and how it delivers answers.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace curalis::testing {

struct StunScript {
    enum class Mapping {
        Observed,        // the connection's real source address and port
        Constant,        // one public address for every target (a NAT with EIM)
        PerAddress,      // one public port per server address (ADM)
        PerAddressPort,  // one public port per server address and port (APDM)
    };
    // ResponseOriginOnly: RESPONSE-ORIGIN and nothing else; Undecodable: one
    // XOR-MAPPED-ADDRESS whose value is not an address (see badValue).
    enum class MappedStyle { Both, XorOnly, PlainOnly, None, ResponseOriginOnly, Undecodable };
    enum class BadValue {
        Family3,     // family 3 with an 8-byte value
        Length6,     // family 1, port and two address bytes
        Length0,     // no value at all
        Ipv4Long12,  // family 1 with a 12-byte value
    };

    Mapping mapping = Mapping::Observed;
    std::string publicIp = "203.0.113.5";
    int publicPort = 40000;
    MappedStyle style = MappedStyle::Both;
    BadValue badValue = BadValue::Family3;
    bool otherAddress = true;
    // Listeners that read requests and never answer, as "ip:port".
    std::set<std::string> silent;
    // Requests with CHANGE-REQUEST: answered on the same connection (as a
    // server without the other address would, or a NAT letting it through)
    // when the matching flag is set, else ignored or refused.
    bool answerChangeIpAndPort = false;
    bool answerChangePort = false;
    bool refuseChange = false;        // error 400 to CHANGE-REQUEST, as servers refusing it over TCP do
    bool errorsOnly = false;          // every request gets an error response
    bool splitAnswers = false;        // each answer in two writes 50 ms apart
    bool foreignAnswerFirst = false;  // an answer with another transaction id before each real one
    // Above 0: each request gets no answer of its own, only answers with
    // another transaction id, one this often, until the client's connection
    // ends or takes no more (the fixture answers nothing else meanwhile).
    int foreignAnswersEveryMs = 0;
};

class StunFixture {
public:
    // Listens on ip1 and ip2, each on port1 (primary) and port2 (alternate).
    StunFixture(std::string ip1, std::string ip2, int port1, int port2, StunScript script);
    ~StunFixture();
    StunFixture(const StunFixture&) = delete;
    StunFixture& operator=(const StunFixture&) = delete;

    struct Request {
        std::string listener;  // "ip:port" it arrived on
        uint32_t changeFlags;
    };
    std::vector<Request> requests();

private:
    struct Listener {
        int fd;
        std::string ip;
        int port;
    };
    struct Connection {
        int fd;
        size_t listener;
        std::string peerIp;
        int peerPort;
        std::vector<unsigned char> pending;
    };
    void run();
    void handle(Connection& connection, const unsigned char* message, size_t size);
    std::vector<unsigned char> answer(const Connection& connection, const unsigned char* tid, uint16_t type,
                                      bool errorResponse);

    std::string ip1_, ip2_;
    int port1_, port2_;
    StunScript script_;
    std::vector<Listener> listeners_;
    std::vector<Connection> connections_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace curalis::testing
