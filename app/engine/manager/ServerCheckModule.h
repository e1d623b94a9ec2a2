// A check that a ModuleManager runs against one server item (Proxy, Auth,
// Session, Gateway, Update, Upload, Push). The manager makes one per sector on
// first use and keeps it for all later checks. For the Auth, Session,
// Gateway, Update and Upload sectors the manager has already tested host and
// port (and set the "missing" code) before runCheck is called; the module
// does the rest: it times its work with the manager's stopwatch
// (startStopwatch/recordElapsedTime), sets moduleErrorCode on failure and
// writes its log lines.
#pragma once

#include <optional>
#include <string>

class ModuleManager;

class ServerCheckModule {
public:
    virtual ~ServerCheckModule() = default;
    // Returns true when the check passed. The push check's outcome is
    // mqttMessageReceiveSuccess on the manager; its return value is unused.
    virtual bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                          const std::optional<std::string>& port) = 0;
};
