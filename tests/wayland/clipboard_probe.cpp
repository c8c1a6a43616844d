// This program's copy flow as it runs in a desktop session: the real controller on the Qt
// toolkit, clipboard and scheduler, started with the session's environment so the toolkit
// chooses its platform as the program does; the fake store and authentication supply the
// secret. Driven by tests/wayland/bed.py:
//   - a press of the K key in its window copies the key (a copy follows the user's input);
//   - "state" on standard input prints whether its window has the focus, whether the
//     clipboard still holds the copy, and the change count against the one recorded;
//   - "clear" on standard input stands for a delete attempt (the controller's clear);
//   - SIGTERM ends it as closing the window does.
// It prints one line per event on standard output, and "status TEXT" whenever the status line
// changes after it was first set; never the secret.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <string>

#include "tests/support/qt_copy_flow.h"

namespace {

using quorlen::testing::say;

// The same test value as in bed.py.
constexpr const char* kSecret = "wayland-probe-\u00E9\u20AC-secret";
constexpr const char* kAccount = "0F8E2C5A-1B3D-4E6F-8A9B-0C1D2E3F4A5B";

class CopyOnKey : public QObject {
  public:
    explicit CopyOnKey(quorlen::SafeController& controller) : controller_(controller) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_K && !pressed_) {
            pressed_ = true;  // a key press reaches every widget on its way up
            QTimer::singleShot(0, this, [this] {
                pressed_ = false;
                controller_.copyKey();
                say("copied " + controller_.status->stringValue());
            });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    quorlen::SafeController& controller_;
    bool pressed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    quorlen::testing::QtCopyFlow flow(argc, argv, kAccount, "Key", kSecret);
    auto& controller = *flow.controller;
    auto& pasteboard = flow.pasteboard;

    CopyOnKey copyOnKey(controller);
    qApp->installEventFilter(&copyOnKey);

    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState s) {
        say(s == Qt::ApplicationActive ? "focused" : "unfocused");
    });

    // The copy's end, by the timer or otherwise, and every later change of the status line.
    bool pending = false;
    std::string shown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool now = controller.clipboardGeneration.has_value();
        if (pending && !now) say("cleared");
        pending = now;
        const std::string line = controller.status->stringValue();
        if (line != shown) {
            if (!shown.empty()) say("status " + line);
            shown = line;
        }
    });
    watch.start(50);

    quorlen::testing::StandardInputCommands commands([&](const std::string& command) {
        if (command.rfind("state", 0) == 0) {
            // Ownership first: a count read before it could miss a loss the server reports
            // between the two, and say "not ours" beside a count that has not moved.
            const bool ours = pasteboard.holdsOwnWrite();
            const std::int64_t count = pasteboard.changeCount();
            const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
            say("state active=" + std::to_string(active ? 1 : 0) + " ours=" +
                std::to_string(ours ? 1 : 0) + " count=" + std::to_string(count) + " recorded=" +
                (controller.clipboardGeneration ? std::to_string(*controller.clipboardGeneration)
                                                : std::string("none")));
        } else if (command.rfind("clear", 0) == 0) {
            controller.clearClipboard();
            say("cleared");
        }
    });

    QTimer::singleShot(0, [&] {
        say("ready platform=" + QGuiApplication::platformName().toStdString() +
            " canClear=" + (pasteboard.canClear() ? "1" : "0"));
    });
    const int code = flow.toolkit->run();
    say("exited");
    return code;
}
