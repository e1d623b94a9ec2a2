// The application delegate: at launch it fixes the interface language,
// configures the logger and the error reporter (sending off), writes the
// device line, titles the menu and shows the main window. It answers the
// three menu commands: open the log folder, Preferences, About.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MainWindow.h"

#include "AboutWindow.h"
class ZKFileManager;

class AppDelegate : public QObject, public MainWindowDelegate {
    Q_OBJECT
public:
    explicit AppDelegate(MainWindow::ViewModelFactory factory = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    // Sets appLanguage from the preferred languages and consumes a language
    // chosen in Preferences for one launch.
    void initAppLanguage();
    void initializeApplication() override;

    static std::optional<std::string> getAppVersion();
    static std::optional<std::string> getAppName();
    // "ko" 0, "ja" 1, "zh" 2, anything else 3, judged by the part before
    // the first "-" of the first preferred language ("en" for none).
    static std::int64_t languageIndex(const std::vector<std::string>& preferred);
    // The device-information line, eleven values in a fixed order.
    static std::string deviceInformationLine();

    MainWindow* mainWindow() const { return mainWindow_.get(); }
    AboutWindow* aboutWindow() const { return aboutWindow_; }

public slots:
    void actionOpenLogFolder();
    void actionShowPreferencesWindow();
    void actionOpenAbout();

private:
    MainWindow::ViewModelFactory factory_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<ZKFileManager> fileManager_;
    QPointer<AboutWindow> aboutWindow_;
};
