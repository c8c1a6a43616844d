// Any Qt program of the user: what Qt does with QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS
// when nothing removes them. Opens the display and ends.
#include <QtGui/QGuiApplication>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    return 0;
}
