#include <QApplication>
#include <QMainWindow>

#include <cstdio>

#include "BaseInformation.h"
#include "IntegrationLogger.h"
#include "platform/Bundle.h"
#include "platform/PrivateDirectory.h"
#include "platform/Uuid.h"

namespace {

// The application's logger configuration: daily files in
// <private temp>/<executable>/<bundle name>/, kept 30 days.
void configureLogging()
{
    using namespace curalis::platform;
    BaseInformation& info = BaseInformation::sharedInstance();
    info.initialize();
    const auto temp = privateTemporaryDirectory();
    if (!temp) {
        std::fprintf(stderr, "no private temporary folder: logging to the console only\n");
        return;
    }
    const std::string bundleName = info.appName().value_or("");
    IntegrationLoggerConfigure c;
    c.logVersion = "v3";
    c.productCode = "FV";
    c.storeDay = 30;
    c.isShowNSLog = true;
    c.limitLevel = 1;
    c.logPath = temp->string() + "/" + Bundle::main().executablePath().filename().string();
    c.logFileName = bundleName;
    c.extension = "log";
    c.logKey = randomUuidString();
    c.appCode = bundleName;
    c.runType = 1;
    c.appName = bundleName;
    c.appVersion = info.appVersion().value_or("");
    c.useStoreCheck = false;
    IntegrationLogger::initializeWithConfigure(c);
    IntegrationLogger::sharedInstance()->logLevel(1, "0", "[AppDelegate] start %s", info.appFullVersion().value_or("").c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    configureLogging();
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Curalis for Farvela 8.1.2"));
    window.resize(960, 640);
    window.show();
    return app.exec();
}
