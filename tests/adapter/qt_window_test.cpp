// The Qt toolkit, scheduler and clipboard backends with real widgets, on the offscreen
// platform (run by tests/adapter/run-qt.sh). The window is built by the real controller
// through the real toolkit and measured from the widgets Qt laid out.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/factory.h"
#include "platform/linux/clipboard/qt_pasteboard.h"
#include "platform/linux/window/qt_desktop_look.h"
#include "platform/linux/window/qt_secure_field.h"
#include "platform/linux/window/qt_toolkit.h"
#include "platform/platform_words.h"
#include "tests/support/fake_authentication.h"
#include "tests/support/fake_keychain.h"
#include "ui/safe_controller.h"

namespace quorlen {
namespace {

// The QApplication for the whole run, made and owned by the first toolkit. Each test makes
// its own toolkit on top of it (a toolkit made while an application exists does not own it).
int appArgc = 1;
// Kept at namespace scope because a QApplication holds on to the argc and argv it was given for as
// long as it lives. The name is a writable char array, not a string literal, because argv is
// char**.
char appName[] = "adapter_qt_window_test";
char* appArgv[] = {appName, nullptr};

// A GoogleTest global environment: SetUp runs once before the first test and TearDown once after
// the last. That way the toolkit that creates the QApplication outlives every widget the tests
// make, and is destroyed only after all of them are gone.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { owner = makeSystemToolkit(appArgc, appArgv); }
    void TearDown() override { owner.reset(); }
    std::unique_ptr<Toolkit> owner;
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the environment, so the returned pointer is never read.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs `action` on the modal dialog as soon as one is up (polling the event loop), once.
void whenModal(std::function<void(QDialog*)> action) {
    // Parented to qApp, so a dialog that never appears still leaves the timer with an owner that
    // deletes it. The 5 ms interval keeps the wait for a modal short.
    auto* poll = new QTimer(qApp);
    poll->setInterval(5);
    // Passing poll as the context object ties the connection to the timer's life. The lambda takes
    // ownership of action, so the caller's captured references must stay valid until a dialog
    // shows.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action = std::move(action)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // A modal widget that is not yet visible is skipped, so the action never works on a dialog
        // Qt has not laid out.
        if (dialog == nullptr || !dialog->isVisible()) return;
        // The timer is stopped before action runs. That matters because action usually clicks a
        // button or opens a further modal, which can start or end an event loop; a nested call to
        // whenModal then starts a fresh poll, and this one can never fire twice. The timer is
        // still inside its own slot, so deletion is deferred rather than done at once.
        poll->stop();
        poll->deleteLater();
        action(dialog);
    });
    poll->start();
}

QString qs(std::string_view text) {
    // The explicit length lets a string_view that is not null-terminated, or that holds embedded
    // zeros, convert whole.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QPushButton* alertButton(QDialog* dialog, int response) {
    // Finds the button by the object name the toolkit gives each alert button, which carries its
    // response code. The first button added answers 1000 and the second 1001, as the alert cases
    // below check. The result is null when no such button exists.
    return dialog->findChild<QPushButton*>(QStringLiteral("alertButton-%1").arg(response));
}

void sendKey(QWidget* target, int key) {
    // Sends the events straight to the widget, synchronously, without going through the window's
    // focus handling. Only the target's own key handler sees them, unlike windowKey below.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Sends a key to the window of `field`, as the window system delivers it, with the field
// focused first.
void windowKey(SecureField* field, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
               const QString& text = QString()) {
    // Focus is moved first because a key sent to the window is dispatched to its focus widget. The
    // processEvents call lets activation and focus-in settle before the press arrives.
    if (QApplication::focusWidget() != field) {
        field->activateWindow();
        field->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
    }
    // Delivering to the QWindow rather than the widget sends the event through Qt's window
    // dispatch, where shortcuts, focus routing and a dialog's default button take part. This is
    // the path SecureFieldTakesNothingButTheWindowsKeys tells apart from keys sent straight to the
    // field.
    QWindow* window = field->window()->windowHandle();
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(window, &release);
}

// Types `text` into `field` one character (one code point) at a time.
void typeInto(SecureField* field, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        // Key_unknown with text makes the event carry only text, so no editing key is matched.
        windowKey(field, Qt::Key_unknown, Qt::NoModifier, text.mid(i, n));
        i += n - 1;
    }
}

void pasteInto(SecureField* field, const QString& text) {
    // Replaces whatever the system clipboard holds, then pastes it with Ctrl+V through the window,
    // as a user would.
    QGuiApplication::clipboard()->setText(text);
    windowKey(field, Qt::Key_V, Qt::ControlModifier);
}

// Copies the field's bytes out, so comparisons and failure messages work on an owned std::string.
std::string valueOf(const SecureTextField& field) { return std::string(field.utf8Value().view()); }

// Ends a loop that a broken test would leave running.
class Watchdog {
  public:
    // A single shot that fires only if the test's loop is still running after ms, 10 s by default.
    // ADD_FAILURE records the failure without aborting. QCoreApplication::exit ends the running
    // event loops with code 1, so a run() that expects 0 fails instead of hanging.
    explicit Watchdog(int ms = 10000) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [] {
            ADD_FAILURE() << "watchdog: the event loop did not end";
            QCoreApplication::exit(1);
        });
        timer_.start(ms);
    }

  private:
    // A member, so the timer stops when the Watchdog leaves the test's scope; a test that finishes
    // in time never sees it fire.
    QTimer timer_;
};

class QtTest : public ::testing::Test {
  protected:
    // Made while the environment's QApplication exists, so this toolkit does not own the
    // application and can be destroyed with each test.
    std::unique_ptr<Toolkit> toolkit = makeSystemToolkit(appArgc, appArgv);
    // Relies on makeSystemToolkit returning the Qt toolkit in this build. It is declared after
    // toolkit so it binds to an object that already exists.
    QtToolkit& qt = static_cast<QtToolkit&>(*toolkit);
};

// ---- the main window ----

class QtWindowTest : public QtTest {
  protected:
    testing::FakeKeychain keychain;
    testing::FakeAuthentication authentication;
    std::unique_ptr<Pasteboard> pasteboard = makeSystemPasteboard();
    std::unique_ptr<Scheduler> scheduler = makeSystemScheduler();
    const PlatformWords words = makeSystemPlatformWords();
    // Read through the lambda given to the controller on each call, so a test may change it after
    // SetUp but before the controller asks.
    bool gate = true;
    std::shared_ptr<SafeController> controller;

    void SetUp() override {
        // Every service is a member declared before the controller, so each reference handed over
        // here stays valid while the controller lives.
        controller = std::make_shared<SafeController>(Services{keychain, authentication, *toolkit,
                                                               *pasteboard, *scheduler, words,
                                                               [this] { return gate; }});
        toolkit->setDelegate(controller.get());
    }
    // The controller is released explicitly, before the services and the toolkit it refers to are
    // destroyed.
    void TearDown() override { controller.reset(); }

    // Launches with the gate open and lets Qt lay the window out.
    void launch() {
        // Calls the delegate hook directly instead of toolkit->run(), so the window is built
        // without entering the event loop. The tests then inspect it synchronously.
        controller->applicationDidFinishLaunching();
        QApplication::processEvents();
        // A second pass handles layout requests that the first pass can itself post, so geometry
        // is final before a test reads it.
        QApplication::processEvents();
    }
    QWidget* windowWidget() const {
        // This is null when the window was never made (as when the gate is closed) or when it is
        // not a Qt window.
        auto* window = dynamic_cast<QtWindow*>(controller->window.get());
        return window != nullptr ? window->widget() : nullptr;
    }
    // The stack is found through the pop-up it contains, which is its direct child.
    QWidget* mainStack() const { return qtWidget(controller->items)->parentWidget(); }
    std::vector<QWidget*> arranged(QWidget* stack) const {
        std::vector<QWidget*> out;
        auto* box = qobject_cast<QBoxLayout*>(stack->layout());
        // Walks the box layout in visual order and keeps only the items that are widgets, so
        // spacing and stretch items are dropped. A stack without a box layout yields an empty
        // list.
        for (int i = 0; box != nullptr && i < box->count(); ++i) {
            if (QWidget* w = box->itemAt(i)->widget()) out.push_back(w);
        }
        return out;
    }
};

TEST_F(QtWindowTest, ContentIsFixedAt570By400) {
    launch();
    QWidget* w = windowWidget();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->size(), QSize(570, 400));
    EXPECT_EQ(w->minimumSize(), QSize(570, 400));
    EXPECT_EQ(w->maximumSize(), QSize(570, 400));
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Quorlen \u00B7 On-device key safe"));
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(w->objectName(), QStringLiteral("window-1"));
    // Every constraint the window uses is one the Qt layout knows how to apply.
    EXPECT_EQ(qt.unappliedConstraints(), 0u);
}

TEST_F(QtWindowTest, WindowIsCentredOnThePrimaryScreen) {
    launch();
    QWidget* w = windowWidget();
    ASSERT_NE(w, nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The content area is centred (the frame is the window manager's).
    EXPECT_EQ(w->geometry().center(), area.center());
}

TEST_F(QtWindowTest, MainStackIsInset24AndSpans522) {
    launch();
    QWidget* stack = mainStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->parentWidget(), windowWidget());
    EXPECT_EQ(stack->x(), 24);
    EXPECT_EQ(stack->y(), 24);
    // 24 + 522 + 24 = 570, the fixed window width, so the stack has the same 24 px inset on both
    // sides.
    EXPECT_EQ(stack->width(), 522);
    // Hung from the top at its natural height: free space is left below it.
    EXPECT_LT(stack->geometry().bottom(), 400 - 24);
    // The object name is checked exactly as the toolkit assigns it.
    EXPECT_EQ(stack->objectName(), QStringLiteral("stackView-2"));
}

TEST_F(QtWindowTest, PopUpSpansTheStack) {
    launch();
    auto* combo = qobject_cast<QComboBox*>(qtWidget(controller->items));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->x(), 0);
    EXPECT_EQ(combo->width(), 522);
    // Checked against the live stack too, so a change to the inset shows up here as well as in the
    // fixed number.
    EXPECT_EQ(combo->width(), mainStack()->width());
    // The store is empty: nothing to select.
    EXPECT_EQ(combo->count(), 0);
    // With no items the selection is -1, not 0.
    EXPECT_EQ(controller->items->indexOfSelectedItem(), -1);
    controller->items->addItemWithTitle("A key");
    // Adding the first item selects it without any further call.
    EXPECT_EQ(controller->items->indexOfSelectedItem(), 0);
    // A very long name does not widen the pop-up or the window.
    controller->items->addItemWithTitle(std::string(120, 'W'));
    QApplication::processEvents();
    EXPECT_EQ(combo->width(), 522);
    EXPECT_EQ(windowWidget()->width(), 570);
    controller->items->removeAllItems();
    // Removing every item returns the selection to -1.
    EXPECT_EQ(controller->items->indexOfSelectedItem(), -1);
}

TEST_F(QtWindowTest, SixViewsTopToBottomSpaced18) {
    launch();
    const std::vector<QWidget*> views = arranged(mainStack());
    // The six views are heading, explanation, pop-up, button row, warning and status; only indices
    // 0, 1, 4 and 5 are labels.
    ASSERT_EQ(views.size(), 6u);
    auto* heading = qobject_cast<QLabel*>(views[0]);
    auto* explanation = qobject_cast<QLabel*>(views[1]);
    auto* warning = qobject_cast<QLabel*>(views[4]);
    auto* status = qobject_cast<QLabel*>(views[5]);
    ASSERT_TRUE(heading && explanation && warning && status);
    EXPECT_EQ(views[2], qtWidget(controller->items));
    EXPECT_EQ(views[5], qtWidget(controller->status));
    EXPECT_EQ(heading->text(), QStringLiteral("Your most powerful keys stay on this computer."));
    EXPECT_EQ(explanation->text(),
              qs("Stored in this device\u2019s protected keyring, not Quorlen\u2019s servers. Each "
                 "copy requires system authentication. There is no agent access, cloud sync, or "
                 "recovery on a replacement device. Keep an independent recovery copy."));
    EXPECT_TRUE(warning->text().startsWith(QStringLiteral("Copy only when necessary")));
    for (std::size_t i = 0; i + 1 < views.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(views[i]->x(), 0);
        // This is the gap from one view's bottom to the next view's top. For example, a view at y
        // 0 with height 22 puts the next one at y 40.
        EXPECT_EQ(views[i + 1]->y() - (views[i]->y() + views[i]->height()), 18);
    }
    for (QLabel* label : {heading, explanation, warning, status}) {
        // Plain text means any markup in a string is shown literally rather than interpreted.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_FALSE(heading->wordWrap());
    EXPECT_TRUE(explanation->wordWrap());
    EXPECT_TRUE(warning->wordWrap());
    EXPECT_TRUE(status->wordWrap());
    EXPECT_EQ(status->objectName(), QStringLiteral("wrappingLabel-1"));
}

TEST_F(QtWindowTest, HeadingIsBold18AndWarningSecondary) {
    launch();
    const std::vector<QWidget*> views = arranged(mainStack());
    ASSERT_EQ(views.size(), 6u);
    const QFont heading = views[0]->font();
    EXPECT_TRUE(heading.bold());
    // The size is checked in pixels, not points, so it does not depend on the screen's DPI.
    EXPECT_EQ(heading.pixelSize(), 18);
    EXPECT_FALSE(views[1]->font().bold());
    // The warning reads as secondary because it takes the palette's placeholder colour role, not a
    // separate colour.
    EXPECT_EQ(views[4]->foregroundRole(), QPalette::PlaceholderText);
    EXPECT_EQ(views[0]->foregroundRole(), QPalette::WindowText);
    EXPECT_EQ(views[1]->foregroundRole(), QPalette::WindowText);
}

TEST_F(QtWindowTest, WrappingLabelsWrapWithin522) {
    launch();
    const std::vector<QWidget*> views = arranged(mainStack());
    ASSERT_EQ(views.size(), 6u);
    for (std::size_t i : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(i);
        auto* label = qobject_cast<QLabel*>(views[i]);
        EXPECT_EQ(label->width(), 522);
        // The texts are longer than one line of 522 pixels.
        EXPECT_GT(label->height(), label->fontMetrics().height() * 3 / 2);
        // The label is at least as tall as Qt says the wrapped text needs at 522 px, so no line is
        // clipped.
        EXPECT_GE(label->height(), label->heightForWidth(522));
    }
    // A long status text wraps too, and the stack grows downward only.
    controller->status->setStringValue(std::string(300, 'x') + " end");
    QApplication::processEvents();
    // The stack stays at y 24, and the value reads back whole, not truncated.
    EXPECT_EQ(mainStack()->y(), 24);
    EXPECT_EQ(controller->status->stringValue(), std::string(300, 'x') + " end");
}

TEST_F(QtWindowTest, ButtonRowLeftToRightSpaced10) {
    launch();
    const std::vector<QWidget*> views = arranged(mainStack());
    ASSERT_EQ(views.size(), 6u);
    const std::vector<QWidget*> row = arranged(views[3]);
    ASSERT_EQ(row.size(), 3u);
    // The last title ends in an ellipsis character, not three dots.
    const char* titles[] = {"Add a key", "Copy for 20 seconds", "Delete\u2026"};
    const char* names[] = {"addKey", "copyKey", "deleteKey"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto* button = qobject_cast<QPushButton*>(row[i]);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(titles[i]));
        EXPECT_EQ(button->objectName(), QLatin1String(names[i]));
        // None of the row's buttons is a default button.
        EXPECT_FALSE(button->isDefault());
        if (i > 0) {
            // The 10 px gap is measured from one button's right edge to the next button's left
            // edge.
            EXPECT_EQ(row[i]->x() - (row[i - 1]->x() + row[i - 1]->width()), 10);
        }
    }
    EXPECT_EQ(row[0]->x(), 0);
    // The row sits at the leading edge at its natural width.
    EXPECT_EQ(views[3]->x(), 0);
    // Less than the stack's 522 px proves the row keeps its natural width rather than stretching.
    EXPECT_LT(views[3]->width(), 522);
}

TEST_F(QtWindowTest, GateFalseShowsTheAlertAndEndsTheLoop) {
    // With the gate closed, launch shows only the alert, so the watchdog guards a loop that would
    // otherwise wait for a click.
    gate = false;
    Watchdog watchdog;
    QString title, text;
    std::vector<QString> buttons;
    // Registered before run() because the alert opens from inside the loop's launch. The click on
    // 1000 answers it, and the controller then ends the loop.
    whenModal([&](QDialog* dialog) {
        title = dialog->findChild<QLabel*>(QStringLiteral("alertMessage"))->text();
        text = dialog->findChild<QLabel*>(QStringLiteral("alertInformative"))->text();
        for (auto* b : dialog->findChildren<QPushButton*>()) buttons.push_back(b->text());
        alertButton(dialog, 1000)->click();
    });
    EXPECT_EQ(toolkit->run(), 0);
    EXPECT_EQ(title, QStringLiteral("On-device safe unavailable"));
    EXPECT_EQ(text, QStringLiteral("This feature requires the correctly installed app and local "
                                   "device authentication. It will not fall back to a file or a "
                                   "cloud vault."));
    EXPECT_EQ(buttons, std::vector<QString>{QStringLiteral("OK")});
    // No main window is ever made when the gate refuses.
    EXPECT_EQ(controller->window, nullptr);
    EXPECT_TRUE(qt.terminated());
}

TEST_F(QtWindowTest, StoreTextsNameTheComputerAndItsKeyring) {
    // Both the read and the add calls fail with the same forced status. The number then appears in
    // the status text and in the refusal.
    keychain.forceStatus(testing::FakeKeychain::Call::copyMatching, status::notAvailable);
    keychain.forceStatus(testing::FakeKeychain::Call::add, status::notAvailable);
    launch();
    EXPECT_EQ(qobject_cast<QLabel*>(qtWidget(controller->status))->text(),
              QStringLiteral("Protected keyring is unavailable (-25291). Nothing was read."));

    // The add dialog, filled in and confirmed; the store then refuses the key.
    Watchdog watchdog;
    QString dialogText, refusal;
    std::vector<QString> buttons;
    whenModal([&](QDialog* dialog) {
        dialogText = dialog->findChild<QLabel*>(QStringLiteral("alertInformative"))->text();
        // Collects the buttons by response code, so the expected list reads in the order they were
        // added.
        for (int response : {1000, 1001}) buttons.push_back(alertButton(dialog, response)->text());
        // Fills every name and key field in the add dialog before it is confirmed.
        for (auto* field : dialog->findChildren<QLineEdit*>())
            field->setText(QStringLiteral("A name"));
        for (auto* field : dialog->findChildren<SecureField*>())
            typeInto(field, QStringLiteral("a key"));
        // Registered before Store is clicked, because the click leads straight to the refusal
        // alert, which runs modally inside this action. The outer poll is already stopped by then.
        whenModal([&](QDialog* alert) {
            refusal = alert->findChild<QLabel*>(QStringLiteral("alertInformative"))->text();
            alertButton(alert, 1000)->click();
        });
        alertButton(dialog, 1001)->click();
    });
    // Runs the add dialog's modal loop synchronously. Every capture above has therefore happened
    // by the time it returns.
    controller->addKey();
    EXPECT_EQ(dialogText, qs("This key stays in this computer\u2019s protected keyring. Nothing is "
                             "uploaded. Keep your own recovery copy before continuing."));
    EXPECT_EQ(buttons, (std::vector<QString>{QStringLiteral("Cancel"),
                                             QStringLiteral("Store on this computer")}));
    EXPECT_EQ(refusal, QStringLiteral("The keyring refused the required protection (-25291). No "
                                      "file or cloud fallback was used."));
}

TEST_F(QtWindowTest, ClosingTheWindowEndsTheLoop) {
    Watchdog watchdog;
    // Once launched (queued inside the loop), close the window as the user would.
    QMetaObject::invokeMethod(
        qApp,
        [this] {
            QMetaObject::invokeMethod(
                qApp, [this] { windowWidget()->close(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    EXPECT_EQ(toolkit->run(), 0);
    // Closing hides the window, but the controller keeps it, so the widget can still be inspected.
    ASSERT_NE(windowWidget(), nullptr);
    EXPECT_FALSE(windowWidget()->isVisible());
    EXPECT_TRUE(qt.terminated());
}

// ---- the application loop, on a recording delegate ----

class RecordingDelegate : public ApplicationDelegate {
  public:
    std::function<void()> onLaunch;
    int launches = 0;
    // This stays -1 until a launch records how many event loops were running at the time.
    int loopLevelAtLaunch = -1;
    int shouldTerminateAsked = 0;
    int willTerminate = 0;
    // The value returned when the last window closes, which decides whether the loop ends.
    bool answer = true;

    void applicationDidFinishLaunching() override {
        ++launches;
        loopLevelAtLaunch = QThread::currentThread()->loopLevel();
        if (onLaunch) onLaunch();
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override {
        ++shouldTerminateAsked;
        return answer;
    }
    void applicationWillTerminate() override { ++willTerminate; }
};

TEST_F(QtTest, RunLaunchesInsideTheLoopAndTerminateEndsIt) {
    RecordingDelegate delegate;
    toolkit->setDelegate(&delegate);
    Watchdog watchdog;
    delegate.onLaunch = [&] {
        toolkit->terminate();
        // A terminate called inside the launch hook still lets run() return 0 once control is back
        // in the loop.
        toolkit->terminate();  // once is enough: the second call does nothing
    };
    EXPECT_EQ(toolkit->run(), 0);
    EXPECT_EQ(delegate.launches, 1);
    EXPECT_GE(delegate.loopLevelAtLaunch, 1);
    EXPECT_EQ(delegate.willTerminate, 1);
    // The loop ended without any window closing, so the delegate was never asked.
    EXPECT_EQ(delegate.shouldTerminateAsked, 0);
    // A terminated application does not run again.
    EXPECT_EQ(toolkit->run(), 0);
    EXPECT_EQ(delegate.launches, 1);
}

// Runs the toolkit until its only window, minimized (which ends nothing) and then closed, has
// asked the delegate, which answers `answer`; the test itself terminates it 100 ms later if it
// still runs. Returns whether it still ran then.
bool runUntilTheOnlyWindowCloses(Toolkit& toolkit, RecordingDelegate& delegate, bool answer) {
    delegate.answer = answer;
    toolkit.setDelegate(&delegate);
    Watchdog watchdog;
    std::shared_ptr<Window> window;
    bool stillRunning = false;
    // The late terminate uses this local as its context. If the loop has already ended, the object
    // is destroyed on return and the pending timer is dropped with it, never touching a stale
    // toolkit.
    QObject timers;  // the late terminate goes with it, had the loop already ended
    delegate.onLaunch = [&] {
        window = toolkit.makeWindow(Rect{0, 0, 200, 100}, 7, 2, false);
        window->makeKeyAndOrderFront();
        auto* widget = static_cast<QtWindow&>(*window).widget();
        // Minimized first, so the delegate is asked only on the real close 20 ms later. With
        // answer true the loop ends there and stillRunning stays false; with false the 100 ms
        // timer sets it and terminates.
        widget->showMinimized();
        QTimer::singleShot(20, widget, [widget] { widget->close(); });
        QTimer::singleShot(100, &timers, [&] {
            stillRunning = true;
            toolkit.terminate();
        });
    };
    EXPECT_EQ(toolkit.run(), 0);
    // In both cases the delegate is asked exactly once and willTerminate fires exactly once.
    EXPECT_EQ(delegate.shouldTerminateAsked, 1);
    EXPECT_EQ(delegate.willTerminate, 1);
    // The window is released while the toolkit that made it still exists.
    window.reset();
    return stillRunning;
}

TEST_F(QtTest, LastWindowClosedAsksTheDelegate) {
    RecordingDelegate delegate;
    EXPECT_FALSE(runUntilTheOnlyWindowCloses(*toolkit, delegate, true));
}

TEST_F(QtTest, LastWindowClosedWithFalseKeepsRunning) {
    RecordingDelegate delegate;
    EXPECT_TRUE(runUntilTheOnlyWindowCloses(*toolkit, delegate, false));
}

// ---- alerts ----

struct AlertCase {
    // Also used as the test's name suffix by the generator passed to the instantiation.
    const char* name;
    std::function<void(QDialog*)> act;
    int expected;
};

class QtAlertTest : public QtTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(QtAlertTest, Responses) {
    auto alert = toolkit->makeAlert();
    alert->setMessageText("Permanently delete this device-only key?");
    alert->setInformativeText("This app cannot recover it.");
    alert->addButtonWithTitle("Cancel");
    alert->addButtonWithTitle("Delete");
    Watchdog watchdog;
    // Proves the dialog was actually found and checked, since runModal could otherwise return
    // through the watchdog without the action ever running.
    bool checked = false;
    whenModal([&](QDialog* dialog) {
        QPushButton* first = alertButton(dialog, 1000);
        QPushButton* second = alertButton(dialog, 1001);
        EXPECT_TRUE(first && second);
        if (first && second) {
            EXPECT_EQ(first->text(), QStringLiteral("Cancel"));
            EXPECT_EQ(second->text(), QStringLiteral("Delete"));
            // The first button added is the default one.
            EXPECT_TRUE(first->isDefault());
            EXPECT_FALSE(second->isDefault());
            // Right to left, the first added at the right.
            EXPECT_GT(first->x(), second->x());
        }
        EXPECT_TRUE(dialog->isModal());
        checked = true;
        GetParam().act(dialog);
    });
    // runModal blocks in its own loop until the dialog's action answers it, and returns that
    // button's code, or 0 when no button was chosen.
    EXPECT_EQ(alert->runModal(), GetParam().expected);
    EXPECT_TRUE(checked);
}

// Each case acts on the shown dialog in one way and names the code runModal must return. A Return
// sent to the second button still yields 1000, so the buttons do not take Return themselves.
// Escape and closing the window both yield 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, QtAlertTest,
    ::testing::Values(
        AlertCase{"FirstButton", [](QDialog* d) { alertButton(d, 1000)->click(); }, 1000},
        AlertCase{"SecondButton", [](QDialog* d) { alertButton(d, 1001)->click(); }, 1001},
        AlertCase{"ReturnPressesTheDefault", [](QDialog* d) { sendKey(d, Qt::Key_Return); }, 1000},
        AlertCase{"ReturnOnTheSecondButtonStillTheDefault",
                  [](QDialog* d) { sendKey(alertButton(d, 1001), Qt::Key_Return); }, 1000},
        AlertCase{"SpacePressesTheFocusedButton",
                  [](QDialog* d) {
                      QPushButton* b = alertButton(d, 1001);
                      b->setFocus();
                      sendKey(b, Qt::Key_Space);
                  },
                  1001},
        AlertCase{"EscapeIsNoButton", [](QDialog* d) { sendKey(d, Qt::Key_Escape); }, 0},
        AlertCase{"CloseIsNoButton", [](QDialog* d) { d->close(); }, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(QtTest, MessageAlertTexts) {
    auto alert = toolkit->makeAlert();
    alert->setMessageText("Not stored");
    alert->setInformativeText("Provide a name up to 120 characters and a key up to 32 KB.");
    alert->addButtonWithTitle("OK");
    Watchdog watchdog;
    whenModal([](QDialog* dialog) {
        auto* message = dialog->findChild<QLabel*>(QStringLiteral("alertMessage"));
        auto* informative = dialog->findChild<QLabel*>(QStringLiteral("alertInformative"));
        EXPECT_TRUE(message && informative);
        if (message && informative) {
            EXPECT_EQ(message->text(), QStringLiteral("Not stored"));
            EXPECT_TRUE(message->font().bold());
            // The message is bold and larger than the informative text.
            EXPECT_GT(message->font().pointSizeF(), informative->font().pointSizeF());
            EXPECT_EQ(informative->text(),
                      QStringLiteral("Provide a name up to 120 characters and a key up to 32 KB."));
        }
        // The dialog's window title repeats the message text.
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Not stored"));
        EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 1);
        sendKey(dialog, Qt::Key_Return);
    });
    EXPECT_EQ(alert->runModal(), 1000);
}

// ---- the key field ----

// A shown dialog holding one key field.
struct KeyFieldBed {
    // Declared first, so it is destroyed last, after the view that shares the field.
    QDialog dialog;
    std::shared_ptr<SecureTextField> view;
    SecureField* field;
    explicit KeyFieldBed(Toolkit& toolkit)
        : view(toolkit.makeSecureTextField(Rect{0, 0, 200, 26})), field(nullptr) {
        // The field is reparented into a shown dialog so it can take focus and receive keys
        // through a real window.
        field = dynamic_cast<SecureField*>(qtWidget(view));
        field->setParent(&dialog);
        view->setPlaceholderString("Master key or password");
        // The dialog is shown and events are processed, so the field is exposed before any key is
        // sent.
        dialog.show();
        QApplication::processEvents();
    }
};

TEST_F(QtTest, AccessoryFieldsAtTheirFramesAndTheSecureField) {
    auto alert = toolkit->makeAlert();
    alert->setMessageText("Add a device-only key");
    auto name = toolkit->makeTextField(Rect{0, 50, 420, 26});
    name->setPlaceholderString("Name (not a secret)");
    auto secret = toolkit->makeSecureTextField(Rect{0, 5, 420, 26});
    secret->setPlaceholderString("Master key or password");
    auto accessory = toolkit->makeView(Rect{0, 0, 420, 90});
    accessory->addSubview(name);
    accessory->addSubview(secret);
    alert->setAccessoryView(accessory);
    // setWindowSharingType is called here but not inspected.
    alert->setWindowSharingType(0);
    alert->addButtonWithTitle("Cancel");
    alert->addButtonWithTitle("Store on this computer");

    // A typed text with a two-byte, a three-byte and a four-byte character.
    const QString typed = QString::fromUtf8("k\u00E9y\u20AC\U0001F511");
    Watchdog watchdog;
    whenModal([&](QDialog* dialog) {
        QWidget* box = qtWidget(accessory);
        auto* nameEdit = qobject_cast<QLineEdit*>(qtWidget(name));
        auto* field = dynamic_cast<SecureField*>(qtWidget(secret));
        EXPECT_TRUE(box && nameEdit && field);
        if (box && nameEdit && field) {
            EXPECT_EQ(box->size(), QSize(420, 90));
            EXPECT_TRUE(dialog->isAncestorOf(box));
            // AppKit y = 50 (name) sits above y = 5 (secret): qtY = 90 - y - 26.
            EXPECT_EQ(nameEdit->geometry(), QRect(0, 14, 420, 26));
            EXPECT_EQ(field->geometry(), QRect(0, 59, 420, 26));
            EXPECT_EQ(nameEdit->placeholderText(), QStringLiteral("Name (not a secret)"));
            EXPECT_EQ(field->placeholderText(), QStringLiteral("Master key or password"));
            EXPECT_EQ(field->accessibleName(), QStringLiteral("Master key or password"));
            nameEdit->setText(QStringLiteral("My key"));
            typeInto(field, typed);
            // Five code points give five mask characters, although the text is six UTF-16 units.
            EXPECT_EQ(field->length(), 5);  // code points, one mask character each
        }
        alertButton(dialog, 1001)->click();
    });
    EXPECT_EQ(alert->runModal(), 1001);

    EXPECT_EQ(name->stringValue(), "My key");
    const QByteArray expected = typed.toUtf8();
    // The typed text is 1 + 2 + 1 + 3 + 4 = 11 UTF-8 bytes.
    EXPECT_EQ(secret->utf8Length(), static_cast<std::size_t>(expected.size()));
    EXPECT_EQ(valueOf(*secret), expected.toStdString());
    secret->clear();
    EXPECT_EQ(secret->utf8Length(), 0u);
    // After clear, both the length and the value are empty.
    EXPECT_TRUE(secret->utf8Value().empty());
}

TEST_F(QtTest, SecureFieldEncodesLikeQt) {
    KeyFieldBed bed(*toolkit);
    // Valid texts encode exactly as Qt's toUtf8 does.
    const QString texts[] = {QStringLiteral("x"), QString::fromUtf8("\u00E9\u20AC\U0001F511 end"),
                             QString(5000, QChar(0x00E9))};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.size());
        // Cleared each time because a paste inserts at the cursor instead of replacing the field's
        // contents.
        bed.view->clear();
        pasteInto(bed.field, text);
        const QByteArray expected = text.toUtf8();
        EXPECT_EQ(bed.view->utf8Length(), static_cast<std::size_t>(expected.size()));
        EXPECT_EQ(valueOf(*bed.view), expected.toStdString());
    }
    // Unpaired surrogates (only a paste brings them) become U+FFFD, as many as there are.
    bed.view->clear();
    // The trailing 0 ends the string for fromUtf16. The units are: a, a lone high surrogate, b, a
    // lone low surrogate, a valid pair, and a lone high surrogate at the end. That gives three
    // replacements, and the pair becomes one four-byte sequence.
    const char16_t units[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDD11, 0xD83D, 0};
    pasteInto(bed.field, QString::fromUtf16(units));
    const std::string_view expected =
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD\xF0\x9F\x94\x91\xEF\xBF\xBD";
    // 1 + 3 + 1 + 3 + 4 + 3 = 15 bytes.
    EXPECT_EQ(bed.view->utf8Length(), expected.size());
    EXPECT_EQ(valueOf(*bed.view), expected);
}

TEST_F(QtTest, FieldsHoldTextPastQtsDefaultLimitWhole) {
    // Qt's line edit cuts at 32,767 UTF-16 units by default; the add flow's own limit is
    // 32,768 bytes, so only an uncut text lets it refuse a longer key.
    KeyFieldBed bed(*toolkit);
    pasteInto(bed.field, QString(40000, QLatin1Char('k')));
    EXPECT_EQ(bed.view->utf8Length(), 40000u);
    typeInto(bed.field, QStringLiteral("z"));  // and a key typed after it
    // The typed z lands after the pasted text, at the cursor the paste left, making 40,001 bytes.
    EXPECT_EQ(bed.view->utf8Length(), 40001u);
    bed.view->clear();

    // 20,000 four-byte characters: 40,000 UTF-16 units, 80,000 bytes.
    QString wide;
    for (int i = 0; i < 20000; ++i) wide += QString::fromUtf8("\U0001F511");
    pasteInto(bed.field, wide);
    EXPECT_EQ(bed.view->utf8Length(), 80000u);
    bed.view->clear();

    auto name = toolkit->makeTextField(Rect{0, 0, 100, 20});
    auto* nameEdit = qobject_cast<QLineEdit*>(qtWidget(name));
    ASSERT_NE(nameEdit, nullptr);
    // The plain name field keeps the whole 40,000 characters as well, read back through
    // stringValue.
    nameEdit->insert(QString(40000, QLatin1Char('n')));
    EXPECT_EQ(name->stringValue().size(), 40000u);
}

TEST_F(QtTest, SecureFieldEditsAsALineEditDoes) {
    struct Key {
        int key;
        Qt::KeyboardModifiers modifiers;
    };
    const Key left{Qt::Key_Left, Qt::NoModifier}, right{Qt::Key_Right, Qt::NoModifier},
        home{Qt::Key_Home, Qt::NoModifier}, end{Qt::Key_End, Qt::NoModifier},
        backspace{Qt::Key_Backspace, Qt::NoModifier}, del{Qt::Key_Delete, Qt::NoModifier},
        shiftLeft{Qt::Key_Left, Qt::ShiftModifier}, shiftHome{Qt::Key_Home, Qt::ShiftModifier},
        selectAll{Qt::Key_A, Qt::ControlModifier}, wordBack{Qt::Key_Backspace, Qt::ControlModifier},
        wordDelete{Qt::Key_Delete, Qt::ControlModifier};
    struct Case {
        const char* name;
        // Each case starts from "abcdef" with the cursor after f, at position 6.
        std::vector<Key> keys;  // after "abcdef" was typed
        const char* typedAfter;
        std::string expected;
    };
    // For example, "left, left, backspace" moves the cursor to 4 and removes d, leaving abcef.
    // With no spaces the whole run counts as one word, so Ctrl+Backspace at position 4 removes
    // abcd and leaves ef.
    const Case cases[] = {
        {"backspace at the end", {backspace}, "", "abcde"},
        {"left, left, backspace", {left, left, backspace}, "", "abcef"},
        {"home, delete", {home, del}, "", "bcdef"},
        {"home, type", {home}, "X", "Xabcdef"},
        {"left, right, type", {left, left, right}, "X", "abcdeXf"},
        {"shift+left twice replaces", {shiftLeft, shiftLeft}, "XY", "abcdXY"},
        {"shift+home deletes all", {shiftHome, backspace}, "", ""},
        {"ctrl+a replaces", {selectAll}, "Z", "Z"},
        {"left over a selection lands at its start", {shiftLeft, shiftLeft, left}, "X", "abcdXef"},
        {"delete at the end does nothing", {del}, "", "abcdef"},
        {"ctrl+backspace deletes to the start", {left, left, wordBack}, "", "ef"},
        {"ctrl+delete deletes to the end", {left, left, wordDelete}, "", "abcd"},
        {"end after home", {home, end}, "X", "abcdefX"},
    };
    KeyFieldBed bed(*toolkit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared between cases, so each one starts from the same text and cursor.
        bed.view->clear();
        typeInto(bed.field, QStringLiteral("abcdef"));
        for (const Key& k : c.keys) windowKey(bed.field, k.key, k.modifiers);
        typeInto(bed.field, QString::fromUtf8(c.typedAfter));
        EXPECT_EQ(valueOf(*bed.view), c.expected);
    }
}

TEST_F(QtTest, SecureFieldTakesNothingButTheWindowsKeys) {
    KeyFieldBed bed(*toolkit);
    int returns = 0;
    auto* store = new QPushButton(QStringLiteral("Store"), &bed.dialog);
    store->setDefault(true);
    store->show();
    // Counts presses of the dialog's default button, so a Return that reaches it is seen.
    QObject::connect(store, &QPushButton::clicked, [&returns] { ++returns; });
    typeInto(bed.field, QStringLiteral("key"));

    // What an input method sends: a commit, and keys straight to the focused widget.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("agent"));
    // A commit from an input method is sent straight to the field; the value check below shows it
    // was not inserted.
    QApplication::sendEvent(bed.field, &commit);
    for (int key : {Qt::Key_Q, Qt::Key_Return}) {
        QKeyEvent forwarded(QEvent::KeyPress, key, Qt::NoModifier,
                            key == Qt::Key_Q ? QStringLiteral("q") : QStringLiteral("\r"));
        QApplication::sendEvent(bed.field, &forwarded);
        // Accepting the forwarded events stops them from propagating to the dialog, which is why
        // the forwarded Return presses nothing.
        EXPECT_TRUE(forwarded.isAccepted());
    }
    EXPECT_EQ(valueOf(*bed.view), "key");
    EXPECT_EQ(returns, 0) << "a forwarded Return pressed the default button";
    // The window's own Return still reaches the dialog.
    windowKey(bed.field, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    EXPECT_EQ(returns, 1);

    // Input methods are off and told nothing.
    EXPECT_FALSE(bed.field->testAttribute(Qt::WA_InputMethodEnabled));
    for (auto query : {Qt::ImSurroundingText, Qt::ImCurrentSelection, Qt::ImTextBeforeCursor,
                       Qt::ImTextAfterCursor, Qt::ImCursorPosition, Qt::ImCursorRectangle}) {
        QInputMethodQueryEvent asked(query);
        QApplication::sendEvent(bed.field, &asked);
        // Each query answers with an invalid value, so no text, cursor or selection is revealed to
        // an input method.
        EXPECT_FALSE(asked.value(query).isValid()) << query;
    }
    QInputMethodQueryEvent enabled(Qt::ImEnabled);
    QApplication::sendEvent(bed.field, &enabled);
    // The field also reports itself disabled for input methods and refuses drops.
    EXPECT_FALSE(enabled.value(Qt::ImEnabled).toBool());
    EXPECT_FALSE(bed.field->acceptDrops());
}

TEST_F(QtTest, SecureFieldShowsAssistiveTechnologyMaskCharactersOnlyAndTakesNoWrites) {
    KeyFieldBed bed(*toolkit);
    // The events Qt's bridge forwards need a bridge, which the offscreen platform has not:
    // the end-to-end tier listens to them. Here, what a client reads and writes.
    typeInto(bed.field, QStringLiteral("se"));
    // "se" typed and "cret" pasted make "secret"; the backspace then leaves "secre", five
    // characters.
    pasteInto(bed.field, QStringLiteral("cret"));
    windowKey(bed.field, Qt::Key_Backspace);
    const QChar mask = bed.field->maskCharacter();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(bed.field);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::EditableText);
    EXPECT_TRUE(a->state().passwordEdit);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Master key or password"));
    // The Value text is empty, so the Name is the only real text exposed.
    EXPECT_TRUE(a->text(QAccessible::Value).isEmpty());
    EXPECT_EQ(a->editableTextInterface(), nullptr);
    EXPECT_EQ(a->valueInterface(), nullptr);
    QAccessibleTextInterface* text = a->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), 5);
    // Five characters are reported, each one the mask, so a client reads the count but never the
    // text.
    EXPECT_EQ(text->text(0, 5), QString(5, mask));
    int start = 0, endOffset = 0;
    EXPECT_EQ(text->textAtOffset(2, QAccessible::CharBoundary, &start, &endOffset),
              QString(1, mask));
    // The whole run counts as one word, so a word query at the end returns all five masks.
    EXPECT_EQ(text->textAtOffset(5, QAccessible::WordBoundary, &start, &endOffset),
              QString(5, mask));

    // Writes from outside change nothing: the bridge's fallback for EditableText calls sets
    // the Value text.
    a->setText(QAccessible::Value, QStringLiteral("agent"));
    text->setCursorPosition(0);
    text->setSelection(0, 0, 5);
    // Neither the write nor the cursor and selection calls changed anything: the value and the
    // cursor (still at the end) are as typing left them.
    EXPECT_EQ(valueOf(*bed.view), "secre");
    EXPECT_EQ(bed.field->cursorPosition(), 5);
}

// ---- the desktop's look ----

// An _XSETTINGS_SETTINGS property holding Gtk/FontName, Net/ThemeName, an integer and a
// colour, in the given byte order.
std::vector<std::uint8_t> xsettingsProperty(bool bigEndian) {
    // Builds the property as the XSETTINGS format lays it out: a byte-order byte, three unused
    // bytes, a serial, a setting count, and then each setting.
    std::vector<std::uint8_t> out;
    // u16 and u32 write in the byte order chosen, which is the only thing that differs between the
    // two results.
    auto u8 = [&](unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); };
    auto u16 = [&](unsigned v) {
        if (bigEndian) {
            u8(v >> 8);
            u8(v & 0xFF);
        } else {
            u8(v & 0xFF);
            u8(v >> 8);
        }
    };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8((v >> (8 * (bigEndian ? 3 - i : i))) & 0xFF);
    };
    auto padded = [&](std::string_view text) {
        for (char c : text) u8(static_cast<unsigned char>(c));
        while (out.size() % 4 != 0) u8(0);
    };
    // The leading byte is 1 when the data is big-endian and 0 when it is little-endian. The serial
    // is 7 and the count is 4, matching the four settings written below.
    u8(bigEndian ? 1 : 0), u8(0), u8(0), u8(0);
    u32(7), u32(4);
    for (auto [name, value] :
         {std::pair{"Gtk/FontName", "Cantarell 11"}, std::pair{"Net/ThemeName", "Adwaita-dark"}}) {
        // Type 1 is a string. After it come an unused byte, the name length, the padded name, the
        // last-change serial 7, then the value length and the padded value.
        u8(1), u8(0), u16(static_cast<unsigned>(std::strlen(name))), padded(name), u32(7);
        u32(static_cast<std::uint32_t>(std::strlen(value))), padded(value);
    }
    // Type 0 is an integer: the value 1200 follows the serial directly.
    u8(0), u8(0), u16(19), padded("Net/CursorBlinkTime"), u32(7), u32(1200);
    // Type 2 is a colour: four 16-bit components follow the serial.
    u8(2), u8(0), u16(14), padded("Gtk/ColorThing"), u32(7);
    u16(1), u16(2), u16(3), u16(4);  // red, blue, green, alpha
    return out;
}

TEST(DesktopLook, ReadsXSettingsInEitherByteOrderAndRefusesCutData) {
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian);
        const std::vector<std::uint8_t> data = xsettingsProperty(bigEndian);
        const auto settings = parseXSettings(data);
        ASSERT_EQ(settings.size(), 4u);
        EXPECT_EQ(std::get<std::string>(settings.at("Gtk/FontName")), "Cantarell 11");
        EXPECT_EQ(std::get<std::string>(settings.at("Net/ThemeName")), "Adwaita-dark");
        EXPECT_EQ(std::get<std::int32_t>(settings.at("Net/CursorBlinkTime")), 1200);
        // The wire order is red, blue, green, alpha = 1, 2, 3, 4. Read as red, green, blue, alpha,
        // that gives {1, 3, 2, 4}, which proves the parser maps the components.
        EXPECT_EQ((std::get<std::array<std::uint16_t, 4>>(settings.at("Gtk/ColorThing"))),
                  (std::array<std::uint16_t, 4>{1, 3, 2, 4}));
        // A cut inside the header (3 bytes), one in the middle, and one a single byte short all
        // yield an empty map, not a partial one.
        for (std::size_t cut : {std::size_t{3}, data.size() / 2, data.size() - 1}) {
            EXPECT_TRUE(parseXSettings(std::span(data.data(), cut)).empty()) << cut;
        }
    }
}

TEST(DesktopLook, ChoosesFontAndDarknessAsGtkAndQtsGtkThemeDo) {
    using S = DesktopSettings;
    struct Case {
        const char* name;
        S desktop, file;
        const char* gtkTheme;
        const char* font;
        bool dark;
    };
    // Each case gives the desktop's settings, the settings file and GTK_THEME, plus the font and
    // darkness expected. The desktop wins over the file, and GTK_THEME wins over both for
    // darkness. A "dark" variant marks darkness only as a suffix or a variant, never as part of a
    // longer word.
    const Case cases[] = {
        {"nothing set: GTK's defaults", {}, {}, "", "Sans 10", false},
        {"the settings manager",
         {"DejaVu Serif 13", "Adwaita", {}, {}},
         {},
         "",
         "DejaVu Serif 13",
         false},
        {"a dark theme name", {{}, "Adwaita-dark", {}, {}}, {}, "", "Sans 10", true},
        {"a variant in the name", {{}, "Yaru:Dark", {}, {}}, {}, "", "Sans 10", true},
        {"the desktop over the file",
         {"A 9", "Adwaita", {}, {}},
         {"B 12", "Adwaita-dark", {}, {}},
         "",
         "A 9",
         false},
        {"the file alone", {}, {"B 12", "Adwaita-dark", {}, {}}, "", "B 12", true},
        {"the file prefers dark", {{}, "Adwaita", {}, {}}, {{}, {}, true, {}}, "", "Sans 10", true},
        {"GTK_THEME first", {{}, "Adwaita-dark", {}, {}}, {}, "Adwaita", "Sans 10", false},
        {"GTK_THEME dark", {}, {}, "Adwaita:dark", "Sans 10", true},
        {"GNOME's dark style", {{}, "Adwaita", {}, "prefer-dark"}, {}, "", "Sans 10", true},
        {"a name merely containing dark", {{}, "Darkness", {}, {}}, {}, "", "Sans 10", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopLook look = chooseDesktopLook(c.desktop, c.file, c.gtkTheme);
        EXPECT_EQ(look.fontName, c.font);
        EXPECT_EQ(look.dark, c.dark);
    }
}

TEST_F(QtTest, LookIsQtsOwnFontAndFusionPalette) {
    const QFont cantarell = fontFromGtkName("Cantarell 11");
    EXPECT_EQ(cantarell.family(), QStringLiteral("Cantarell"));
    EXPECT_EQ(cantarell.pointSize(), 11);
    // As Qt's GNOME themes read it: everything before the last space is the family, and the
    // size is cut to whole points.
    const QFont bold = fontFromGtkName("Noto Sans Bold 10.5");
    EXPECT_EQ(bold.family(), QStringLiteral("Noto Sans Bold"));
    // "Noto Sans Bold 10.5" splits at its last space, and 10.5 points is cut to 10.
    EXPECT_EQ(bold.pointSize(), 10);

    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    ASSERT_NE(fusion, nullptr);
    // The light palette is exactly Fusion's standard palette.
    EXPECT_EQ(fusionPalette(false), fusion->standardPalette());
    const QPalette dark = fusionPalette(true);
    // What Qt's GTK theme gave for Adwaita-dark, measured.
    EXPECT_EQ(dark.color(QPalette::Window).name(), QStringLiteral("#323232"));
    EXPECT_EQ(dark.color(QPalette::WindowText).name(), QStringLiteral("#f0f0f0"));
    EXPECT_EQ(dark.color(QPalette::Base).name(), QStringLiteral("#242424"));
    EXPECT_EQ(dark.color(QPalette::Text).name(), QStringLiteral("#f0f0f0"));
    EXPECT_EQ(dark.color(QPalette::Highlight).name(), QStringLiteral("#308cc6"));
}

TEST_F(QtTest, LabelsShowPlainTextAndButtonsLiteralAmpersands) {
    auto label = toolkit->labelWithString("<b>not bold</b>");
    // The markup is kept verbatim in the value, and the label shows it as plain text.
    EXPECT_EQ(label->stringValue(), "<b>not bold</b>");
    EXPECT_EQ(qobject_cast<QLabel*>(qtWidget(label))->textFormat(), Qt::PlainText);
    int pressed = 0;
    auto button = toolkit->buttonWithTitle("Save & go", "go", [&] { ++pressed; });
    auto* push = qobject_cast<QPushButton*>(qtWidget(button));
    ASSERT_NE(push, nullptr);
    // The ampersand is doubled so Qt shows it literally instead of treating it as a mnemonic
    // marker. The click still reaches the action once.
    EXPECT_EQ(push->text(), QStringLiteral("Save && go"));
    push->click();
    EXPECT_EQ(pressed, 1);
}

// ---- scheduler ----

TEST(QtSchedulerTest, TimerFiresOnceAndInvalidatedDoesNot) {
    auto scheduler = makeSystemScheduler();
    int fired = 0, cancelled = 0;
    QEventLoop loop;
    std::shared_ptr<Timer> dropped = scheduler->scheduledTimer(0.05, [&] {
        ++fired;
        loop.quit();
    });
    // After the reset, only the scheduler still refers to the timer, and the firing below shows it
    // runs anyway.
    dropped.reset();  // the loop keeps a scheduled timer, as a run loop does
    auto gone = scheduler->scheduledTimer(0.01, [&] { ++cancelled; });
    gone->invalidate();
    // Exits with 1 if the 50 ms timer never fires, so the EXPECT on 0 fails instead of the test
    // hanging.
    QTimer::singleShot(5000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), 0);
    // A second 100 ms wait gives time for a repeat firing or a firing of the invalidated timer,
    // either of which would be counted.
    QTimer::singleShot(100, &loop, [&] { loop.quit(); });
    loop.exec();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
    // Invalidating an already invalidated timer is called once more at the end.
    gone->invalidate();
}

TEST(QtSchedulerTest, MainQueueFromAnotherThread) {
    auto scheduler = makeSystemScheduler();
    QEventLoop loop;
    std::atomic<bool> ranOnMain{false};
    const auto mainId = std::this_thread::get_id();
    std::thread([&] {
        scheduler->submitToMainQueue([&] {
            ranOnMain = std::this_thread::get_id() == mainId;
            loop.quit();
        });
    }).join();
    QTimer::singleShot(5000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), 0);
    EXPECT_TRUE(ranOnMain.load());
}

// ---- clipboard (in-process on offscreen; the X11 clipboard is tested under Xvfb) ----

TEST(QtPasteboardTest, WritesOneMimeDataWithMarkersAndCountsOthersChanges) {
    auto pasteboard = makeSystemPasteboard();
    QClipboard* board = QGuiApplication::clipboard();
    // The starting value is read first, so the later checks compare deltas rather than absolute
    // counts.
    const std::int64_t start = pasteboard->changeCount();

    PasteboardItem item;
    item.setString("s3cret", NSPasteboardTypeString);
    // The marker types carry empty data; only whether they are present is checked.
    item.setData({}, kConcealedType);
    item.setData({}, kTransientType);
    std::vector<PasteboardItem> items;
    items.push_back(std::move(item));
    pasteboard->clearContents();
    EXPECT_TRUE(pasteboard->writeObjects(std::move(items)));
    // The write changes the clipboard, but the count is unchanged, so only changes made by others
    // count.
    EXPECT_EQ(pasteboard->changeCount(), start);  // own changes do not count

    const QMimeData* mime = board->mimeData(QClipboard::Clipboard);
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->data(QStringLiteral("text/plain")), QByteArray("s3cret"));
    EXPECT_EQ(mime->text(), QStringLiteral("s3cret"));
    EXPECT_TRUE(mime->hasFormat(qs(kConcealedType)));
    EXPECT_TRUE(mime->hasFormat(qs(kTransientType)));
    // The text goes out as text/plain, and KDE's password-manager hint is set to "secret". The
    // pasteboard type name itself is never written as a MIME format.
    EXPECT_EQ(mime->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    EXPECT_FALSE(mime->hasFormat(qs(NSPasteboardTypeString)));

    // Our own copy is cleared.
    pasteboard->clearContents();
    const QMimeData* after = board->mimeData(QClipboard::Clipboard);
    // After clearing, the clipboard either has no data at all or has no text, depending on the
    // platform.
    EXPECT_TRUE(after == nullptr || !after->hasText());
    EXPECT_EQ(pasteboard->changeCount(), start);

    // Someone else's content is counted and never cleared.
    board->setText(QStringLiteral("other"), QClipboard::Clipboard);
    // A write from outside the pasteboard raises the count by one.
    EXPECT_EQ(pasteboard->changeCount(), start + 1);
    pasteboard->clearContents();
    // clearContents leaves content it did not write untouched.
    EXPECT_EQ(board->text(QClipboard::Clipboard), QStringLiteral("other"));
    // Empties the clipboard so later tests start from nothing.
    board->clear(QClipboard::Clipboard);
}

}  // namespace
}  // namespace quorlen
