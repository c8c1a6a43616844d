#pragma once
// What the owner's prompt says about a key: its name, as the sealed bytes bind it, made safe
// for a dialog. polkit fills it into the action's message ("$(name)"); a key whose name the
// guard cannot verify (bytes of the first format, or none) gets the action's plain message.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::guard {

// One detail of a polkit check: a key and its value.
using Detail = std::pair<std::string, std::string>;

// The longest name a prompt shows, in code points; a longer one ends in "…".
inline constexpr std::size_t kPromptNameCodePoints = 64;

// Returns `name` fit for a dialog: ill-formed UTF-8, control, format (bidirectional overrides,
// isolates, zero-width characters among them) and line or paragraph separator characters each
// replaced by U+FFFD, and cut to kPromptNameCodePoints with "…" after it.
std::string dialogSafeName(std::string_view name);

// The details for a prompt about the key named `name` (verified against its sealed bytes),
// or, without a name, for the action's own message `plainMessage`. No key of polkit's own
// ("polkit.…") ever carries anything but the program's fixed texts.
std::vector<Detail> promptDetails(const std::string* name, std::string_view plainMessage);

}  // namespace quorlen::guard
