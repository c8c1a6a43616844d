#pragma once

// Who may read this program's clipboard on X11 and Xwayland. Only the program the owner pastes
// into reads a copy: the X client that holds the keyboard focus when the request arrives. The
// decision is kept apart from the X server calls that gather its facts, so a table of cases
// can test it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

// One request for the CLIPBOARD selection while it serves this program's copy. Clients are
// known by their resource-id base (window id & ~resource_id_mask): every window a client makes
// carries its client's base, and no other client's window does.
struct SelectionRequestFacts {
    // The target names types or the time of the copy only (TARGETS, TIMESTAMP), never the key.
    bool namesOnly = false;
    std::uint32_t requestorClient = 0;
    std::uint32_t ownClient = 0;
    // The X client that receives key presses now: the focus window's client, or, with the
    // focus PointerRoot, the client of the deepest window under the pointer. Absent when the
    // focus is None or could not be read.
    std::optional<std::uint32_t> focusedClient;
    // The focus is None: key presses go to no X client.
    bool focusNone = false;
    // On Xwayland only: the compositor's own X client (the owner of WM_S0), which reads the X
    // selection for the native Wayland client that pastes. Absent on an X11 server.
    std::optional<std::uint32_t> bridgeClient;
};

enum class SelectionAnswer { serve, refuse };

// Serves a request that names types only, or comes from this program itself, or from the X
// client that holds the keyboard focus, or, on Xwayland while no X client holds it, from the
// compositor's bridge (a native Wayland client pastes: only the focused one can); refuses
// every other.
SelectionAnswer answerSelectionRequest(const SelectionRequestFacts& facts);

// A program's name as the window's status line may show it: bytes outside printable ASCII
// become '?', and it is cut at 32 bytes (the name comes from the program itself). Empty stays
// empty.
std::string shownProgramName(std::string_view name);

}  // namespace quorlen
