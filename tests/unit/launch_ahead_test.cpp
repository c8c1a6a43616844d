// The launch's gate and first listing worked out ahead, on a thread, and handed to the
// controller as it asks for them in order.
#include "app/launch_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/fake_authentication.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_platform_words.h"
#include "tests/support/fake_scheduler.h"
#include "tests/support/fake_toolkit.h"
#include "ui/safe_controller.h"

namespace quorlen::testing {
namespace {

constexpr const char* kFirst = "11111111-1111-4111-8111-111111111111";

// The controller on the fakes, with its store and gate taken from a LaunchAhead.
struct AheadWorld {
    explicit AheadWorld(bool opens) : open(opens) {
        keychain.plantKey(kFirst, "first", "first secret");
        ahead = std::make_unique<LaunchAhead>(
            [this] {
                ++gates;
                return this->open;
            },
            keychain, SafeController::listingQuery());
        controller = std::make_shared<SafeController>(
            Services{ahead->keychain(), authentication, toolkit, pasteboard, scheduler,
                     macPlatformWords(), [this] { return ahead->gate(); }});
    }

    bool open;
    std::atomic<int> gates{0};
    FakeKeychain keychain;
    FakeAuthentication authentication;
    FakeToolkit toolkit;
    FakePasteboard pasteboard;
    FakeScheduler scheduler;
    std::unique_ptr<LaunchAhead> ahead;
    std::shared_ptr<SafeController> controller;
};

TEST(LaunchAhead, TheListingDoneAheadFillsTheWindowAndTheNextOneAsksTheStore) {
    AheadWorld world(true);
    world.controller->applicationDidFinishLaunching();
    ASSERT_EQ(world.keychain.calls().size(), 1u);  // the listing, ahead
    EXPECT_EQ(world.controller->identifiers, (std::vector<std::string>{kFirst}));
    EXPECT_EQ(fakeRef<FakeLabel>(world.controller->status).text,
              "1 device-only key(s). Agents cannot open this safe.");
    world.controller->refresh();
    EXPECT_EQ(world.keychain.calls().size(), 2u);
    // The gate was worked out once ahead; asked again, it is asked anew.
    EXPECT_EQ(world.gates, 1);
    EXPECT_TRUE(world.ahead->gate());
    EXPECT_EQ(world.gates, 2);
}

TEST(LaunchAhead, AClosedGateTouchesNoStore) {
    AheadWorld world(false);
    world.controller->applicationDidFinishLaunching();
    EXPECT_TRUE(world.keychain.calls().empty());
    ASSERT_EQ(world.toolkit.alertsShown.size(), 1u);
    EXPECT_EQ(world.toolkit.alertsShown[0]->messageText, "On-device safe unavailable");
}

}  // namespace
}  // namespace quorlen::testing
