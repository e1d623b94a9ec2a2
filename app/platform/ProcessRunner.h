// Runs a program from an argv list with posix_spawn (never through a shell),
// with a time limit, capturing its standard output and error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace curalis::platform {

struct ProcessResult {
    bool started = false;      // false: the program could not be run (spawnError says why)
    bool timedOut = false;     // the time limit ended it (killed with SIGKILL)
    int exitCode = -1;         // exit status when it exited normally, else -1
    int termSignal = 0;        // the signal that ended it, else 0
    int spawnError = 0;        // errno of a failed start
    std::string out;           // standard output (capped at maxOutput)
    std::string err;           // standard error (capped at maxOutput)
    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

class ProcessRunner {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to / replacing the environment
        std::filesystem::path workingDirectory;   // empty: inherit
        std::string input;                        // written to standard input, then closed
        std::size_t maxOutput = 16u << 20;        // per stream; the rest is read and dropped
    };

    // argv[0] is a path, or a bare name searched in PATH. Waits until the
    // program ends or `timeLimit` passes; on time-out its process group is killed.
    static ProcessResult run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeLimit, const Options& options);
    static ProcessResult run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeLimit)
    {
        return run(argv, timeLimit, Options{});
    }

    // Starts a program in its own session and does not wait for it (a helper
    // thread reaps it). Returns false when it could not be started.
    static bool spawnDetached(const std::vector<std::string>& argv);
};

}  // namespace curalis::platform
