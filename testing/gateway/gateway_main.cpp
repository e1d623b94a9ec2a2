// pd45-test-gateway: the gateway test double as a program, for starting by
// hand and by tests that want it in its own process. Listens on 127.0.0.1
// only, prints "listening on 127.0.0.1:PORT", runs until SIGINT or SIGTERM.
// The flags are the knobs of GatewayServer (see --help).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GatewayServer.h"

namespace {

using curalis::testing::gateway::Direction;
using curalis::testing::gateway::Options;
using curalis::testing::gateway::TunnelFault;

// Printed to stderr both for --help (exit 0) and after any flag the loop cannot read (exit 2); the
// flag list is kept in step with the branches of main only by hand.
const char kUsage[] =
    "usage: pd45-test-gateway [--port N] [knobs]\n"
    "  --port N                  listen on 127.0.0.1:N (0 or none: a free port)\n"
    "  --mask N                  mask of the byte scramble (default 0x5A)\n"
    "  --version N               gateway version in login results (default 3; above 3 is refused)\n"
    "  --refuse-logins K         answer the first K logins with 40133 (-1: every one)\n"
    "  --refuse-relogins K       the same for re-logins only\n"
    "  --delay-ms N              pause before every answer of the gateway's own\n"
    "  --unexpected-frames K     the first K accepted legs get a frame of an unknown type\n"
    "  --close-mid-frame K       the first K login results stop halfway and the leg closes\n"
    "  --stall-mid-result K      the first K login results stop halfway on the wire; the leg stays open\n"
    "  --drip-ms N               login results go out one byte at a time, N ms apart\n"
    "  --flight-delay-ms N       pause before each flight of the look-alike server handshake\n"
    "  --piece-ms N              handshakes and login results a record (a read) at a time, N ms apart\n"
    "  --reset-handshakes K      reset the first K look-alike or real-TLS legs at their client hello\n"
    "  --reset-logins K          reset the first K legs once their login is read\n"
    "  --silent-logins K         leave the first K logins without an answer; the leg stays open\n"
    "  --endless-answers K       answer the first K logins with zero bytes without end\n"
    "  --renew-tls K             the first K real-TLS results order a TLS renewal\n"
    "  --order N                 40201 value in the other real-TLS results\n"
    "  --end-to-end-tls          real-TLS pairs renew TLS end to end; raw relay\n"
    "  --answer HEX              send these bytes in place of every login result\n"
    "  --from host|viewer        direction of the tunnel fault below (default host)\n"
    "  --rst-after N             reset both legs after N tunnel bytes\n"
    "  --black-hole-after N      stop relaying after N tunnel bytes, legs left open\n"
    "  --cut-packet K[:OFFSET]   reset both legs once OFFSET bytes of data packet K are through\n"
    "                            (OFFSET 0 before it, -1 or none after it)\n"
    "  --cut-after-checkpoint K  reset both legs after the answer to checkpoint K\n"
    "  --quiet                   no line per event\n";

// Takes the whole argument as a signed integer; base 0 lets strtoll read decimal, 0x hex or
// leading-0 octal, so "--mask 0x5A" and "--mask 90" give the same mask. Out-of-range values
// (ERANGE), empty text and trailing characters such as "12ms" all fail.
bool ParseInt(const char* text, long long& out)
{
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE left by an earlier call would
    // otherwise fail a good number.
    errno = 0;
    out = std::strtoll(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

// Bytes from hex text ("04000000b99c0000..."); false for odd or non-hex text.
bool ParseHex(const std::string& text, std::string& out)
{
    // An odd length would leave half a byte; empty text is refused as well, so a bare or empty
    // --answer falls through to the usage text.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        // strtol stops at the first non-hex digit, so checking that both characters were used
        // rejects pairs like "0g" or "g0".
        long v = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2)
            return false;
        // Each pair gives 0..255 and becomes one byte, e.g. "b9" gives 185, the byte 0xB9.
        out.push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    bool quiet = false;
    Options options;
    TunnelFault& fault = options.fault;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        long long n = 0;
        // Reads the argument after the flag, checks it against [min, max] and steps i past it; on
        // any failure it prints the flag, the range and the usage and exits with 2, so callers
        // only ever see an in-range value.
        auto value = [&](long long min, long long max) {
            if (i + 1 >= argc || !ParseInt(argv[i + 1], n) || n < min || n > max) {
                std::fprintf(stderr, "%s needs a number from %lld to %lld\n%s", arg.c_str(), min, max, kUsage);
                std::exit(2);
            }
            ++i;
            return n;
        };
        // Flags are read in order and a repeated flag overwrites the earlier value; the four fault
        // flags all write the single fault, so the last of them wins, while --from may come before
        // or after it.
        if (arg == "--port") {
            port = static_cast<int>(value(0, 65535));
        } else if (arg == "--mask") {
            options.scramble_mask = static_cast<uint8_t>(value(0, 255));
        } else if (arg == "--version") {
            // Any int32 is taken, so values above 3 can be sent to see clients refuse them.
            options.gateway_version = static_cast<int32_t>(value(INT32_MIN, INT32_MAX));
        } else if (arg == "--refuse-logins") {
            // Count knobs allow -1 for "every one"; the millisecond knobs start at 0.
            options.refuse_logins = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--refuse-relogins") {
            options.refuse_relogins = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--delay-ms") {
            options.delay_ms = static_cast<int>(value(0, INT32_MAX));
        } else if (arg == "--unexpected-frames") {
            options.unexpected_frames = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--close-mid-frame") {
            options.close_mid_frame = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--stall-mid-result") {
            options.stall_mid_result = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--drip-ms") {
            options.drip_ms = static_cast<int>(value(0, INT32_MAX));
        } else if (arg == "--flight-delay-ms") {
            options.flight_delay_ms = static_cast<int>(value(0, INT32_MAX));
        } else if (arg == "--piece-ms") {
            options.piece_ms = static_cast<int>(value(0, INT32_MAX));
        } else if (arg == "--reset-handshakes") {
            options.reset_handshakes = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--reset-logins") {
            options.reset_logins = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--silent-logins") {
            options.silent_logins = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--endless-answers") {
            options.endless_answers = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--renew-tls") {
            options.renew_tls = static_cast<int>(value(-1, INT32_MAX));
        } else if (arg == "--order") {
            options.order = static_cast<int32_t>(value(INT32_MIN, INT32_MAX));
        } else if (arg == "--end-to-end-tls") {
            options.end_to_end_tls = true;
        } else if (arg == "--answer" && i + 1 < argc && ParseHex(argv[i + 1], options.answer)) {
            ++i;
        } else if (arg == "--from" && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "host") == 0 || std::strcmp(argv[i + 1], "viewer") == 0)) {
            // The ++i both steps past the value and reads it; the branch test already limits it to
            // "host" or "viewer".
            fault.direction = std::strcmp(argv[++i], "host") == 0 ? Direction::HostToViewer : Direction::ViewerToHost;
        } else if (arg == "--rst-after") {
            fault.kind = TunnelFault::Kind::ResetAfterBytes;
            fault.count = value(0, INT64_MAX);
        } else if (arg == "--black-hole-after") {
            fault.kind = TunnelFault::Kind::BlackHoleAfterBytes;
            fault.count = value(0, INT64_MAX);
        } else if (arg == "--cut-packet" && i + 1 < argc) {
            std::string spec = argv[++i];
            size_t colon = spec.find(':');
            long long k = 0;
            long long offset = -1;
            if (!ParseInt(spec.substr(0, colon).c_str(), k) || k < 1 ||
                (colon != std::string::npos && !ParseInt(spec.substr(colon + 1).c_str(), offset))) {
                std::fprintf(stderr, "--cut-packet needs K or K:OFFSET with K from 1\n%s", kUsage);
                return 2;
            }
            fault.kind = TunnelFault::Kind::CutInPacket;
            fault.count = k;
            fault.offset = offset;
        } else if (arg == "--cut-after-checkpoint") {
            fault.kind = TunnelFault::Kind::CutAfterCheckpoint;
            // Checkpoint numbers count from 1, so 0 is refused.
            fault.count = value(1, INT64_MAX);
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return arg == "--help" ? 0 : 2;
        }
    }

    // Blocked before the server starts any thread, so every thread inherits the mask; the signals
    // then stay pending until sigwait collects them here, and no server thread can take one and
    // end the process by the default action.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask
    // With SIGPIPE ignored, a write to a client that has gone away fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    curalis::testing::gateway::GatewayServer server(options);
    if (!quiet) {
        // Flushed per line so a parent reading through a pipe sees each event at once rather than
        // when the buffer fills.
        server.SetLog([](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    // Port 0 asks for a free port; the returned value is the one actually bound, or -1.
    int bound = server.Start(port);
    if (bound < 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return 1;
    }
    // Tests that run the program read the port from this line, hence the flush on a stdout that
    // may be a pipe.
    std::printf("listening on 127.0.0.1:%d\n", bound);
    std::fflush(stdout);
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; Stop then ends every leg and joins every thread
    // before main returns.
    sigwait(&signals, &sig);
    server.Stop();
    return 0;
}
