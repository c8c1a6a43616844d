#pragma once

// SIGTERM, SIGINT and SIGHUP routed into the Qt event loop, so a signal ends the program the
// way closing its window does: the handler only writes a byte to a pipe; a notifier on the
// loop reads it and runs the callback there.

#include <csignal>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QObject;
class QSocketNotifier;

namespace quorlen {

class TerminationSignals {
  public:
    TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;
    ~TerminationSignals();

    // Installs the handlers; `onSignal` then runs on the loop, in `context`. False, changing
    // nothing, when another instance holds them or no pipe can be made. A signal ignored by
    // whoever started the program (nohup, a background job) stays ignored.
    bool install(QObject* context, std::function<void()> onSignal);
    // Puts the earlier handlers back; does nothing when not installed.
    void remove();

  private:
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace quorlen
