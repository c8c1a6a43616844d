#pragma once
// A caller's socket as GDBus reads and writes it once the guard's own handshake is over.
//
// GDBus has no bound of its own below 128 MiB: it reads a message's 16-byte header, then
// makes room for the whole length the header declares. This stream follows the messages
// as their bytes go by and fails the read that would hand GDBus a header declaring more
// than the bound, so the room is never made. It reads and writes the socket without
// blocking and without threads: its async reads, writes, flushes and closes are GLib's
// pollable ones or finish at once, so no caller ever holds one of GIO's pool threads.
// Plain reads also drop any descriptor a peer sends along.

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/shared/glib_handles.h"

namespace quorlen::guard {

// Takes `socket` (a connected, non-blocking descriptor, closed with the stream) whose first
// bytes, already read, are `start`; fails the connection at a message that declares more
// than `maximumMessageBytes`.
glib::Object<GIOStream> makeBoundedStream(int socket, std::vector<std::uint8_t> start,
                                          std::size_t maximumMessageBytes);

}  // namespace quorlen::guard
