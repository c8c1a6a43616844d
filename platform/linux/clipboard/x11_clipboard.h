#pragma once
// The CLIPBOARD selection as the X server shows it to this program: Qt's X11 connection, who
// asks for the selection and may have it, and the connection's request queue, which must not
// keep what was served.

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <optional>
#include <string>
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

// Names the program behind `window`: the local process that made it, as the server knows it
// (its kernel name, at most 15 bytes), else the process in its _NET_WM_PID, else WM_CLASS's
// class; empty when none says. All but the first are set by the program itself.
std::string windowProgramName(xcb_connection_t* connection, xcb_window_t window);

// Hands this program's copy only to the program the owner pastes into. Every request for the
// CLIPBOARD while `serving` holds passes here before Qt sees it: one the gate refuses
// (answerSelectionRequest) is answered "no property" at once and never reaches Qt, so the
// key is never written into that client's window. The refused readers are named, each
// window once per write; the compositor's bridge on Xwayland is not (GNOME's reads every copy
// to keep one of its own, and is refused then as anyone).
class SelectionGate : public QAbstractNativeEventFilter {
  public:
    // `serving` outlives this filter. Call once the toolkit's screens are known.
    SelectionGate(xcb_connection_t* connection, const bool& serving);

    // A new write: who was refused the last one no longer counts.
    void reset();
    // The programs refused since the last write, each named once, in the order they asked.
    std::vector<std::string> refusedNames() const;

    // Answers a refused request itself and stops it; lets every other event through.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;

  private:
    std::uint32_t clientOf(xcb_window_t window) const { return window & ~idMask_; }
    bool internAtoms();
    // The client that receives key presses now, and whether the focus is None.
    std::optional<std::uint32_t> focusedClient(bool& focusNone);
    // The owner of WM_S0: on Xwayland the compositor.
    std::optional<std::uint32_t> compositorClient();
    void refuse(const xcb_selection_request_event_t& request);
    void noteRefused(xcb_window_t requestor);

    xcb_connection_t* connection_;
    const bool& serving_;
    std::uint32_t idMask_ = 0;
    std::uint32_t ownClient_ = 0;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    bool xwayland_ = false;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t timestamp_ = XCB_ATOM_NONE;
    xcb_atom_t windowManager_ = XCB_ATOM_NONE;
    // Refused windows of this write and their programs' names. Windows, not clients: a client's
    // base is given again to the next client once it has gone (xclip after xclip).
    std::vector<std::pair<xcb_window_t, std::string>> refused_;
};

}  // namespace quorlen
