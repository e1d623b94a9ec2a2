/*
 * Lets the user pick the interface language from four entries and, on Apply, stores the choice and
 * restarts the program. windowDidLoad fills the texts and the combo box, selecting the row whose
 * index equals the shared app language. actionEnterConfirm compares the selected row with that
 * language. Only on a change does it write the settings, close the window and run the relaunch,
 * either at once or through the gate set by setRelaunchGate. Cancel only closes the window.
 */
#include "PreferencesWindow.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Settings.h"
#include "UiSupport.h"
#include "model/CuralisShareData.h"
#include "ui_PreferencesWindow.h"

namespace {

// Pairs the line printed to standard output with the language list written to the AppleLanguages
// setting for one combo-box index.
struct LanguageChoice {
    const char* consoleLine;
    std::vector<std::string> languages;
};

// Indices 0, 1 and 2 give Korean, Japanese and Chinese, each followed by en. Any other index,
// including 3, gives English followed by ko.
LanguageChoice choiceFor(int index)
{
    switch (index) {
    case 0: return {"LANGUAGE_KOREAN", {"ko", "en"}};
    case 1: return {"LANGUAGE_JAPANESE", {"ja", "en"}};
    case 2: return {"LANGUAGE_CHINESEN", {"zh-Hans", "en"}};
    default: return {"LANGUAGE_ENGLISH", {"en", "ko"}};
    }
}

}  // namespace

PreferencesWindow::PreferencesWindow(QWidget* parent) : ZKPopupWindowController(parent), ui_(new Ui::PreferencesWindow)
{
    ui_->setupUi(this);
    connect(ui_->confirmBtn, &QPushButton::clicked, this, &PreferencesWindow::actionEnterConfirm);
    connect(ui_->cancelBtn, &QPushButton::clicked, this, &PreferencesWindow::actionCancel);
}

PreferencesWindow::~PreferencesWindow() = default;

QLabel* PreferencesWindow::languageLabel() const { return ui_->languageLabel; }
QComboBox* PreferencesWindow::languageComboBox() const { return ui_->languageComboBox; }
QPushButton* PreferencesWindow::confirmBtn() const { return ui_->confirmBtn; }
QPushButton* PreferencesWindow::cancelBtn() const { return ui_->cancelBtn; }
QLabel* PreferencesWindow::guidContents() const { return ui_->guidContents; }

void PreferencesWindow::windowDidLoad()
{
    ZKPopupWindowController::windowDidLoad();
    setWindowTitle(localizedText("DIALOG_TITLE_OPTION"));
    ui_->languageLabel->setText(localizedText("LANGUAGE_TITLE"));
    ui_->guidContents->setText(localizedText("LANGUAGE_DESC"));
    ui_->languageComboBox->setFocusPolicy(Qt::NoFocus);
    ui_->languageComboBox->setEditable(false);
    ui_->languageComboBox->clear();
    // The position of each entry is the index that choiceFor and setAppLanguage later receive, so
    // reordering these keys changes which language each row selects.
    for (const char* key : {"LANGUAGE_000", "LANGUAGE_001", "LANGUAGE_002", "LANGUAGE_003"})
        ui_->languageComboBox->addItem(localizedText(key));
    // The stored language value is used directly as the row index, so its numbering must match the
    // entry order above.
    ui_->languageComboBox->setCurrentIndex(static_cast<int>(CuralisShareData::sharedInstance().appLanguage()));
    ui_->confirmBtn->setText(localizedText("CMD_BTN_TITLE_APPLY"));
    ui_->cancelBtn->setText(localizedText("CMD_BTN_TITLE_CLOSE"));
}

void PreferencesWindow::actionEnterConfirm()
{
    // With no row selected (index -1) the choice falls back to English, which then goes through
    // the same comparison as any other row.
    int selected = ui_->languageComboBox->currentIndex();
    if (selected < 0)
        selected = static_cast<int>(CuralisShareData::LanguageEnglish);
    auto& share = CuralisShareData::sharedInstance();
    // Picking the language already in use only closes the window with result 1. Nothing is written
    // and no relaunch happens.
    if (selected == share.appLanguage()) {
        hide();
        done(1);
        return;
    }
    auto& settings = curalis::platform::Settings::shared();
    settings.setBoolean("UseLocalLanguage", true);
    const LanguageChoice choice = choiceFor(selected);
    std::printf("%s\n", choice.consoleLine);
    std::fflush(stdout);
    // The range check stores English for any index outside 0..3.
    share.setAppLanguage(selected >= 0 && selected <= 3 ? selected : CuralisShareData::LanguageEnglish);
    // The settings file is written through before the new instance reads it.
    settings.setStringList("AppleLanguages", choice.languages);
    closeWindowWithConfirm();
    // The relaunch starts the new instance before ending this one. A gate may hold it until
    // running work has ended, but the window is already closed either way.
    auto relaunch = [] {
        AppRelauncher::relaunch();
        AppTerminator::terminateNow();
    };
    if (relaunchGate_)
        relaunchGate_(relaunch);
    else
        relaunch();
}

void PreferencesWindow::actionCancel() { closeWindowWithCancel(); }
