/*
 * Checks the Linux selection gate's two pure functions on hand-built facts. The table expects
 * answerSelectionRequest to serve four kinds of request and refuse the rest: the focused
 * requestor, this program's own client, names-only requests, and the bridge when no X client has
 * focus. shownProgramName is expected to return a printable name of bounded length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/clipboard/selection_gate.h"

namespace quorlen {
namespace {

// Distinct client ids that are only ever compared for equality; kOwn stands for this program in
// every request.
constexpr std::uint32_t kOwn = 0x400000;
constexpr std::uint32_t kReader = 0x600000;
constexpr std::uint32_t kOther = 0x800000;
constexpr std::uint32_t kCompositor = 0x200000;

// Every request names kOwn as this program's client, so a requestor of kOwn exercises the self
// case; namesOnly defaults to false and only TypesToAnyone sets it.
SelectionRequestFacts request(std::uint32_t requestor, std::optional<std::uint32_t> focused,
                              bool namesOnly = false) {
    SelectionRequestFacts facts;
    facts.namesOnly = namesOnly;
    facts.requestorClient = requestor;
    facts.ownClient = kOwn;
    facts.focusedClient = focused;
    return facts;
}

// No X client has the focus; `bridge` is the compositor's client on Xwayland.
SelectionRequestFacts focusNone(std::uint32_t requestor, std::optional<std::uint32_t> bridge) {
    SelectionRequestFacts facts = request(requestor, std::nullopt);
    facts.focusNone = true;
    facts.bridgeClient = bridge;
    return facts;
}

TEST(SelectionGate, ServesOnlyThePasteTarget) {
    using enum SelectionAnswer;
    struct Case {
        const char* name;
        SelectionRequestFacts facts;
        SelectionAnswer expected;
    };
    // Most rows differ from a serve case in one fact: kReader is served while it has focus, but
    // refused when kOther or kOwn has it or it can't be read. The compositor is served with no X
    // focus only when it is the named bridge.
    const Case cases[] = {
        {"FocusedClientPastes", request(kReader, kReader), serve},
        {"ClientWithoutFocus", request(kReader, kOther), refuse},
        {"ClientWhileThisProgramHasFocus", request(kReader, kOwn), refuse},
        {"TypesToAnyone", request(kReader, kOther, true), serve},
        {"FocusUnreadable", request(kReader, std::nullopt), refuse},
        {"ThisProgramItself", request(kOwn, kOther), serve},
        {"BridgeWhileNoXClientHasFocus", focusNone(kCompositor, kCompositor), serve},
        {"XClientWhileNoXClientHasFocus", focusNone(kReader, kCompositor), refuse},
        {"FocusNoneOnAnX11Server", focusNone(kCompositor, std::nullopt), refuse},
        {"BridgeWhileAnXClientHasFocus", request(kCompositor, kReader), refuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answerSelectionRequest(c.facts), c.expected) << c.name;
    }
}

TEST(SelectionGate, ProgramNamesAreShownPrintableAndShort) {
    EXPECT_EQ(shownProgramName("copyq"), "copyq");
    EXPECT_EQ(shownProgramName(""), "");
    // Each byte outside printable ASCII becomes one '?', so the newline and the escape give one
    // each and the two trailing bytes give two; the printable bytes after the escape pass through.
    EXPECT_EQ(shownProgramName("a\nb\x1b[2Jc\xc3\xa9"), "a?b?[2Jc??");
    // A 100-byte name is cut to its first 32 bytes.
    EXPECT_EQ(shownProgramName(std::string(100, 'x')), std::string(32, 'x'));
}

}  // namespace
}  // namespace quorlen
