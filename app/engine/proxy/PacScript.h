// Proxy auto-configuration scripts: fetching one, and running its
// FindProxyForURL for a target. The script is outside code: it runs in a
// program of its own (curalis-pac-eval in the bundle's bin/, started with
// posix_spawn for each evaluation) with no access beyond the standard helper
// functions (and name lookups), a memory budget and a time limit, after which
// the program is killed; a looping or crashing script cannot stall or take
// down the caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace curalis::proxy {

struct PacFetch {
    bool transferred = false;  // the transport delivered an answer
    long httpStatus = 0;       // 0 for a file:// script
    std::string script;        // the body
    std::string error;         // why not transferred
};

// Fetches the script directly (never through a proxy), within the time
// limit; http, https (verified, with the HTTP client's CA setting) and file
// (a regular file of this machine, at most 4 MiB, read without blocking).
PacFetch fetchPacScript(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(15));

struct PacEntry {
    enum class Type { Direct, Http, Https, Socks };
    Type type = Type::Direct;
    std::string host;
    int port = 0;
};

struct PacResult {
    bool evaluated = false;        // the script ran and returned a text
    std::vector<PacEntry> entries; // in the script's order
    std::string error;
};

// Where the evaluator program is: <bundle>/bin/curalis-pac-eval.
std::filesystem::path pacEvaluatorPath();

// Runs FindProxyForURL(url, host) of the script in the evaluator program.
PacResult evaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

// Parses a FindProxyForURL result ("PROXY h:p; DIRECT"); unknown entries
// are skipped.
std::vector<PacEntry> parsePacResult(const std::string& text);

}  // namespace curalis::proxy
