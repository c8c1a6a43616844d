// Which toolkit platforms a start keeps from its environment.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace quorlen {
namespace {

// Entries are split by ';' and options follow ':'; names match case-sensitively, so "XCB" is
// refused, while an empty string is kept.
TEST(ToolkitPlatform, KeptOnlyWhenEveryEntryLoadsNoUserCode) {
    const struct {
        const char* platforms;
        bool kept;
    } cases[] = {
        {"xcb", true},           {"wayland;xcb", true},       {"xcb:no-grab", true},
        {"wayland-egl", true},   {"offscreen", true},         {"", true},
        {"vkkhrdisplay", false}, {"xcb;vkkhrdisplay", false}, {"eglfs", false},
        {"XCB", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toolkitPlatformKept(c.platforms), c.kept) << c.platforms;
    }
}

}  // namespace
}  // namespace quorlen
