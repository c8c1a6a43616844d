#include "platform/linux/clipboard/wl_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace quorlen {
namespace {

// How long wl-paste may take to hand over the clipboard's text. Some compositors (KWin) keep
// wl-paste waiting when nothing is selected; it is stopped then, and the answer is "no text".
constexpr int kWlPasteMilliseconds = 500;
// Above this a text cannot be a key (at most 32 KiB): reading stops, and the answer is "no text".
constexpr std::size_t kMaxReadBytes = std::size_t{64} * 1024;

extern "C" char** environ;

std::int64_t monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to `milliseconds` for `pid` to end, then kills it; true when it ended with status 0.
bool reap(pid_t pid, int milliseconds) {
    const std::int64_t end = monotonicMilliseconds() + milliseconds;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        if (monotonicMilliseconds() >= end) break;
        ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// Starts `argv` with standard input from /dev/null, standard error to /dev/null and standard
// output to `output` (/dev/null when negative). Returns the process id, or -1.
pid_t spawnTool(const std::vector<const char*>& argv, int output) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

}  // namespace

std::optional<SecretBytes> readWithWlPaste() {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawnTool({"wl-paste", "--no-newline", "--type", "text"}, pipeEnds[1]);
    ::close(pipeEnds[1]);
    if (pid < 0) {
        ::close(pipeEnds[0]);
        return std::nullopt;
    }
    SecretBytes buffer(kMaxReadBytes + 1);
    std::size_t used = 0;
    const std::int64_t end = monotonicMilliseconds() + kWlPasteMilliseconds;
    bool complete = false;
    while (used < buffer.size()) {
        const std::int64_t left = end - monotonicMilliseconds();
        if (left <= 0) break;
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::read(pipeEnds[0], buffer.data() + used, buffer.size() - used);
        if (n == 0) {
            complete = true;
            break;
        }
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    // wl-paste fails when the clipboard holds no text; a text cut short is no answer either.
    const bool ok = reap(pid, complete ? kWlPasteMilliseconds : 0);
    if (!ok || !complete) return std::nullopt;
    return SecretBytes::copyOf(std::span<const std::uint8_t>(buffer.data(), used));
}

// Through the data-control protocol: a write of this program's own would carry the serial of
// its last input, older than the manager's selection, and the compositor drops it.
bool holdEmptyWithWlCopy() {
    const pid_t pid = spawnTool({"wl-copy", "--type", "text/plain"}, -1);
    return pid >= 0 && reap(pid, kWlCopyMilliseconds);
}

}  // namespace quorlen
