// zknet-test-relay: the relay test double as a program, for starting by hand.
//   zknet-test-relay --port N [--deny-login] [--silent-after-tcp]
//                    [--silent-after-tls] [--close-after-connack]
//                    [--ignore-pings] [--drop-p2pinfo] [--stall-ms N]
// Listens on 127.0.0.1 only and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RelayServer.h"

int main(int argc, char** argv)
{
    using curalis::testing::relay::Faults;
    int port = 0;
    Faults faults;
    // Options that take a value consume the next argument. When a value option is the last
    // argument, has_value is false and it falls through to usage. atoi turns a non-numeric value
    // into 0, and port 0 asks Start for any free port.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--stall-ms" && has_value) {
            faults.stall_mid_body_ms = std::atoi(argv[++i]);
        } else if (arg == "--deny-login") {
            faults.deny_login = true;
        } else if (arg == "--silent-after-tcp") {
            faults.silent_after_tcp = true;
        } else if (arg == "--silent-after-tls") {
            faults.silent_after_tls = true;
        } else if (arg == "--close-after-connack") {
            faults.close_after_connack = true;
        } else if (arg == "--close-before-connack") {
            faults.close_before_connack = true;
        } else if (arg == "--ignore-pings") {
            faults.ignore_pings = true;
        } else if (arg == "--drop-p2pinfo") {
            faults.drop_p2pinfo = true;
        } else {
            std::fprintf(stderr, "usage: %s --port N [--deny-login] [--silent-after-tcp] [--silent-after-tls] "
                                 "[--close-after-connack] [--close-before-connack] [--ignore-pings] [--drop-p2pinfo] [--stall-ms N]\n",
                         argv[0]);
            return 2;
        }
    }

    // SIGINT and SIGTERM are blocked here, before the server starts its threads. The threads
    // inherit the mask, so neither signal is delivered to them asynchronously, and sigwait below
    // picks it up in main.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    curalis::testing::relay::RelayServer server(faults);
    int bound = server.Start(port);
    if (bound < 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", bound);
    // When stdout is a pipe it is fully buffered, so it is flushed here to let a parent process
    // read the port line right away.
    std::fflush(stdout);
    int sig = 0;
    // This blocks until either signal is pending, then stops the server cleanly and exits with 0.
    sigwait(&signals, &sig);
    server.Stop();
    return 0;
}
