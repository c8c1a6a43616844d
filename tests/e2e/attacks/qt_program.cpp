// Any Qt program of the user: what Qt does with QT_PLUGIN_PATH, QT_QPA_GENERIC_PLUGINS and
// the files in the user's folders the toolkit reads, when nothing stops it. Measures a line of
// text in the default font, shows a window for a moment (which loads the pointer's shape from
// the cursor theme) and ends.
#include <QtCore/QTimer>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QFontMetrics metrics(QGuiApplication::font());
    if (metrics.horizontalAdvance(QStringLiteral("text")) <= 0) return 1;
    QWindow window;
    window.resize(100, 100);
    window.setCursor(Qt::ArrowCursor);
    window.show();
    QTimer::singleShot(300, &app, &QCoreApplication::quit);
    return QGuiApplication::exec();
}
