// The application's own location, and starting a new instance of it.
#pragma once

#include <string>

class SystemManager {
public:
    // The path of the application bundle folder (at most 1024 bytes), UTF-8.
    static std::string getStartupPathUTF8Format();
    // Starts the program of the bundle at `path` (its bin/<executable>) as a
    // new instance, even when one runs; a failure to start is ignored.
    static void runAppOnPath(const std::string& path);
};
