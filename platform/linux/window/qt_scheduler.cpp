/*
 * Runs delayed and queued actions on Qt's event loop. Each scheduled action gets a single-shot
 * QTimer owned by the application and a TimerState shared by the timeout handler and the returned
 * QtTimer. done marks the action as spent, so whichever comes first, the firing or invalidate(),
 * wins and the other does nothing.
 */
#include "platform/linux/window/qt_scheduler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "platform/factory.h"

namespace quorlen {

namespace {

struct TimerState {
    QPointer<QTimer> timer;
    std::function<void()> action;
    bool done = false;
};

class QtTimer : public Timer {
  public:
    explicit QtTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}

    void invalidate() override {
        // Repeated calls, and calls after the timer fired, do nothing.
        if (state_->done) return;
        state_->done = true;
        state_->action = nullptr;
        if (QTimer* timer = state_->timer.data()) {
            timer->stop();
            timer->deleteLater();
        }
    }

  private:
    std::shared_ptr<TimerState> state_;
};

}  // namespace

std::shared_ptr<Timer> QtScheduler::scheduledTimer(double seconds, std::function<void()> action) {
    auto state = std::make_shared<TimerState>();
    state->action = std::move(action);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        // Without an application the timer comes back already done, and its action never runs.
        state->done = true;
        return std::make_shared<QtTimer>(state);
    }
    // 1.2345 s rounds to 1235 ms. A negative delay becomes 0, and a huge one is capped at INT_MAX
    // ms.
    const double ms = std::clamp(std::round(seconds * 1000.0), 0.0, static_cast<double>(INT_MAX));
    auto* timer = new QTimer(app);
    timer->setSingleShot(true);
    // A coarse timer may be 5 % late: a second on 20 s.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(ms));
    QObject::connect(timer, &QTimer::timeout, timer, [state, timer] {
        if (state->done) return;
        state->done = true;
        // The action is moved out before it runs, so it is released even if it schedules again.
        // deleteLater waits until control returns to the loop.
        auto run = std::move(state->action);
        state->action = nullptr;
        timer->deleteLater();
        if (run) run();
    });
    state->timer = timer;
    timer->start();
    return std::make_shared<QtTimer>(state);
}

void QtScheduler::submitToMainQueue(std::function<void()> block) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // With no application the block is dropped and never runs.
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
    }
}

std::unique_ptr<Scheduler> makeSystemScheduler() { return std::make_unique<QtScheduler>(); }

}  // namespace quorlen
