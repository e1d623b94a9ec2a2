/*
 * Loads each popup's window once: ensureWindowLoaded runs awakeFromNib, then windowDidLoad, then
 * pins the size. A top-most popup sets its own level to 101 before turning on the process-wide
 * level lock; from then on setWindowLevel on any popup only logs, until some popup ends its
 * session through willStopModalWithCode, which turns the lock off.
 */
#include "ZKPopupWindowController.h"

#include <QLayout>

#include <atomic>
#include <syslog.h>

namespace {
// One flag for the whole process, so a lock taken by one popup blocks level changes of all popups.
std::atomic<bool> g_levelLock{false};
}

void fixWindowSize(QWidget* window)
{
    if (QLayout* layout = window->layout()) {
        // Grows the window to at least the layout's hint, then drops the layout's constraint so
        // later text changes cannot resize it.
        window->resize(window->size().expandedTo(layout->sizeHint()));
        layout->setSizeConstraint(QLayout::SetNoConstraint);
    }
    window->setMinimumSize(window->size());
}

ZKPopupWindowController::ZKPopupWindowController(QWidget* parent) : QDialog(parent)
{
    setWindowModality(Qt::ApplicationModal);
}

void ZKPopupWindowController::setWindowLevel(std::int64_t level)
{
    // Checked before level_ is stored, so under the lock both the stored level and the
    // stays-on-top flag keep their old values.
    if (g_levelLock.load()) {
        ::syslog(LOG_NOTICE, "prevent set level : %ld", static_cast<long>(level));
        return;
    }
    level_ = level;
    setWindowFlag(Qt::WindowStaysOnTopHint, level > 0);
}

void ZKPopupWindowController::ensureWindowLoaded()
{
    if (loaded_)
        return;
    // Set before the hooks run, so a hook that calls ensureWindowLoaded again returns at once.
    loaded_ = true;
    awakeFromNib();
    windowDidLoad();
    fixWindowSize(this);
}

void ZKPopupWindowController::awakeFromNib() { collectionBehavior_ = kCollectionBehavior; }

void ZKPopupWindowController::windowDidLoad()
{
    if (isTopMost_) {
        // The level must be set before swizzleRegist: once the lock is on, this popup's own
        // request would only be logged.
        setWindowLevel(kPopUpMenuLevel);
        raise();
        swizzleRegist();
        isSwizzleMode_ = true;
    } else {
        setWindowLevel(kFloatingLevel);
        raise();
    }
}

int ZKPopupWindowController::runModal()
{
    ensureWindowLoaded();
    return exec();
}

void ZKPopupWindowController::closeWindowWithCancel()
{
    hide();
    willStopModalWithCode(0);
}

void ZKPopupWindowController::closeWindowWithConfirm()
{
    hide();
    willStopModalWithCode(1);
}

void ZKPopupWindowController::willStopModalWithCode(int code)
{
    if (isTopMost_ || isSwizzleMode_) {
        swizzleUnregist();
        isSwizzleMode_ = false;
    }
    done(code);
}

void ZKPopupWindowController::reject() { closeWindowWithCancel(); }

bool ZKPopupWindowController::levelLockOn() { return g_levelLock.load(); }

// Like an exchange of two method bodies, registering twice swaps them back.
void ZKPopupWindowController::swizzleRegist()
{
    ::syslog(LOG_NOTICE, "swizzleRegist");
    // Toggles rather than sets: a second top-most popup loading while the first still holds the
    // lock turns it off.
    g_levelLock.store(!g_levelLock.load());
}

void ZKPopupWindowController::swizzleUnregist()
{
    ::syslog(LOG_NOTICE, "swizzleUnregist");
    g_levelLock.store(false);
}
