// Another program for the Wayland tier: a full-screen window that holds the keyboard focus.
// On a press of the C key it copies the text given as its argument, as a user copying in
// another program does; on a press of the V key it pastes, as the user pasting into it does,
// and says only how many bytes it got and whether they are the text expected, which it reads
// from the first line of its standard input (never from its arguments or environment, which
// other programs of the user can read). Prints "focused", "unfocused", "copied" and
// "pasted len=N match=0|1" on standard output.

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Window : public QWidget {
  public:
    Window(QString text, QByteArray expected)
        : text_(std::move(text)), expected_(std::move(expected)) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_C) {
            QGuiApplication::clipboard()->setText(text_, QClipboard::Clipboard);
            say("copied");
        } else if (event->key() == Qt::Key_V) {
            const QByteArray pasted =
                QGuiApplication::clipboard()->text(QClipboard::Clipboard).toUtf8();
            say("pasted len=" + std::to_string(pasted.size()) +
                " match=" + (!expected_.isEmpty() && pasted == expected_ ? "1" : "0"));
        }
    }

  private:
    QString text_;
    QByteArray expected_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string expected;
    std::getline(std::cin, expected);
    QApplication app(argc, argv);
    Window window(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("other text"),
                  QByteArray::fromStdString(expected));
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState s) {
        say(s == Qt::ApplicationActive ? "focused" : "unfocused");
    });
    window.showFullScreen();
    return QApplication::exec();
}
