#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

namespace quorlen {

inline constexpr std::string_view NSPasteboardTypeString = "public.utf8-plain-text";
inline constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";
inline constexpr std::string_view kTransientType = "org.nspasteboard.TransientType";

// One pasteboard item with typed representations. Each representation's bytes are held
// in a SecretBytes, so they are zeroed when the item goes.
class PasteboardItem {
  public:
    struct Representation {
        std::string type;
        bool isText;
        SecretBytes data;
    };

    // Adds `text` (UTF-8) under `type`.
    void setString(std::string_view text, std::string_view type);
    // Adds `data` under `type`; empty data marks the type's presence only.
    void setData(std::span<const std::uint8_t> data, std::string_view type);
    const std::vector<Representation>& representations() const { return representations_; }

  private:
    std::vector<Representation> representations_;
};

// The general clipboard, shared with the session's other programs. Only this program's own
// write is ever removed: what another program put there is left alone.
class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    // Removes this program's last write if the clipboard still holds it; anything else stays.
    // Returns the change count afterwards, which this program's own clear does not move.
    virtual std::int64_t clearContents() = 0;
    // Writes the items as the clipboard's content; true when the clipboard took the write.
    // The write does not move the change count.
    virtual bool writeObjects(std::vector<PasteboardItem> items) = 0;
    // Returns the change count. It moves whenever another program changes the clipboard and
    // never for this program's own writes and clears, so a count unchanged since a write means
    // the clipboard still holds that write.
    virtual std::int64_t changeCount() = 0;
    // True when a clear can take effect in this session while another program has the
    // focus; false when none can, so a copy would stay on the clipboard until replaced.
    virtual bool canClear() const = 0;
    // Returns the clipboard's text (UTF-8) in locked memory, whoever put it there; empty when
    // it holds no text or cannot be read.
    virtual std::optional<SecretBytes> copyText() = 0;
    // Takes the clipboard with empty content, whoever holds it, and keeps it until someone
    // else copies: a clipboard manager that puts its last copy back on an unowned clipboard
    // finds it owned. Returns true when the clipboard took it. Does not move the change count.
    virtual bool holdEmpty() = 0;
    // True when only the program the owner pastes into (the one with the keyboard focus) can
    // read this program's writes, or no other program at all; false where any program of the
    // session can read them, and a clipboard manager may keep one and put it back.
    virtual bool servesFocusedOnly() const = 0;
    // Names the programs that asked for this program's last write and were refused it, each
    // once, in the order they asked; empty when none was. Each write starts afresh.
    virtual std::vector<std::string> refusedReaders() = 0;
};

}  // namespace quorlen
