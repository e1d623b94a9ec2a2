#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Curalis for Farvela 8.1.2"));
    window.resize(960, 640);
    window.show();
    return app.exec();
}
