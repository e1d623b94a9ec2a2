// curalis-log-viewer-fixture <mode> ...
//   viewer <out-file> [--notify]   serve the log viewer's name; append each
//                                  decoded line as "<appName>\t<log>" to out-file;
//                                  with --notify post the alive notice once serving;
//                                  then print "serving" on standard output
//   client <service-name>          connect, wait for the handshake (3 s), then
//                                  exit 0 when connected, 3 when not
// The runtime folder comes from CURALIS_RUNTIME_DIR. Runs until killed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "IntegrationLogger.h"
#include "platform/NotifyCenter.h"
#include "xpc/LoggerViewerLink.h"
#include "xpc/XPCClientLogger.h"
#include "xpc/XPCLoggerProtocolAnalyzer.h"
#include "xpc/XPCServiceExtend.h"

namespace {

class FileSink : public XPCLoggerProtocolAnalyzerDelegate, public FVXPCServiceDelegate {
public:
    explicit FileSink(FILE* out) : out_(out) {}
    void receiveLogData(const std::optional<XPCLoggerSendData>& data) override
    {
        std::lock_guard lock(mutex_);
        if (data) {
            std::fprintf(out_, "%s\t%s", data->appName.c_str(), data->log.c_str());
        } else {
            std::fprintf(out_, "UNDECODED\n");
        }
        std::fflush(out_);
    }
    void recvData(const XPCBlob& data, const std::string&) override { analyzer_.commandAnalyze(data); }
    void connectedXPCClient(const std::string&) override {}
    void disconnectedInterruptXPCClientId(const std::string&) override {}
    void disconnectedInvalidateXPCClientId(const std::string&) override {}
    XPCLoggerProtocolAnalyzer analyzer_;

private:
    std::mutex mutex_;
    FILE* out_;
};

int runViewer(const char* path, bool notify)
{
    // This process's own log lines must not travel to itself.
    IntegrationLogger::sharedInstance()->setForwardingSink(nullptr);
    FILE* out = std::fopen(path, "a");
    if (!out) {
        return 2;
    }
    FileSink sink(out);
    sink.analyzer_.setDelegate(&sink);
    XPCServiceLogViewer viewer;
    viewer.setDelegate(&sink);
    if (!viewer.startXPCService()) {
        return 2;
    }
    if (notify) {
        curalis::platform::NotifyCenter::shared().post(LoggerViewerLink::kAliveNotification, {{"isAlive", true}});
    }
    std::printf("serving\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

int runClient(const std::string& name)
{
    IntegrationLogger::sharedInstance()->setForwardingSink(nullptr);
    XPCClientLogger client;
    return client.connectXPCService(std::chrono::seconds(3), name) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "viewer") == 0) {
        return runViewer(argv[2], argc >= 4 && std::strcmp(argv[3], "--notify") == 0);
    }
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0) {
        return runClient(argv[2]);
    }
    std::fprintf(stderr, "usage: %s viewer <out-file> [--notify] | client <service-name>\n", argv[0]);
    return 64;
}
