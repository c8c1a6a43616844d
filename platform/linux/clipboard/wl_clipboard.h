#pragma once
// The clipboard through wl-clipboard's programs (wl-paste, wl-copy), which reach it through the
// compositor's data-control protocol: without the keyboard focus, and past a clipboard
// manager's selection, which a write of this program's own could not replace.

#include <optional>

#include "platform/secret_bytes.h"

namespace quorlen {

// How long wl-copy may take to start, to clear, and the compositor to report it.
inline constexpr int kWlCopyMilliseconds = 2000;

// The clipboard's text as wl-paste reads it, or nothing (no text, more than a key can be, or
// no answer within half a second). The bytes go from the pipe straight into locked memory: a
// QProcess would leave them in buffers it frees unzeroed.
std::optional<SecretBytes> readWithWlPaste();

// Has wl-copy serve an empty text from now on; true once it has taken the clipboard. wl-copy
// leaves a server of its own that ends when someone else copies.
bool holdEmptyWithWlCopy();

}  // namespace quorlen
