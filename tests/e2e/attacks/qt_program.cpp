// Any Qt program of the user: what Qt does with QT_PLUGIN_PATH, QT_QPA_GENERIC_PLUGINS and
// the user's font settings when nothing removes them. Opens the display, measures a line of
// text in the default font and ends.
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QFontMetrics metrics(QGuiApplication::font());
    return metrics.horizontalAdvance(QStringLiteral("text")) > 0 ? 0 : 1;
}
