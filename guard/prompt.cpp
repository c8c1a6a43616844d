#include "guard/prompt.h"

#include <glib.h>

namespace quorlen::guard {
namespace {

constexpr gunichar kReplacement = 0xFFFD;

// Characters that would let a name change how the dialog reads: the controls (a new line),
// the format characters (bidirectional overrides and isolates, zero-width joiners and
// spaces) and the line and paragraph separators.
bool unsafeInDialog(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SURROGATE:
            return true;
        default:
            return false;
    }
}

void append(std::string& out, gunichar c) {
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

}  // namespace

std::string dialogSafeName(std::string_view name) {
    std::string safe;
    std::size_t shown = 0;
    const char* at = name.data();
    const char* const end = name.data() + name.size();
    while (at < end) {
        if (shown == kPromptNameCodePoints) {
            append(safe, 0x2026);  // …
            break;
        }
        const gunichar c = g_utf8_get_char_validated(at, end - at);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Ill-formed: one byte stands for one replacement character.
            append(safe, kReplacement);
            ++at;
        } else {
            append(safe, unsafeInDialog(c) ? kReplacement : c);
            at = g_utf8_next_char(at);
        }
        ++shown;
    }
    return safe;
}

std::vector<Detail> promptDetails(const std::string* name, std::string_view plainMessage) {
    if (name != nullptr) return {{"name", dialogSafeName(*name)}};
    return {{"polkit.message", std::string(plainMessage)}};
}

}  // namespace quorlen::guard
