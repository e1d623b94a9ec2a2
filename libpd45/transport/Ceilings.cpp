/*
 * Keeps the ceilings in force in four process-wide atomics that start at the pd45ceiling
 * constants. pd45Ceilings loads each one separately, so a copy taken while a test changes them may
 * mix old and new values.
 */
#include "Ceilings.h"

#include <atomic>

namespace {

std::atomic<int> handshakeMs{pd45ceiling::HandshakeMs};
std::atomic<int> loginAttemptMs{pd45ceiling::LoginAttemptMs};
std::atomic<int> loginMs{pd45ceiling::LoginMs};
std::atomic<int> blockMs{pd45ceiling::BlockMs};

void setOrRestore(std::atomic<int>& ceiling, int value, int constant) { ceiling.store(value > 0 ? value : constant); }

} // namespace

Pd45Ceilings pd45Ceilings() { return {handshakeMs.load(), loginAttemptMs.load(), loginMs.load(), blockMs.load()}; }

void pd45SetCeilingsForTests(const Pd45Ceilings& c)
{
    setOrRestore(handshakeMs, c.handshakeMs, pd45ceiling::HandshakeMs);
    setOrRestore(loginAttemptMs, c.loginAttemptMs, pd45ceiling::LoginAttemptMs);
    setOrRestore(loginMs, c.loginMs, pd45ceiling::LoginMs);
    setOrRestore(blockMs, c.blockMs, pd45ceiling::BlockMs);
}
