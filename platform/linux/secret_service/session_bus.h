#pragma once
// The user's session bus, reached by its address.

#include <gio/gio.h>

#include "platform/linux/shared/glib_handles.h"

namespace quorlen {

// Returns a connection to the session bus at DBUS_SESSION_BUS_ADDRESS, or at
// $XDG_RUNTIME_DIR/bus when that is unset; null when neither answers. GLib's own lookup
// refuses in a process that started setgid, which the installed program does, so the
// address is read here: it names only where to find the user's own services.
glib::Object<GDBusConnection> connectSessionBus();

}  // namespace quorlen
