// Waiting for the owner's answer while the window stays drawn and its timers fire (an
// earlier copy is still cleared after its 20 seconds), as a modal dialog waits.

// GLib first: Qt's keyword macros clash with its headers otherwise.
#include <glib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "platform/linux/window/qt_answer_wait.h"

namespace quorlen {
namespace {

// Swallows the user's input while installed: the window takes no new action while the
// owner is being asked. Input held back instead would run stale clicks afterwards.
class InputBlocker final : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::Wheel:
            case QEvent::TouchBegin:
            case QEvent::Shortcut:
            case QEvent::ShortcutOverride:
                return true;
            default:
                return false;
        }
    }
};

// Disables the application's windows while it lives. Not all input comes as events: an
// accessibility client's "press" clicks a button directly, and a flow started that way
// inside this wait would run a wait of its own within it (and one of them would end on
// the other's answer). A disabled button takes no such action. The focus returns after.
class WindowsDisabled {
  public:
    WindowsDisabled() {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
        focus_ = QApplication::focusWidget();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isEnabled()) continue;
            window->setEnabled(false);
            disabled_.emplace_back(window);
        }
    }
    ~WindowsDisabled() {
        for (const QPointer<QWidget>& window : disabled_) {
            if (window) window->setEnabled(true);
        }
        if (focus_ && focus_->isEnabled()) focus_->setFocus(Qt::OtherFocusReason);
    }
    WindowsDisabled(const WindowsDisabled&) = delete;
    WindowsDisabled& operator=(const WindowsDisabled&) = delete;

  private:
    std::vector<QPointer<QWidget>> disabled_;
    QPointer<QWidget> focus_;
};

class QtAnswerWait final : public AnswerWait {
  public:
    void run() override {
        if (woken_) {
            woken_ = false;
            return;
        }
        const WindowsDisabled disabled;
        InputBlocker blocker;
        QCoreApplication::instance()->installEventFilter(&blocker);
        QEventLoop loop;
        loop_ = &loop;
        // Ends by wake(), or when the application quits: QCoreApplication::exit ends every
        // running event loop, this one included.
        loop.exec();
        loop_ = nullptr;
        woken_ = false;
        QCoreApplication::instance()->removeEventFilter(&blocker);
    }

    void wake() override {
        woken_ = true;
        if (loop_ != nullptr) loop_->quit();
    }

  private:
    QEventLoop* loop_ = nullptr;
    bool woken_ = false;
};

}  // namespace

std::unique_ptr<AnswerWait> makeAnswerWait() {
    if (QCoreApplication::instance() != nullptr) return std::make_unique<QtAnswerWait>();
    return makeMainContextWait();
}

}  // namespace quorlen
