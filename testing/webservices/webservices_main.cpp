// curalis-test-webservices: the web-services double as a program, for
// starting by hand.
//   curalis-test-webservices [--port N] [--session HOST:PORT]
//                            [--push-user U] [--push-password P]
// Serves HTTPS on 127.0.0.1 only, prints "listening on 127.0.0.1:PORT" and
// "trust CA-FILE" (the PEM file clients must trust), runs until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "WebServicesDouble.h"

int main(int argc, char** argv)
{
    curalis::testing::WebServicesDouble::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--session" && hasValue) {
            const std::string value = argv[++i];
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "--session needs HOST:PORT\n");
                return 2;
            }
            options.sessionHost = value.substr(0, colon);
            options.sessionPort = std::atoi(value.c_str() + colon + 1);
        } else if (arg == "--push-user" && hasValue) {
            options.pushUser = argv[++i];
        } else if (arg == "--push-password" && hasValue) {
            options.pushPassword = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--session HOST:PORT] [--push-user U] [--push-password P]\n",
                         argv[0]);
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask
    std::signal(SIGPIPE, SIG_IGN);
    try {
        curalis::testing::WebServicesDouble services(options);
        std::printf("listening on 127.0.0.1:%d\ntrust %s\n", services.port(),
                    curalis::testing::WebServicesDouble::caFile().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&signals, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot start: %s\n", e.what());
        return 1;
    }
    return 0;
}
