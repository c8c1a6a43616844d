#pragma once

// How this program reaches the clipboard in the desktop session it finds itself in.
//
// On an X11 display the program hands its copy only to the X client with the keyboard focus
// (x11_clipboard.h: SelectionGate), and anyone may take the CLIPBOARD selection or give it up
// at any time, so the toolkit's own clear works. On Wayland, a data-control client (sway, KWin)
// reads any selection without the source learning who reads, and a compositor takes a
// clipboard change only from a client that has the keyboard focus and a fresh input serial;
// 20 seconds after a copy the user is usually in another program.
//
// GNOME's compositor drops such a clear and keeps serving its own copy of the text, also
// after this program has exited; there the program runs through XWayland when it can, whose X
// selection the compositor follows at any time and passes only to the focused Wayland client,
// or else clears with wl-copy, which gets the focus for a moment to do it. sway too is used
// through XWayland when it runs one: the gate then refuses clipboard managers and other
// programs the copy while this program or an X program has the focus (sway's bridge drops the
// marker types on the way to Wayland clients). KWin stays on native Wayland, where the
// toolkit's own clear from an unfocused window removes only this program's copy: through
// XWayland it keeps a stale offer whose paste hangs after every clear, and a refused read
// hangs its reader.

#include <string>
#include <string_view>

namespace quorlen {

// What the program learns of its session before the toolkit starts.
struct SessionFacts {
    std::string waylandDisplay;      // WAYLAND_DISPLAY
    std::string display;             // DISPLAY
    std::string sessionType;         // XDG_SESSION_TYPE
    std::string currentDesktop;      // XDG_CURRENT_DESKTOP, a colon-separated list
    std::string toolkitPlatform;     // QT_QPA_PLATFORM as whoever started the program set it
    bool xDisplayReachable = false;  // the X server named by DISPLAY accepts a connection
    std::string sessionDesktop;      // XDG_SESSION_DESKTOP, one name
    bool wlCopyFound = false;        // an executable wl-copy is on the PATH
    std::string swaySocket;          // SWAYSOCK, set by sway for the programs it starts
};

// True when the toolkit has a display to start on: DISPLAY or WAYLAND_DISPLAY is set, or
// whoever started the program chose a toolkit platform that draws without one ("offscreen",
// "vnc", ...; any entry of a ";"-separated list other than "xcb" and "wayland...").
bool displayFound(const SessionFacts& facts);

// The ways of clearing, from the toolkit's own clear to none that can take effect.
enum class ClipboardClearing { toolkit, wlCopy, none };

// The toolkit platform list to ask for ("xcb;wayland": XWayland first, native Wayland if the
// X platform cannot start), or empty to leave the choice to the toolkit. Asks only in a GNOME
// or sway Wayland session with a reachable X display, and never overrides a platform that
// whoever started the program chose.
std::string chooseToolkitPlatform(const SessionFacts& facts);

// True when the session's compositor is GNOME's: XDG_CURRENT_DESKTOP lists "GNOME", or, when
// it is unset, XDG_SESSION_DESKTOP names a GNOME session ("gnome", "gnome-wayland", ...).
bool gnomeSession(const SessionFacts& facts);

// True when the session's compositor is sway: SWAYSOCK is set, or XDG_CURRENT_DESKTOP lists
// "sway".
bool swaySession(const SessionFacts& facts);

// The way of clearing once the toolkit runs on `platform` (its platform name: "xcb",
// "wayland", "offscreen", ...) in the session `facts` describe: the toolkit's own clear
// everywhere except native Wayland under GNOME, where wl-copy clears if it is found and
// nothing can otherwise.
ClipboardClearing chooseClipboardClearing(const SessionFacts& facts, std::string_view platform);

// Reads the facts from the environment, tries a connection to DISPLAY's local socket (a
// remote DISPLAY counts as reachable: the toolkit's fallback settles it) and looks for wl-copy
// on the PATH.
SessionFacts readSessionFacts();

// Sets QT_QPA_PLATFORM to chooseToolkitPlatform(readSessionFacts()) when that is not empty.
// Call before the toolkit's application object exists.
void preferSessionToolkitPlatform();

// True when an executable `name` is in one of PATH's folders.
bool executableOnPath(std::string_view name);

}  // namespace quorlen
