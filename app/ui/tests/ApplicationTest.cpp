// Start-up (language, configuration, device line, title, menus),
// Preferences with its relaunch, About, and the strings tables.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <fstream>
#include <regex>
#include <set>

#include "AboutWindow.h"
#include "AppDelegate.h"
#include "Bundle.h"
#include "IntegrationLogger.h"
#include "LocalizationKeys.h"
#include "PreferencesWindow.h"
#include "Settings.h"
#include "StringsTable.h"
#include "TestHarness.h"
#include "WindowTestSupport.h"
#include "localizable.h"
#include "model/CuralisShareData.h"

namespace {

using curalis::platform::Settings;
using windowtest::waitFor;
using windowtest::whenModal;

// Removes both language keys so each test starts with no stored language choice and leaves none
// behind.
void clearLanguageSettings()
{
    Settings::shared().remove("AppleLanguages");
    Settings::shared().remove("UseLocalLanguage");
}

TEST(AppLanguage, FirstPreferredLanguageChoosesTheIndex)
{
    // Only the first preferred language counts: ja-JP before en-US gives 1, both Chinese scripts
    // give 2 and ko gives 0. Any other language, or an empty list, gives 3, the same index the
    // Preferences combo shows while English is active.
    const std::vector<std::pair<std::vector<std::string>, std::int64_t>> cases = {
        {{"ja-JP", "en-US"}, 1}, {{"zh-Hant-TW"}, 2}, {{"zh-Hans"}, 2}, {{"ko"}, 0},
        {{"fr-FR"}, 3},          {{"pt-BR"}, 3},      {{}, 3},          {{"en"}, 3},
    };
    for (const auto& [languages, index] : cases)
        EXPECT_EQ(AppDelegate::languageIndex(languages), index) << (languages.empty() ? "(none)" : languages.front());
}

// A stored list only sets the language for one launch when UseLocalLanguage holds a true Boolean.
// Then the list is removed and the flag turns false, so the next launch follows the system again.
TEST(AppLanguage, AChoiceFromPreferencesHoldsForOneLaunch)
{
    auto& settings = Settings::shared();
    clearLanguageSettings();
    // The list is stored with ja first, so by the index rule the launch should choose Japanese.
    settings.setStringList("AppleLanguages", {"ja", "en"});
    settings.setBoolean("UseLocalLanguage", true);
    AppDelegate app;
    app.initAppLanguage();
    EXPECT_EQ(CuralisShareData::sharedInstance().appLanguage(), CuralisShareData::LanguageJapanese);
    EXPECT_EQ(localizableLanguage(), "ja");  // fixed for this launch
    EXPECT_FALSE(settings.stringList("AppleLanguages").has_value());
    EXPECT_EQ(settings.boolean("UseLocalLanguage"), false);

    // Without the flag (or with a value that is not a Boolean) nothing is consumed.
    for (bool asText : {false, true}) {
        // The list still decides the language below: ko gives Korean. Without a true Boolean flag,
        // though, it stays stored.
        settings.setStringList("AppleLanguages", {"ko"});
        if (asText)
            settings.setString("UseLocalLanguage", "yes");
        else
            settings.remove("UseLocalLanguage");
        app.initAppLanguage();
        EXPECT_EQ(CuralisShareData::sharedInstance().appLanguage(), CuralisShareData::LanguageKorean);
        EXPECT_EQ(settings.stringList("AppleLanguages"), std::vector<std::string>{"ko"});
    }
    clearLanguageSettings();
    // Undoes the language that the first launch fixed, so later tests do not run under Japanese.
    resetLocalizable();
}

TEST(AppDelegateStart, ConfiguresTheLoggerTitlesTheWindowAndWritesTheDeviceLine)
{
    clearLanguageSettings();
    // The factory builds a view model with no check runner and a resource lookup that never finds
    // a file. That is enough for the window to open and be titled.
    AppDelegate app([] {
        // No real checks: nothing here presses Start.
        return std::make_unique<MainViewModel>(nullptr, [](const std::string&, const std::string&) {
            return std::optional<std::filesystem::path>{};
        });
    });
    app.applicationDidFinishLaunching();
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_EQ(app.mainWindow()->windowTitle().toStdString(),
              "Curalis for Farvela " + curalis::platform::Bundle::main().shortVersion());
    EXPECT_EQ(app.mainWindow()->findChild<QMenu*>("topmenuToolTitle")->title().toStdString(), localizable("MMT_TOOLS"));

    // The logger must already be configured once applicationDidFinishLaunching returns.
    const auto configure = IntegrationLogger::sharedInstance()->configure();
    EXPECT_EQ(configure.logVersion, "v3");
    EXPECT_EQ(configure.productCode, "FV");
    EXPECT_EQ(configure.runType, 1);
    EXPECT_EQ(configure.storeDay, 30);
    EXPECT_NE(configure.logPath.find("/CuralisFVMac"), std::string::npos);
    // Keeps the first key so the test can require initializeApplication to set up the logger again
    // with a different logKey.
    const std::string firstKey = configure.logKey;
    app.initializeApplication();
    EXPECT_NE(IntegrationLogger::sharedInstance()->configure().logKey, firstKey);

    const std::string line = AppDelegate::deviceInformationLine();
    const std::vector<std::string> labels = {"deviceModel: ", " | deviceCPUBrandName: ", " | hostName: ", " | pcName: ",
                                             " | macOSVersion: ", " | macOSFullVersion: ", " | macOSBuildVersion: ",
                                             " |  appName: ", " | appVersion: ", " | appBuildVersion: ",
                                             " | appFullVersion: "};
    // The labels must appear in this order: each search starts just past the previous match, so a
    // label cannot be matched inside earlier text. The double space before appName is part of the
    // expected line.
    std::size_t at = 0;
    for (const auto& label : labels) {
        const std::size_t found = line.find(label, at);
        ASSERT_NE(found, std::string::npos) << label;
        at = found + label.size();
    }
    // rfind with position 0 only matches at the start, so this is a starts-with check on the
    // prefix.
    EXPECT_EQ(line.rfind("[AppDelegate] ", 0), 0u);
}

TEST(AboutWindowTest, ShowsNameVersionAndYearAndIsMadeOnce)
{
    AppDelegate app;
    app.actionOpenAbout();
    AboutWindow* first = app.aboutWindow();
    ASSERT_NE(first, nullptr);
    app.actionOpenAbout();
    EXPECT_EQ(app.aboutWindow(), first);
    EXPECT_EQ(first->appNameLabel()->text().toStdString(), "CuralisFVMac");
    EXPECT_EQ(first->versionInfoLabel()->text().toStdString(),
              "Version " + curalis::platform::Bundle::main().shortVersion());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(first->versionInfoLabel()->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.7);
    EXPECT_TRUE(first->copyrightLabel()->text().contains(QString::number(QDate::currentDate().year())));
}

// Resets the relaunch and terminate counters and sets English, so every test expects combo index 3
// and counts of zero.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearLanguageSettings();
        windowtest::terminateCount = 0;
        windowtest::relaunchCount = 0;
        CuralisShareData::sharedInstance().setAppLanguage(CuralisShareData::LanguageEnglish);
    }
    void TearDown() override
    {
        clearLanguageSettings();
        CuralisShareData::sharedInstance().setAppLanguage(CuralisShareData::LanguageEnglish);
    }
};

TEST_F(PreferencesTest, ApplyingTheSameLanguageOnlyClosesTheWindow)
{
    PreferencesWindow prefs;
    // The callback acts on the dialog once runModal has it showing. It checks four entries, the
    // English index 3 and a fixed list, then confirms.
    whenModal<PreferencesWindow>([](PreferencesWindow* p) {
        EXPECT_EQ(p->languageComboBox()->count(), 4);
        EXPECT_EQ(p->languageComboBox()->currentIndex(), 3);
        EXPECT_FALSE(p->languageComboBox()->isEditable());
        EXPECT_EQ(p->windowTitle().toStdString(), localizable("DIALOG_TITLE_OPTION"));
        QTest::mouseClick(p->confirmBtn(), Qt::LeftButton);
    });
    // Confirming gives 1, but with the language unchanged nothing is stored and nothing relaunches
    // or terminates.
    EXPECT_EQ(prefs.runModal(), 1);
    EXPECT_FALSE(Settings::shared().stringList("AppleLanguages").has_value());
    EXPECT_FALSE(Settings::shared().boolean("UseLocalLanguage").has_value());
    EXPECT_EQ(windowtest::relaunchCount.load(), 0);
    EXPECT_EQ(windowtest::terminateCount.load(), 0);
}

TEST_F(PreferencesTest, ApplyingAnotherLanguageStoresItRelaunchesAndEnds)
{
    struct Case {
        int index;
        std::vector<std::string> stored;
    };
    // Each combo index maps to a stored list that begins with the chosen language and ends with
    // en, for example 2 stores zh-Hans then en. The chosen index also becomes appLanguage, so the
    // language values match the combo order.
    for (const Case& c : {Case{2, {"zh-Hans", "en"}}, Case{0, {"ko", "en"}}, Case{1, {"ja", "en"}}}) {
        SCOPED_TRACE(c.index);
        // The fixture runs SetUp only once per test, so it is called again here. Without this the
        // counters would reach 2 and 3 by the last case, and the language would no longer start as
        // English.
        SetUp();
        PreferencesWindow prefs;
        whenModal<PreferencesWindow>([&](PreferencesWindow* p) {
            p->languageComboBox()->setCurrentIndex(c.index);
            QTest::mouseClick(p->confirmBtn(), Qt::LeftButton);
        });
        EXPECT_EQ(prefs.runModal(), 1);
        EXPECT_EQ(Settings::shared().stringList("AppleLanguages"), c.stored);
        EXPECT_EQ(Settings::shared().boolean("UseLocalLanguage"), true);
        EXPECT_EQ(CuralisShareData::sharedInstance().appLanguage(), c.index);
        EXPECT_EQ(windowtest::relaunchCount.load(), 1);
        EXPECT_EQ(windowtest::terminateCount.load(), 1);
    }
}

// Picking Korean and then leaving by the close control or by Cancel both give 0. In either case
// nothing is stored and no relaunch happens.
TEST_F(PreferencesTest, ClosingOrCancelStoresNothing)
{
    for (bool viaClose : {true, false}) {
        PreferencesWindow prefs;
        whenModal<PreferencesWindow>([&](PreferencesWindow* p) {
            p->languageComboBox()->setCurrentIndex(0);
            if (viaClose)
                p->close();
            else
                QTest::mouseClick(p->cancelBtn(), Qt::LeftButton);
        });
        EXPECT_EQ(prefs.runModal(), 0);
        EXPECT_FALSE(Settings::shared().stringList("AppleLanguages").has_value());
        EXPECT_EQ(windowtest::relaunchCount.load(), 0);
    }
}

// Opening Preferences twice from the main window must run two modal sessions. After each one, no
// PreferencesWindow child is left under the window.
TEST_F(PreferencesTest, EachRequestFromTheWindowBuildsANewPreferencesWindow)
{
    MainWindow window([] {
        return std::make_unique<MainViewModel>(nullptr, [](const std::string&, const std::string&) {
            return std::optional<std::filesystem::path>{};
        });
    });
    window.show();
    std::vector<PreferencesWindow*> seen;
    for (int i = 0; i < 2; ++i) {
        whenModal<PreferencesWindow>([&](PreferencesWindow* p) {
            seen.push_back(p);
            QTest::mouseClick(p->cancelBtn(), Qt::LeftButton);
        });
        window.actionShowPreferencesWindow();
        EXPECT_EQ(window.findChildren<PreferencesWindow*>().size(), 0);  // released after the session
    }
    ASSERT_EQ(seen.size(), 2u);
}

// ---- strings tables

std::set<std::string> keysOf(const std::filesystem::path& file, std::vector<std::string>& texts)
{
    // A file that cannot be read counts as empty text, so the parse checks and the key comparisons
    // fail rather than the test stopping.
    const std::string content = curalis::testing::readFile(file).value_or("");
    const auto table = curalis::platform::StringsTable::parse(content);
    EXPECT_TRUE(table.ok()) << file << ": " << table.error();
    std::set<std::string> keys;
    // Matches a quoted, non-empty key at the start of a line, followed by an equals sign. The test
    // finds keys by this line scan alone, apart from the parser.
    static const std::regex entry(R"re(^\s*"([^"]+)"\s*=)re");
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) {
            // insert reports false for a key already seen, so a key defined twice in one file is
            // flagged.
            EXPECT_TRUE(keys.insert(m[1]).second) << file << ": " << m[1] << " twice";
            texts.push_back(table.lookup(m[1]));
        }
    }
    // The line scan and the parser must agree on the number of entries, so neither can skip one
    // the other sees.
    EXPECT_EQ(keys.size(), table.size()) << file;
    return keys;
}

TEST(StringsTables, EveryLanguageHoldsExactlyTheKeysTheCodeUses)
{
    // Putting the key list into a set drops any duplicates, so the size comparison fails if the
    // list names a key twice.
    const std::set<std::string> used(localizationKeys().begin(), localizationKeys().end());
    ASSERT_EQ(used.size(), localizationKeys().size());
    const auto bundle = curalis::testing::sourceDir() / "app" / "resources" / "bundle";
    // The same four languages the Preferences combo offers. Each must hold every key the code uses
    // and no others.
    for (const char* language : {"ko", "ja", "zh-Hans", "en"}) {
        SCOPED_TRACE(language);
        std::vector<std::string> texts;
        const auto keys = keysOf(bundle / (std::string(language) + ".lproj") / "CuralisLocalizable.strings", texts);
        for (const auto& key : used)
            EXPECT_TRUE(keys.count(key)) << "missing " << key;
        for (const auto& key : keys)
            EXPECT_TRUE(used.count(key)) << "stray " << key;
        // Every text must be non-empty and hold no percent sign.
        for (const auto& text : texts) {
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find('%'), std::string::npos) << text;
        }
    }
}

TEST(StringsTables, KeysWrittenInTheSourcesAreInTheList)
{
    const std::set<std::string> used(localizationKeys().begin(), localizationKeys().end());
    // Matches a localizable or localizedText call whose argument is a literal key of capitals,
    // digits and underscores.
    static const std::regex call(R"re((?:localizable|localizedText)\("([A-Z0-9_]+)"\))re");
    // Matches a table entry of a name, a Kind and two keys, where the first key may be nullptr.
    // Then capture group 1 does not match.
    static const std::regex table(R"re(\{"[A-Za-z]+", Kind::\w+, (?:"([A-Z_]+)"|nullptr), "([A-Z_]+)"\})re");
    std::set<std::string> seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(curalis::testing::sourceDir() / "app")) {
        const auto ext = entry.path().extension();
        // Only application .cpp files are scanned. Any path with a tests folder is skipped, so
        // keys used only by tests need not be in the list.
        if (ext != ".cpp" || entry.path().string().find("/tests/") != std::string::npos)
            continue;
        const std::string text = curalis::testing::readFile(entry.path()).value_or("");
        for (const std::regex* re : {&call, &table}) {
            for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
                for (std::size_t g = 1; g < it->size(); ++g) {
                    // Skips the group left unmatched by a nullptr entry, so an empty string is
                    // never checked as a key.
                    if (!(*it)[g].matched)
                        continue;
                    seen.insert((*it)[g].str());
                    EXPECT_TRUE(used.count((*it)[g].str())) << entry.path() << ": " << (*it)[g].str();
                }
            }
        }
    }
    // The scan does see both kinds of use.
    EXPECT_TRUE(seen.count("CMD_BTN_TITLE_START"));
    EXPECT_TRUE(seen.count("LOG_LOCAL_MSG_SYSINFO_PARTIAL"));
}

}  // namespace
