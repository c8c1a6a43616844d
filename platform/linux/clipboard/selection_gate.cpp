/*
 * Decides whether one CLIPBOARD request is served, by testing in turn for a types-only target,
 * this program, the focused X client and, with the focus None, the Xwayland bridge; also makes a
 * program name printable.
 */
#include "platform/linux/clipboard/selection_gate.h"

namespace quorlen {

SelectionAnswer answerSelectionRequest(const SelectionRequestFacts& facts) {
    if (facts.namesOnly || facts.requestorClient == facts.ownClient) return SelectionAnswer::serve;
    if (facts.focusedClient && *facts.focusedClient == facts.requestorClient) {
        return SelectionAnswer::serve;
    }
    // The bridge is served only while the focus is None; with any X client focused, a bridge read
    // is refused.
    if (facts.focusNone && facts.bridgeClient && *facts.bridgeClient == facts.requestorClient) {
        return SelectionAnswer::serve;
    }
    return SelectionAnswer::refuse;
}

std::string shownProgramName(std::string_view name) {
    constexpr std::size_t kMaxBytes = 32;
    std::string shown(name.substr(0, kMaxBytes));
    for (char& c : shown) {
        // Holds whether char is signed or not: a byte of 0x80 or above is either negative or above
        // 0x7e.
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return shown;
}

}  // namespace quorlen
