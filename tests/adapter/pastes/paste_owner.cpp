// The owner's side of the paste tier: this program's copy flow as it runs on X11, the real
// controller on the Qt toolkit, clipboard (with its selection gate) and scheduler; the fake
// store and authentication supply the key. The key is the first line of standard input
// (never an argument or the environment, which other programs of the user can read); the
// lines after it are commands:
//   - "copy": the controller copies the key, as the owner's Copy button does;
//   - "clear": the controller's clear, as at the end of the 20 seconds;
//   - "state": whether the clipboard still holds the copy.
// Prints "ready window=ID" once its window is shown, then one line per command: "copied
// STATUS", "cleared STATUS", "state ours=0|1"; never the key.

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <string>

#include <unistd.h>

#include "tests/support/qt_copy_flow.h"

namespace {

constexpr const char* kAccount = "5C1E9A2B-7D3F-4A8E-9B6C-1D2E3F4A5B6C";

// The first line of standard input, read a byte at a time so nothing after it is taken from
// the commands that follow.
std::string firstLine() {
    std::string line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    using quorlen::testing::say;
    std::string key = firstLine();
    if (key.empty()) {
        say("no key on standard input");
        return 2;
    }
    quorlen::testing::QtCopyFlow flow(argc, argv, kAccount, "Paste key", key);
    key.assign(key.size(), '\0');
    auto& controller = *flow.controller;

    quorlen::testing::StandardInputCommands commands([&](const std::string& command) {
        if (command.rfind("copy", 0) == 0) {
            controller.copyKey();
            say("copied " + controller.status->stringValue());
        } else if (command.rfind("clear", 0) == 0) {
            controller.clearClipboard();
            say("cleared " + controller.status->stringValue());
        } else if (command.rfind("state", 0) == 0) {
            say(std::string("state ours=") + (flow.pasteboard.holdsOwnWrite() ? "1" : "0"));
        }
    });

    // Ready once the window is on screen: the test activates it by this id before a copy.
    QTimer shown;
    QObject::connect(&shown, &QTimer::timeout, [&] {
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->isExposed()) {
                shown.stop();
                say("ready window=" + std::to_string(window->winId()));
                return;
            }
        }
    });
    shown.start(50);
    return flow.toolkit->run();
}
