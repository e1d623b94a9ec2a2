// Ceilings of the calls that wait on a peer. Each wait inside such a call
// has a limit of its own (20 s for a handshake step, for each reading of a
// login answer): that lets an honest slow peer through. A ceiling bounds
// the whole call, so a peer that hands over one valid piece just before
// each wait would end cannot stretch the call by the number of waits it
// has. docs/pd45-session.md lists every call with both bounds.
#pragma once

namespace pd45ceiling {
// One handshake, look-alike or real TLS, either side, a renewal too.
constexpr int HandshakeMs = 60000;
// One login attempt: the connect over one address family in one of the
// login's passes (TCP connect, proxy tunnel and handshake) and, once
// connected, the login message, its answer and the TLS renewals the answer
// orders.
constexpr int LoginAttemptMs = 60000;
// A whole gateway login: every pass over both families and the pauses
// between passes. Five connects that time out (15 s each), the pauses and
// one attempt at its ceiling fit in it.
constexpr int LoginMs = 150000;
// The ciphertext of one encrypted block once its length has come: the 62
// waits of 4 s that a block may spend with nothing to read.
constexpr int BlockMs = 248000;
} // namespace pd45ceiling

struct Pd45Ceilings {
    int handshakeMs = pd45ceiling::HandshakeMs;
    int loginAttemptMs = pd45ceiling::LoginAttemptMs;
    int loginMs = pd45ceiling::LoginMs;
    int blockMs = pd45ceiling::BlockMs;
};

// The ceilings in force (the constants above unless a test lowered them).
Pd45Ceilings pd45Ceilings();

// For tests only (not exported): sets the ceilings of the whole process so
// that a test need not wait minutes; a field of 0 or below puts back its
// constant.
void pd45SetCeilingsForTests(const Pd45Ceilings& ceilings);
