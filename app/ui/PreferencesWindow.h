// The preferences window: the user-interface language. Applying another
// language stores it for the next launch only, starts a new instance and
// ends this one; the same language or Close just end the session.
#pragma once

#include <functional>
#include <memory>

#include "ZKPopupWindowController.h"

namespace Ui {
class PreferencesWindow;
}
class QComboBox;
class QLabel;
class QPushButton;

class PreferencesWindow : public ZKPopupWindowController {
    Q_OBJECT
public:
    explicit PreferencesWindow(QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    QLabel* languageLabel() const;
    QComboBox* languageComboBox() const;
    QPushButton* confirmBtn() const;
    QPushButton* cancelBtn() const;
    QLabel* guidContents() const;

    // Runs the relaunch (start the new instance, end this one) now or later,
    // when what must not be cut short has ended. Without a gate it runs at once.
    using RelaunchGate = std::function<void(std::function<void()> relaunch)>;
    void setRelaunchGate(RelaunchGate gate) { relaunchGate_ = std::move(gate); }

public slots:
    void actionEnterConfirm();
    void actionCancel();

protected:
    void windowDidLoad() override;

private:
    std::unique_ptr<Ui::PreferencesWindow> ui_;
    RelaunchGate relaunchGate_;
};
