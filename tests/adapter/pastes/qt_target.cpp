// A paste target on Qt 6 Widgets: one line edit, pasted into by Ctrl+V or its context menu's
// Paste. It reads the text expected from the first line of standard input (never from its
// arguments or environment) and, whenever the edit's text changes, prints only
// "pasted len=N match=0|1" (N in UTF-8 bytes). Prints "ready window=ID" once shown.

#include <QApplication>
#include <QLineEdit>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string expected;
    std::getline(std::cin, expected);
    QApplication app(argc, argv);
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("qt-paste-target"));
    edit.resize(600, 60);
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        const QByteArray pasted = text.toUtf8();
        say("pasted len=" + std::to_string(pasted.size()) +
            " match=" + (!expected.empty() && pasted.toStdString() == expected ? "1" : "0"));
    });
    edit.show();
    say("ready window=" + std::to_string(edit.winId()));
    return QApplication::exec();
}
