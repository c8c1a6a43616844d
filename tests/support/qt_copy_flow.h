#pragma once
// The copy flow for the test programs that play the owner's side (the paste tier's owner,
// the Wayland tier's probe): the real controller on the system toolkit, the Qt clipboard and
// scheduler, with the fake store holding one key and the fake authentication granting it;
// and the line protocol they speak with the test that drives them.

#include <QObject>
#include <QSocketNotifier>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "platform/factory.h"
#include "platform/linux/clipboard/qt_pasteboard.h"
#include "platform/linux/window/qt_scheduler.h"
#include "platform/platform_words.h"
#include "tests/support/fake_authentication.h"
#include "tests/support/fake_keychain.h"
#include "ui/safe_controller.h"

namespace quorlen::testing {

// Prints `line` and a newline on standard output at once.
inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The controller, the application's delegate, with `key` stored for `account` under `label`.
// The toolkit comes first (it makes the application the others need) and the controller
// last, so that it ends before the services it runs on.
class QtCopyFlow {
  public:
    QtCopyFlow(int& argc, char** argv, std::string account, std::string label, std::string_view key)
        : toolkit(makeSystemToolkit(argc, argv)) {
        keychain.plantKey(std::move(account), std::move(label), key);
        controller = std::make_shared<SafeController>(Services{
            keychain, authentication, *toolkit, pasteboard, scheduler, words, [] { return true; }});
        toolkit->setDelegate(controller.get());
    }
    QtCopyFlow(const QtCopyFlow&) = delete;
    QtCopyFlow& operator=(const QtCopyFlow&) = delete;

    std::unique_ptr<Toolkit> toolkit;
    QtPasteboard pasteboard;
    QtScheduler scheduler;
    FakeKeychain keychain;
    FakeAuthentication authentication;
    const PlatformWords words = makeSystemPlatformWords();
    std::shared_ptr<SafeController> controller;
};

// Hands each command read from standard input to `command` while the event loop runs; stops
// listening at the end of the input.
class StandardInputCommands {
  public:
    explicit StandardInputCommands(std::function<void(const std::string&)> command)
        : command_(std::move(command)) {
        QObject::connect(&input_, &QSocketNotifier::activated, [this] {
            char buffer[64];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
            if (n <= 0) {
                input_.setEnabled(false);
                return;
            }
            command_(std::string(buffer, static_cast<std::size_t>(n)));
        });
    }
    StandardInputCommands(const StandardInputCommands&) = delete;
    StandardInputCommands& operator=(const StandardInputCommands&) = delete;

  private:
    std::function<void(const std::string&)> command_;
    QSocketNotifier input_{STDIN_FILENO, QSocketNotifier::Read};
};

}  // namespace quorlen::testing
