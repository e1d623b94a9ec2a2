// The About window: the program's name, its version and a notice line with
// the current year. Not modal; the application keeps one and shows it again.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class AboutWindow;
}
class QLabel;

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr);
    ~AboutWindow() override;

    QLabel* appNameLabel() const;
    QLabel* versionInfoLabel() const;
    QLabel* copyrightLabel() const;

    // "Version " followed by the bundle's short version.
    QString getAppVersion() const;
    // The current year in the local time zone.
    static QString getCurrentYear();

private:
    void windowDidLoad();
    std::unique_ptr<Ui::AboutWindow> ui_;
};
