// One gateway login with libpd45: initialize loads the library and makes a
// session object, connect fills the login and network records from the
// settings and calls MakeSessionEx, disconnect closes the session. The
// library's log lines and reconnect events go to callbacks that do nothing
// (the library also prints its lines to standard output).
#pragma once

#include <memory>
#include <string>

#include "gateway/CPDNetSocket.h"
#include "gateway/PD45Configure.h"

class PD45Instance {
public:
    // Comm-mode bits of the login record.
    static constexpr int kCommLookalikeTls = 1;
    static constexpr int kCommReconnectingTunnel = 2;
    static constexpr int kCommRealTls = 4;
    static constexpr int kProductViewer = 1001;

    // `libraryFile`: the file initialize opens (tests name their own).
    explicit PD45Instance(std::string libraryFile = CPDNet42::kLibraryFileName);
    ~PD45Instance();
    PD45Instance(const PD45Instance&) = delete;
    PD45Instance& operator=(const PD45Instance&) = delete;

    // Makes the socket object and loads the library. On failure writes
    // "pd45 load failed.(<result>)" to the console and returns false; the
    // binding then answers every call with -1.
    bool initialize();
    // The result of the last initialize's load (0 loaded, 1 before any) and
    // why it failed, in the loader's words.
    int loadResult() const { return loadResult_; }
    std::string loadError() const { return pd45_ ? pd45_->loadError() : std::string(); }
    // The result of MakeSessionEx (0 connected); -1 without a loaded library
    // or when a configured text does not fit its record field.
    int connect();
    // Closes the session (the library's CloseSession).
    int disconnect();

    const PD45Configure& configure() const { return configure_; }
    void setConfig(const PD45Configure& configure) { configure_ = configure; }

    // The records connect would pass; false when a text does not fit.
    bool buildRecords(_tagSERVERLOGININFO_IN& login, _tagNETWORKINFO_IN& network) const;

    // The callbacks installed in the library.
    static void pd45ReconnectCallback(int channel, int state);
    static void pd45ReconnectCallback_EX(int channel, int state, void* user);
    static bool pd45LogCallback(void* user, int level, const char* format, ...);

private:
    std::string libraryFile_;
    std::unique_ptr<CPDNetSocket> pd45_;
    PD45Configure configure_;
    int loadResult_ = 1;
};
