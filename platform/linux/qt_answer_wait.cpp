// Waiting for the owner's answer while the window stays drawn and its timers fire (an
// earlier copy is still cleared after its 20 seconds), as a modal dialog waits.

// GLib first: Qt's keyword macros clash with its headers otherwise.
#include <glib.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>

#include "platform/linux/guard_link.h"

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

class QtAnswerWait final : public AnswerWait {
  public:
    void run() override {
        if (woken_) {
            woken_ = false;
            return;
        }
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

// Without an application: GLib's default context, where the guard's answer is dispatched.
class GlibAnswerWait final : public AnswerWait {
  public:
    void run() override {
        while (!woken_) g_main_context_iteration(nullptr, TRUE);
        woken_ = false;
    }
    void wake() override { woken_ = true; }

  private:
    bool woken_ = false;
};

}  // namespace

std::unique_ptr<AnswerWait> makeAnswerWait() {
    if (QCoreApplication::instance() != nullptr) return std::make_unique<QtAnswerWait>();
    return std::make_unique<GlibAnswerWait>();
}

}  // namespace quorlen
