#pragma once
// The guard's listening socket, accepted from by the guard itself.
//
// GLib's socket service accepts one connection per turn of the loop, makes objects for it
// before anyone has looked at the peer, and logs a warning for every accept that fails, in
// a busy loop once descriptors run out. Here the guard accepts in batches, looks at the
// credentials the kernel recorded at connect(), and closes at once, unread and unlogged
// (a count, once a minute), every peer without the program's group: no process but an
// untraced run of the installed program can be served, so no other is given anything.

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace quorlen::guard {

class Listener {
  public:
    // Takes the connection `socket` (non-blocking, close-on-exec) of a peer the kernel
    // describes as `peer`; from then on the descriptor is the callee's to close.
    using Serve = std::function<void(int socket, const struct ucred& peer)>;

    // Accepts on the listening `socket` (which stays the caller's) from the default main
    // context, and hands `serve` each peer whose effective group is `group`.
    Listener(int socket, gid_t group, Serve serve);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    static gboolean readable(gint socket, GIOCondition condition, gpointer data);
    static gboolean resume(gpointer data);
    static gboolean report(gpointer data);
    // Accepts what is queued, a batch at most; false when accepting must rest.
    bool acceptSome();
    void countRefusal();

    int socket_;
    gid_t group_;
    Serve serve_;
    guint source_ = 0;
    guint pause_ = 0;
    guint report_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t shortages_ = 0;
};

}  // namespace quorlen::guard
