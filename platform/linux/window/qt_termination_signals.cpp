#include "platform/linux/window/qt_termination_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace quorlen {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the installed pipe, or -1. Read by the handler only.
volatile std::sig_atomic_t signalWriteEnd = -1;

// Async-signal-safe: writes one byte for the event loop to find. A full pipe already holds
// a byte that wakes the loop, so a failed write loses nothing.
void onTerminationSignal(int) {
    const int saved = errno;
    const int fd = signalWriteEnd;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() = default;
TerminationSignals::~TerminationSignals() { remove(); }

bool TerminationSignals::install(QObject* context, std::function<void()> onSignal) {
    if (signalWriteEnd != -1 || pipe_[0] != -1) return false;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    const int readEnd = pipe_[0];
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context,
                     [readEnd, onSignal = std::move(onSignal)] {
                         char bytes[16];
                         while (::read(readEnd, bytes, sizeof bytes) > 0) {
                         }
                         onSignal();
                     });
    signalWriteEnd = pipe_[1];
    for (int signal : kTerminationSignals) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // Calls that the signal interrupts go on; the loop sees the byte next time round.
        action.sa_flags = SA_RESTART;
        if (::sigaction(signal, &action, nullptr) == 0) previous_.emplace_back(signal, previous);
    }
    return true;
}

void TerminationSignals::remove() {
    if (pipe_[0] == -1) return;
    for (const auto& [signal, previous] : previous_) ::sigaction(signal, &previous, nullptr);
    previous_.clear();
    signalWriteEnd = -1;
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
}

}  // namespace quorlen
