/*
 * Tests copyKey on the controller through the SafeFixture fakes: planted keychain items,
 * authentication contexts, a pasteboard, a manually advanced scheduler and the status label. A
 * copy authenticates through a fresh context, reads the selected key by account and label, writes
 * one marked pasteboard item and arms a 20-second timer. The clear fires only while the
 * pasteboard's change count still equals the stored clipboardGeneration. Where other programs can
 * read the clipboard, a fingerprint watch runs on past the clear. Several tests also check that
 * every released secret buffer was zeroed.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/safe_fixture.h"

namespace quorlen::testing {
namespace {

// Account identifiers the keys are planted under; the names the owner sees are "first" and
// "second".
constexpr const char* kFirst = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSecond = "22222222-2222-4222-8222-222222222222";
constexpr const char* kCopied = "Copied for 20 seconds. Paste only into the intended trusted app.";

// The not-copied text with the statuses these tests bring about, written out whole.
constexpr const char* kNotCopiedCancelled =
    "Not copied. Local authentication or protected access was declined (-128).";
constexpr const char* kNotCopiedWithoutBytes =
    "Not copied. Local authentication or protected access was declined (0).";
constexpr const char* kNotCopiedUndecodable =
    "Not copied. Local authentication or protected access was declined (-26275).";
constexpr const char* kNotCopiedRenamed =
    "Not copied. Local authentication or protected access was declined (-25304).";

// Two stored keys, the window up, the first key selected.
class CopyKey : public SafeFixture {
  protected:
    // launch must come after planting so the pop-up lists both keys; index 0 is then selected for
    // tests that copy without choosing.
    CopyKey() {
        keychain.plantKey(kFirst, "first", "first secret");
        keychain.plantKey(kSecond, "second", "second secret");
        launch();
        popUp().select(0);
    }
    void copy(int index) {
        popUp().select(index);
        controller->copyKey();
    }
    // A copy counts as pending only while both the generation and the timer are set; the clear and
    // a refused write reset both.
    bool pending() const { return controller->clipboardGeneration && controller->clipboardTimer; }
};

TEST_F(CopyKey, WritesOneMarkedItemAndArmsTwentySeconds) {
    copy(0);
    ASSERT_EQ(pasteboard.writes.size(), 1u);
    ASSERT_EQ(pasteboard.writes[0].size(), 1u);
    // Only the string type carries the secret; the concealed and transient marker types sit on the
    // same item with no data.
    EXPECT_EQ(pasteboard.writes[0][0],
              (RecordedItem{{std::string(NSPasteboardTypeString), true, "first secret"},
                            {std::string(kConcealedType), false, ""},
                            {std::string(kTransientType), false, ""}}));
    // The timer later compares the pasteboard's change count with this, so any write after the
    // copy stops the clear.
    EXPECT_EQ(controller->clipboardGeneration, pasteboard.changeCount());
    EXPECT_EQ(statusLine(), kCopied);
    ASSERT_EQ(scheduler.timers.size(), 1u);
    EXPECT_EQ(scheduler.timers[0]->interval, 20.0);

    ASSERT_EQ(authentication.contexts.size(), 1u);
    const auto& context = *authentication.contexts[0];
    EXPECT_EQ(context.reason, "Copy this device-only Quorlen key for 20 seconds");
    // A reuse duration of 0 means no earlier authentication covers this read, and the context is
    // invalidated once after use.
    EXPECT_EQ(context.reuseDuration, 0.0);
    EXPECT_EQ(context.invalidations, 1);
    EXPECT_EQ(context.item, std::make_pair(std::string(kFirst), std::string("first")));
    const Query& query = keychain.calls().back().query;
    // The read query holds nine entries; account and label are checked here.
    EXPECT_EQ(query.size(), 9u);
    EXPECT_EQ(std::get<std::string>(query.at(std::string(kSecAttrAccount))), kFirst);
    // The key the owner chose by its name: the store hands out only the key stored under it.
    EXPECT_EQ(std::get<std::string>(query.at(std::string(kSecAttrLabel))), "first");

    // 19.9 then 0.1 puts the clear at exactly 20 seconds, not before.
    scheduler.advance(19.9);
    EXPECT_EQ(pasteboard.text(), "first secret");
    scheduler.advance(0.1);
    EXPECT_EQ(pasteboard.text(), std::nullopt);
    EXPECT_FALSE(controller->clipboardGeneration || controller->clipboardTimer);
    EXPECT_EQ(statusLine(), kCopied);  // the clear writes no status
}

// Another program swapped the two items' names before the window listed them: the owner picks
// "first", which now labels the second key, stored as "second".
TEST(CopyKeyRenamed, KeyUnderAnotherNameIsNotCopiedAndNobodyIsAsked) {
    SafeWorld world;
    world.keychain.plantKey(kFirst, "first", "first secret");
    world.keychain.plantKey(kSecond, "second", "second secret");
    world.keychain.relabel(kFirst, "second");
    world.keychain.relabel(kSecond, "first");
    world.launch();
    world.popUp().select(1);  // "first"
    world.controller->copyKey();
    EXPECT_EQ(world.statusLine(), kNotCopiedRenamed);
    EXPECT_EQ(world.pasteboard.callCount(), 0u);
    ASSERT_EQ(world.authentication.contexts.size(), 1u);
    // A context was made for the pick, but nothing was read through it.
    EXPECT_EQ(world.authentication.contexts[0]->reads, 0);
}

TEST_F(CopyKey, NothingSelectedDoesNothing) {
    popUp().select(-1);
    // The keychain call count is taken after launch, so only calls made by copyKey would show.
    const auto before = keychain.calls().size();
    controller->copyKey();
    EXPECT_EQ(keychain.calls().size(), before);
    EXPECT_TRUE(authentication.contexts.empty());
    EXPECT_EQ(pasteboard.callCount(), 0u);
    // The status is still the one launch wrote.
    EXPECT_EQ(statusLine(), "2 device-only key(s). Agents cannot open this safe.");
}

TEST_F(CopyKey, RefusedReadKeepsAnEarlierCopyOnItsOwnTimer) {
    copy(0);
    scheduler.advance(5);
    // The cancel applies to the next context, the second copy's; the first copy has already
    // authenticated.
    authentication.scriptAnswers({status::userCancelled});
    const auto writes = pasteboard.writes.size();
    copy(1);
    EXPECT_EQ(statusLine(), kNotCopiedCancelled);
    EXPECT_EQ(pasteboard.writes.size(), writes);
    EXPECT_EQ(pasteboard.text(), "first secret");
    EXPECT_TRUE(pending());
    // 5 + 15 = 20 seconds after the first copy: the refused second copy neither cleared nor
    // re-armed its timer.
    scheduler.advance(15);
    EXPECT_EQ(pasteboard.text(), std::nullopt);
    for (const auto& context : authentication.contexts) EXPECT_EQ(context->invalidations, 1);
}

TEST_F(CopyKey, ReadsWithoutTextBytesAreNotCopiedAndSaySo) {
    {
        SCOPED_TRACE("status 0, no bytes");
        // A successful status with an empty attribute list stands for a read that returned no
        // bytes.
        keychain.forceResult(status::success, AttributeList{});
        copy(0);
        EXPECT_EQ(statusLine(), kNotCopiedWithoutBytes);
        EXPECT_EQ(pasteboard.callCount(), 0u);
    }
    {
        SCOPED_TRACE("bytes that are not UTF-8, while an earlier copy is pending");
        // A separate world, so this case can plant an undecodable key and make a copy pending
        // first.
        SafeWorld world;
        world.keychain.plantKey(kFirst, "good", "good secret");
        world.keychain.plantKey(kSecond, "odd", "\xFF\xFE\xFD");
        world.launch();
        world.popUp().select(0);
        world.controller->copyKey();
        world.scheduler.advance(5);
        const auto writes = world.pasteboard.writes.size();
        // released() is emptied so only buffers freed by the second, undecodable read are counted.
        SafeWorld::released().clear();

        world.popUp().select(1);
        world.controller->copyKey();
        // Not the earlier copy's "Copied" text: the owner would paste that key for this one.
        EXPECT_EQ(world.statusLine(), kNotCopiedUndecodable);
        EXPECT_EQ(world.pasteboard.writes.size(), writes);
        EXPECT_EQ(world.pasteboard.text(), "good secret");
        ASSERT_EQ(SafeWorld::released().size(), 1u);
        // Its three bytes were zeroed before release.
        EXPECT_EQ(SafeWorld::released()[0].bytes, std::vector<std::uint8_t>(3, 0));
        // at(1) is the second copy's context, invalidated even though the read failed.
        EXPECT_EQ(world.authentication.contexts.at(1)->invalidations, 1);
        // The earlier copy goes at its own time, 20 seconds after it was made.
        world.scheduler.advance(14.9);
        // 5 + 14.9 = 19.9 seconds since the first copy.
        EXPECT_EQ(world.pasteboard.text(), "good secret");
        world.scheduler.advance(0.1);
        EXPECT_EQ(world.pasteboard.text(), std::nullopt);
    }
}

TEST_F(CopyKey, RefusedClipboardWriteIsNotReportedAsCopied) {
    // The pasteboard refuses the write after the read has succeeded.
    pasteboard.acceptWrites = false;
    copy(0);
    // A refused write is reported with the same text as a read without bytes, and no timer is
    // armed.
    EXPECT_EQ(statusLine(), kNotCopiedWithoutBytes);
    EXPECT_FALSE(controller->clipboardGeneration || controller->clipboardTimer);
    EXPECT_TRUE(scheduler.timers.empty());
    ASSERT_FALSE(released().empty());
    for (const auto& buffer : released()) EXPECT_TRUE(allZero(buffer.bytes));
}

TEST_F(CopyKey, SessionThatCannotClearSaysSoInsteadOfPromisingTwentySeconds) {
    // Stands for a session where a clear may not take.
    pasteboard.clearable = false;
    copy(0);
    EXPECT_EQ(statusLine(),
              "Copied. This session cannot clear the clipboard: clear it yourself after pasting.");
    // The clear is still tried on time; it may take where the session lets it.
    ASSERT_TRUE(pending());
    scheduler.advance(20);
    EXPECT_EQ(pasteboard.text(), std::nullopt);
}

TEST_F(CopyKey, SecondCopyClearsTheFirstAndGetsAFullTwentySeconds) {
    copy(0);
    scheduler.advance(10);
    copy(1);
    EXPECT_EQ(pasteboard.text(), "second secret");
    // The first copy's timer was cancelled; the second, armed at 10 seconds, fires at 30.
    EXPECT_FALSE(scheduler.timers[0]->pending());
    // 19 + 1 after the second copy: it gets its full 20 seconds.
    scheduler.advance(19);
    EXPECT_EQ(pasteboard.text(), "second secret");
    scheduler.advance(1);
    EXPECT_EQ(pasteboard.text(), std::nullopt);
    // Every secret buffer (the two reads, the items handed to the clipboard) was zeroed
    // before it was freed.
    ASSERT_GE(released().size(), 2u);
    for (const auto& buffer : released()) EXPECT_TRUE(allZero(buffer.bytes));
}

TEST_F(CopyKey, AnotherProgramsCopyIsLeftAlone) {
    copy(0);
    scheduler.advance(5);
    // This bumps the change count, so the timer at 20 sees another program's content and leaves
    // it.
    pasteboard.externalWrite("the user's own text");
    scheduler.advance(15);
    EXPECT_EQ(pasteboard.text(), "the user's own text");
    EXPECT_FALSE(controller->clipboardGeneration || controller->clipboardTimer);
    scheduler.advance(2);
    EXPECT_EQ(pasteboard.text(), "the user's own text");
    // No empty hold was taken over the other program's text.
    EXPECT_EQ(pasteboard.holdEmptyCount, 0u);
}

// Native Wayland: any program reads the copy, and a clipboard manager may keep it.
TEST_F(CopyKey, WhereAnyProgramReadsAKeyPutBackIsTakenAgainAndReported) {
    // Any program may read the clipboard here, and a manager puts the key back after the clear.
    pasteboard.focusedOnly = false;
    pasteboard.managerRestores = true;
    // Both passes share one fixture, so hold counts are taken relative to the start of each pass.
    for (const bool takesOverAtCopy : {false, true}) {
        SCOPED_TRACE(takesOverAtCopy ? "took the copy over" : "put it back after the clear");
        const std::size_t holds = pasteboard.holdEmptyCount;
        copy(0);
        EXPECT_EQ(statusLine(),
                  "Copied for 20 seconds. Other programs on this desktop can read the clipboard "
                  "meanwhile: paste only into the intended trusted app.");
        // An outside write of the same secret bumps the change count, so the key must be
        // recognised by its fingerprint rather than the generation.
        if (takesOverAtCopy) pasteboard.externalWrite("first secret");
        scheduler.advance(20);
        EXPECT_NE(pasteboard.text(), "first secret");
        // Exactly one empty hold replaces the key that was put back.
        EXPECT_EQ(pasteboard.holdEmptyCount, holds + 1);
        EXPECT_EQ(statusLine().rfind("A clipboard manager served the key again", 0), 0u)
            << statusLine();
        // Said once, and the key's fingerprint is kept only while the watch runs.
        fakeRef<FakeLabel>(controller->status).text.clear();
        // 2.5 seconds past the clear the watch has ended without writing the status again.
        scheduler.advance(2.5);
        EXPECT_EQ(statusLine(), "");
        EXPECT_FALSE(controller->clipboardFingerprint.has_value());
        EXPECT_EQ(scheduler.pendingTimers(), 0u);
    }
}

TEST_F(CopyKey, WhereOnlyThePasteTargetReadsNoWatchRunsAndTheRefusedAreNamed) {
    struct Case {
        const char* name;
        std::vector<std::string> refused;
        std::string says;  // the status line after the clear
    };
    const Case cases[] = {
        {"None", {}, kCopied},
        {"One", {"parcellite"}, "1 other program asked for the key and was refused (parcellite)."},
        {"Several",
         {"copyq", "xclip"},
         "2 other programs asked for the key and were refused (copyq, xclip)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Programs refused the key during the copy; they are named only once the clear runs.
        pasteboard.refused = c.refused;
        copy(0);
        EXPECT_EQ(statusLine(), kCopied);
        // Where only the paste target reads, no fingerprint is kept.
        EXPECT_FALSE(controller->clipboardFingerprint.has_value());
        scheduler.advance(20);
        EXPECT_EQ(statusLine(), c.says);
        EXPECT_EQ(pasteboard.text(), std::nullopt);
        EXPECT_EQ(pasteboard.holdEmptyCount, 0u);
        EXPECT_EQ(scheduler.pendingTimers(), 0u);
    }
}

TEST_F(CopyKey, WithoutAManagerTheStatusStaysAndTheFingerprintGoes) {
    // Readable by any program, but no manager puts the key back; the watch still ends by 22.5
    // seconds.
    pasteboard.focusedOnly = false;
    copy(0);
    EXPECT_TRUE(controller->clipboardFingerprint.has_value());
    scheduler.advance(22.5);
    EXPECT_EQ(statusLine().rfind("Copied for 20 seconds.", 0), 0u);
    EXPECT_EQ(pasteboard.holdEmptyCount, 0u);
    EXPECT_FALSE(controller->clipboardFingerprint.has_value());
}

TEST_F(CopyKey, QuittingClearsAPendingCopy) {
    copy(0);
    scheduler.advance(3);
    // Quitting at 3 seconds clears the copy instead of waiting for the timer.
    controller->applicationWillTerminate();
    EXPECT_EQ(pasteboard.text(), std::nullopt);
    EXPECT_FALSE(pending());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(CopyKey, TimerAfterTheControllerIsGoneDoesNothing) {
    copy(0);
    const auto calls = pasteboard.callCount();
    // Destroying the controller leaves its timer in the scheduler.
    controller.reset();
    scheduler.advance(20);
    // The firing timer makes no pasteboard call once the controller is gone.
    EXPECT_EQ(pasteboard.callCount(), calls);
}

}  // namespace
}  // namespace quorlen::testing
