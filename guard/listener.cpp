#include "guard/listener.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorlen::guard {
namespace {

// Connections taken per turn of the main loop, so that the callers already served get
// their turn between batches however fast others knock.
constexpr int kAcceptBatch = 64;
// How long accepting rests when the guard has no descriptor or memory to take one more.
constexpr guint kShortagePauseMs = 100;
constexpr guint kReportSeconds = 60;

}  // namespace

Listener::Listener(int socket, gid_t group, Serve serve)
    : socket_(socket), group_(group), serve_(std::move(serve)) {
    // Accepting drains the queue until it would block.
    g_unix_set_fd_nonblocking(socket_, TRUE, nullptr);
    source_ = g_unix_fd_add(socket_, G_IO_IN, &Listener::readable, this);
}

Listener::~Listener() {
    for (const guint source : {source_, pause_, report_}) {
        if (source != 0) g_source_remove(source);
    }
}

gboolean Listener::readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    if (self->acceptSome()) return G_SOURCE_CONTINUE;
    // Removed by returning: the pause brings a new watch back.
    self->source_ = 0;
    self->pause_ = g_timeout_add(kShortagePauseMs, &Listener::resume, self);
    return G_SOURCE_REMOVE;
}

gboolean Listener::resume(gpointer data) {
    auto* self = static_cast<Listener*>(data);
    self->pause_ = 0;
    self->source_ = g_unix_fd_add(self->socket_, G_IO_IN, &Listener::readable, self);
    return G_SOURCE_REMOVE;
}

gboolean Listener::report(gpointer data) {
    auto* self = static_cast<Listener*>(data);
    self->report_ = 0;
    if (self->refused_ > 0) {
        g_message(
            "closed %llu connection(s) of processes without the program's group in the "
            "last minute",
            static_cast<unsigned long long>(self->refused_));
    }
    if (self->shortages_ > 0) {
        g_message(
            "accepting paused %llu time(s) in the last minute: no descriptor or memory "
            "left for one more connection",
            static_cast<unsigned long long>(self->shortages_));
    }
    self->refused_ = 0;
    self->shortages_ = 0;
    return G_SOURCE_REMOVE;
}

void Listener::countRefusal() {
    if (report_ == 0) report_ = g_timeout_add_seconds(kReportSeconds, &Listener::report, this);
}

bool Listener::acceptSome() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued; the listening socket would stay readable and
                // the loop would spin on it. Rest a moment instead.
                ++shortages_;
                countRefusal();
                return false;
            }
            return true;
        }
        struct ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.gid != group_) {
            ::close(connection);
            ++refused_;
            countRefusal();
            continue;
        }
        serve_(connection, peer);
    }
    return true;
}

}  // namespace quorlen::guard
