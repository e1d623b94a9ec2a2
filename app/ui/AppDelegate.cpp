/*
 * Runs the launch sequence and answers the three menu commands. applicationDidFinishLaunching sets
 * the language first, then configures the logger and error reporter, logs the device line, and
 * only then builds the main window from the stored factory. It relabels and wires the window's
 * menu items by object name. The file manager and the About window are each made on first use and
 * then kept.
 */
#include "AppDelegate.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>

#include <cstdio>

#include "AboutWindow.h"
#include "BaseInformation.h"
#include "Bundle.h"
#include "IntegrationLogger.h"
#include "PrivateDirectory.h"
#include "Settings.h"
#include "UiSupport.h"
#include "Uuid.h"
#include "WindowLogger.h"
#include "ZKErrorManager.h"
#include "ZKFileManager.h"
#include "localizable.h"
#include "model/CuralisShareData.h"

namespace {

// The product's error collector; reports stay on the machine while sending
// is off, which the program always sets.
constexpr const char* kErrorCollectorAddress = "https://errorcollector.farvela.com";

}  // namespace

AppDelegate::AppDelegate(MainWindow::ViewModelFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory))
{
}

// The About window is made without a parent, so nothing else deletes it; the QPointer is null if
// the window was destroyed first, and deleting null does nothing.
AppDelegate::~AppDelegate() { delete aboutWindow_; }

std::optional<std::string> AppDelegate::getAppVersion()
{
    return curalis::platform::Bundle::main().infoValue("CFBundleShortVersionString");
}

std::optional<std::string> AppDelegate::getAppName()
{
    return curalis::platform::Bundle::main().infoValue("CFBundleExecutable");
}

std::int64_t AppDelegate::languageIndex(const std::vector<std::string>& preferred)
{
    // With no preferred languages this counts as English. "ko-KR" becomes "ko"; a tag without '-'
    // makes find return npos, so substr keeps the whole string.
    std::string first = preferred.empty() ? "en" : preferred.front();
    first = first.substr(0, first.find('-'));
    if (first == "ko")
        return CuralisShareData::LanguageKorean;
    if (first == "ja")
        return CuralisShareData::LanguageJapanese;
    if (first == "zh")
        return CuralisShareData::LanguageChinese;
    return CuralisShareData::LanguageEnglish;
}

void AppDelegate::initAppLanguage()
{
    auto& settings = curalis::platform::Settings::shared();
    // Read before the AppleLanguages override is removed below, so the index still reflects a
    // language chosen for this launch.
    const std::vector<std::string> preferred = settings.preferredLanguages();
    // Fix the strings table now, while a language chosen for this launch is
    // still in the settings.
    resetLocalizable();
    (void)localizableLanguage();
    CuralisShareData::sharedInstance().setAppLanguage(languageIndex(preferred));
    // UseLocalLanguage marks a one-launch choice; once it has been applied, the override and the
    // flag are both cleared so the next launch does not see them.
    if (settings.boolean("UseLocalLanguage") == true) {
        settings.remove("AppleLanguages");
        settings.setBoolean("UseLocalLanguage", false);
    }
}

void AppDelegate::initializeApplication()
{
    BaseInformation& info = BaseInformation::sharedInstance();
    info.initialize();
    const std::string appName = info.appName().value_or("");

    IntegrationLoggerConfigure c;
    c.logVersion = "v3";
    c.productCode = "FV";
    c.storeDay = 30;
    c.isShowNSLog = true;
    c.limitLevel = 1;
    // The per-user private temporary folder (0700, checked), never the
    // shared /tmp itself. Without one (another user holds it, or it is a
    // link or open to others) the log goes to the console only, which says
    // so once per kind of refusal (each save asks again).
    std::string refusal;
    std::string kind;
    // On refusal it returns empty and fills the refusal text and its kind; the kind keys the
    // once-only console message.
    const auto temp = curalis::platform::privateTemporaryDirectory(&refusal, &kind);
    if (!temp) {
        curalis::platform::sayRefusalOnce("log folder " + kind,
                                          "[AppDelegate] no private log folder, the log goes to the console only: " +
                                              refusal);
    }
    // An empty path is left when there is no private folder; otherwise the folder, "/" and the
    // executable name (empty if absent). The file name itself comes from BaseInformation's
    // appName, a separate source.
    c.logPath = temp ? temp->string() + "/" + getAppName().value_or("") : std::string();
    c.logFileName = appName;
    c.extension = "log";
    // A fresh random key each launch.
    c.logKey = curalis::platform::randomUuidString();
    c.appCode = appName;
    c.runType = 1;
    c.appName = appName;
    c.appVersion = info.appVersion().value_or("");
    c.useStoreCheck = false;
    IntegrationLogger::initializeWithConfigure(c);

    ZKErrorManagerConfigure e;
    e.serverAddress = kErrorCollectorAddress;
    e.productType = 1;
    e.engineType = 1;
    e.appType = "Viewer";
    e.appVersion = info.appVersion().value_or("");
    e.osType = "Linux";
    e.osVersion = info.macOSVersion().value_or("");
    e.osName = info.macOSFullVersion().value_or("");
    e.deviceModel = info.deviceModel().value_or("");
    e.logPackagePath = windowLogger().getCompressPath();
    // Sending is switched off straight after configuration, so reports only collect locally. The
    // log package path is the same compress path that the log-folder command opens.
    ZKErrorManager::initializeWithConfigure(e).setGlobalAllowSend(false);
}

std::string AppDelegate::deviceInformationLine()
{
    const BaseInformation& info = BaseInformation::sharedInstance();
    return "[AppDelegate] deviceModel: " + info.deviceModel().value_or("") +
           " | deviceCPUBrandName: " + info.deviceCPUBrandName().value_or("") +
           " | hostName: " + info.hostName().value_or("") + " | pcName: " + info.pcName().value_or("") +
           " | macOSVersion: " + info.macOSVersion().value_or("") +
           " | macOSFullVersion: " + info.macOSFullVersion().value_or("") +
           " | macOSBuildVersion: " + info.macOSBuildVersion().value_or("") +
           " |  appName: " + info.appName().value_or("") + " | appVersion: " + info.appVersion().value_or("") +
           " | appBuildVersion: " + info.appBuildVersion().value_or("") +
           " | appFullVersion: " + info.appFullVersion().value_or("");
}

void AppDelegate::applicationDidFinishLaunching()
{
    initAppLanguage();
    initializeApplication();
    // Runs after initializeApplication, which configured the logger this line is written through.
    windowLogger().swiftLogLevel(1, "0", deviceInformationLine());

    mainWindow_ = std::make_unique<MainWindow>(factory_);
    mainWindow_->setDelegate(this);
    // Each menu item is looked up by object name, and a missing one is skipped silently: renaming
    // it in the form drops its label and connection without any error.
    if (auto* menu = mainWindow_->findChild<QMenu*>("topmenuToolTitle"))
        menu->setTitle(localizedText("MMT_TOOLS"));
    if (auto* item = mainWindow_->findChild<QAction*>("menuitOpenLogFolder")) {
        item->setText(localizedText("MMT_LOGVIEW"));
        connect(item, &QAction::triggered, this, &AppDelegate::actionOpenLogFolder);
    }
    if (auto* item = mainWindow_->findChild<QAction*>("menuitPreferences")) {
        item->setText(localizedText("MMT_PREFERENCES"));
        connect(item, &QAction::triggered, this, &AppDelegate::actionShowPreferencesWindow);
    }
    // About keeps its text from the form; only its action is connected.
    if (auto* item = mainWindow_->findChild<QAction*>("menuitAbout"))
        connect(item, &QAction::triggered, this, &AppDelegate::actionOpenAbout);
    // A missing version leaves the title ending in a space.
    mainWindow_->setWindowTitle(QStringLiteral("Curalis for Farvela ") + qs(getAppVersion().value_or("")));
    mainWindow_->show();
}

void AppDelegate::actionOpenLogFolder()
{
    if (!fileManager_)
        fileManager_ = std::make_unique<ZKFileManager>();
    fileManager_->openFolder(windowLogger().getCompressPath());
}

void AppDelegate::actionShowPreferencesWindow()
{
    if (mainWindow_)
        mainWindow_->actionShowPreferencesWindow();
}

void AppDelegate::actionOpenAbout()
{
    // Made once and reshown on later calls; the printf is flushed at once so the line appears even
    // when stdout is a pipe.
    if (!aboutWindow_) {
        std::printf("AboutWindow\n");
        std::fflush(stdout);
        aboutWindow_ = new AboutWindow;
    }
    aboutWindow_->show();
    // The headless platform has no window stacking (and warns when asked).
    if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
        aboutWindow_->raise();
}
