#pragma once
// The CLIPBOARD selection as the X server shows it to this program: Qt's X11 connection, who
// owns the selection or asks for it, and the connection's request queue, which must not keep
// what was served.

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen {

// The type clipboard managers read to learn that a copy is a secret (Klipper, CopyQ 8+).
inline constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// The connection of Qt's X11 backend; null on other platforms.
xcb_connection_t* x11Connection();

// Fills the connection's request queue with an empty request of its full size, so the bytes
// of the selection data it sent last (a secret) do not stay in this process.
void overwriteDisplayRequestQueue();

// The atom named `name`, interned; XCB_ATOM_NONE when the server does not answer.
xcb_atom_t atom(xcb_connection_t* connection, const char* name);

// Names the program behind `window`: WM_CLASS's class, else the process in its _NET_WM_PID,
// else the process that made it (Qt's clipboard windows carry neither property).
std::string windowProgramName(xcb_connection_t* connection, xcb_window_t window);

// The clipboard managers that keep a history, by program name: `name` itself or, for a
// program of several processes, its name with a suffix ("gpaste-daemon"); else empty.
std::string_view knownClipboardManager(std::string_view name);

// Who asks for this program's clipboard on X11, seen in the server's SelectionRequest events
// before Qt serves them. Only requests made while `serving` holds count; the record is of
// known clipboard managers, and what each asked for.
class ClipboardReaders : public QAbstractNativeEventFilter {
  public:
    // `serving` outlives this filter.
    ClipboardReaders(xcb_connection_t* connection, const bool& serving)
        : connection_(connection), serving_(serving) {}

    // A new write: what was read of the last one no longer counts.
    void reset();

    // The first manager that took the text and did not leave it out; else empty.
    std::string keeper() const;

    // Records the request; never stops Qt from serving it.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;

  private:
    struct Manager {
        std::string_view name;
        bool tookText = false;
        bool askedForHint = false;
    };

    bool internAtoms();
    // Asks the server once per requesting window of a write.
    std::string_view managerBehind(xcb_window_t window);

    xcb_connection_t* connection_;
    const bool& serving_;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t hint_ = XCB_ATOM_NONE;
    std::array<xcb_atom_t, 7> text_{};
    std::vector<Manager> managers_;
    std::vector<std::pair<xcb_window_t, std::string_view>> named_;
};

}  // namespace quorlen
