// The program: the Qt application, the main queue bound to its event loop,
// and the application delegate that builds the window.
#include <QApplication>

#include "AppDelegate.h"
#include "Executors.h"
#include "UiSupport.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("CuralisFVMac"));
    QtMainQueue mainQueue(&app);
    curalis::platform::setMainQueue(&mainQueue);
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const int code = app.exec();
    // Leaving the loop without closing the window (a session ending) goes
    // the same way as closing it: no thread is joined.
    AppTerminator::terminateNow();
    return code;
}
