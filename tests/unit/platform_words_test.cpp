// The texts that name the platform: the controller shows the platform's own words, each for
// its purpose, and keeps none of its own in their place.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/safe_fixture.h"

namespace quorlen::testing {
namespace {

// Words of no real platform, so that a text the controller kept to itself shows.
const PlatformWords kOtherWords{
    .heading = "[heading]",
    .explanation = "[explanation]",
    .unavailableText = "[unavailable]",
    .addDialogText = "[add dialog]",
    .addButton = "[store]",
    .listingFailurePrefix = "[listing failed] (",
    .addFailurePrefix = "[store refused] (",
    .deleteFailurePrefix = "[deletion refused] (",
    .deleteKeptText = "[deletion kept]",
};

using Texts = std::vector<std::pair<std::string, std::string>>;

// Each block builds a SafeWorld on kOtherWords and drives one path; the bracketed texts must show
// up wherever the platform's words belong, while alert titles and "Cancel" stay the controller's
// own.
TEST(PlatformWords, EachTextTheWindowShowsComesFromThePlatform) {
    {
        SCOPED_TRACE("unavailable at launch");
        SafeWorld world(kOtherWords);
        // With available false, launch shows a single alert whose informative text is
        // unavailableText.
        world.available = false;
        world.launch();
        EXPECT_EQ(world.alertTexts(), (Texts{{"On-device safe unavailable", "[unavailable]"}}));
    }
    {
        SCOPED_TRACE("window and a failed listing");
        SafeWorld world(kOtherWords);
        world.keychain.forceStatus(FakeKeychain::Call::copyMatching, status::notAvailable);
        world.launch();
        // The heading and explanation are the first two labels of the stack view in the first
        // window's content.
        auto& stack = fakeRef<FakeStackView>(world.toolkit.windows.at(0)->content->subviews.at(0));
        EXPECT_EQ(fakeRef<FakeLabel>(stack.subviews.at(0)).text, "[heading]");
        EXPECT_EQ(fakeRef<FakeLabel>(stack.subviews.at(1)).text, "[explanation]");
        // The prefix ends in "(", and the controller adds the status and the ". Nothing was read."
        // tail itself.
        EXPECT_EQ(world.statusLine(), "[listing failed] (-25291). Nothing was read.");
    }
    {
        SCOPED_TRACE("add dialog and a refused key");
        SafeWorld world(kOtherWords);
        world.launch();
        world.keychain.forceStatus(FakeKeychain::Call::add, status::badParameter);
        // The second button stores the key; the two strings are the answers entered into the
        // dialog.
        world.toolkit.scriptAlert(kAlertSecondButtonReturn, {"name", "secret"});
        world.controller->addKey();
        const FakeAlert& dialog = *world.toolkit.alertsShown.at(0);
        EXPECT_EQ(dialog.informativeText, "[add dialog]");
        // Only the store button comes from the platform words.
        EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Cancel", "[store]"}));
        EXPECT_EQ(
            world.alertTexts(1),
            (Texts{{"Not stored", "[store refused] (-50). No file or cloud fallback was used."}}));
    }
    {
        SCOPED_TRACE("refused deletion");
        SafeWorld world(kOtherWords);
        world.keychain.plantKey("11111111-1111-4111-8111-111111111111", "key");
        world.launch();
        world.popUp().select(0);
        world.keychain.forceStatus(FakeKeychain::Call::remove, status::itemNotFound);
        world.toolkit.scriptAlert(kAlertSecondButtonReturn);
        world.controller->deleteKey();
        world.scheduler.drain();
        EXPECT_EQ(world.alertTexts(1), (Texts{{"Not deleted", "[deletion refused] (-25300)."}}));
    }
    {
        SCOPED_TRACE("deletion into a store that keeps a copy");
        SafeWorld world(kOtherWords);
        world.keychain.plantKey("11111111-1111-4111-8111-111111111111", "key");
        world.keychain.plantKey("22222222-2222-4222-8222-222222222222", "other");
        world.launch();
        world.popUp().select(0);
        // With the store told to keep removed items, the deletion raises no alert: the listing
        // shows only "other", and the status line carries deleteKeptText.
        world.keychain.keepRemovedItems(true);
        world.toolkit.scriptAlert(kAlertSecondButtonReturn);
        world.controller->deleteKey();
        world.scheduler.drain();
        EXPECT_EQ(world.alertTexts(1), Texts{});
        EXPECT_EQ(world.popUp().titles, (std::vector<std::string>{"other"}));
        EXPECT_EQ(world.statusLine(), "[deletion kept]");
    }
}

}  // namespace
}  // namespace quorlen::testing
