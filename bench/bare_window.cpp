// The reference for bench/launch: a bare Qt 6 Widgets window of the program's window's size,
// titled so that the bench can see it mapped, and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setFixedSize(570, 400);
    window.show();
    return QApplication::exec();
}
