// Base of the small modal windows (alert, error popup, preferences). A popup
// runs as an application-modal session whose code tells how it ended:
// confirm 1, cancel or close 0. Its window "loads" once, on first use:
// subclasses fill their widgets in windowDidLoad(), after the texts the
// caller set beforehand.
//
// Window levels are kept as numbers (3 floating, 8 modal panel, 101 pop-up
// menu); any level above 0 keeps the window above the others. In top-most
// mode the popup also turns on the process-wide level lock, under which level
// requests of every popup are only logged.
#pragma once

#include <QDialog>

#include <cstdint>

// Sizes a top-level window once for its content and keeps its size
// constraints fixed from then on: texts that change later do not resize the
// window (and the window system is not asked to move its limits).
void fixWindowSize(QWidget* window);

class ZKPopupWindowController : public QDialog {
    Q_OBJECT
public:
    static constexpr std::int64_t kFloatingLevel = 3;
    static constexpr std::int64_t kModalPanelLevel = 8;
    static constexpr std::int64_t kPopUpMenuLevel = 101;
    // Full-screen auxiliary, full-screen none, disallows tiling.
    static constexpr std::int64_t kCollectionBehavior = 4864;

    explicit ZKPopupWindowController(QWidget* parent = nullptr);

    bool isTopMost() const { return isTopMost_; }
    void setIsTopMost(bool value) { isTopMost_ = value; }  // before the window loads
    bool isSwizzleMode() const { return isSwizzleMode_; }

    std::int64_t windowLevel() const { return level_; }
    // Applies the level unless the level lock is on (then only logs it).
    void setWindowLevel(std::int64_t level);
    std::int64_t collectionBehavior() const { return collectionBehavior_; }

    // Loads the window once (windowDidLoad); later calls do nothing.
    void ensureWindowLoaded();
    bool isWindowLoaded() const { return loaded_; }

    // Runs the window as an application-modal session; returns its code.
    int runModal();

    void closeWindowWithCancel();
    void closeWindowWithConfirm();
    // Turns a lock this popup holds off, then ends its session with `code`.
    void willStopModalWithCode(int code);

    // The process-wide level lock.
    static bool levelLockOn();
    static void swizzleRegist();
    static void swizzleUnregist();

protected:
    virtual void awakeFromNib();
    virtual void windowDidLoad();
    void setCollectionBehavior(std::int64_t value) { collectionBehavior_ = value; }
    // The close control and Escape.
    void reject() override;

private:
    bool isSwizzleMode_ = false;
    bool isTopMost_ = false;
    bool loaded_ = false;
    std::int64_t level_ = 0;
    std::int64_t collectionBehavior_ = 0;
};
