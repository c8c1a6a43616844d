// The fakes keep the contracts of the services they stand in for; the flows' tests rely on it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_scheduler.h"
#include "tests/support/fake_toolkit.h"

namespace quorlen {
namespace {

using testing::FakePasteboard;
using testing::FakePopUpButton;
using testing::fakeRef;
using testing::FakeScheduler;
using testing::FakeSecureTextField;
using testing::FakeToolkit;
using testing::OffThreadPolicy;
using testing::RecordedItem;

// The fake answers the next modal run from its script: runModal returns the scripted 1001, runs
// the callback while the alert is modal, and writes the scripted strings into the accessory view's
// text fields in order, so "My key" lands in the plain field and "s3cret" in the secure one.
TEST(FakeToolkitTest, AlertAnswersFillAccessoryFieldsInOrder) {
    FakeToolkit toolkit;
    auto alert = toolkit.makeAlert();
    auto name = toolkit.makeTextField(Rect{0, 50, 420, 26});
    auto secret = toolkit.makeSecureTextField(Rect{0, 5, 420, 26});
    auto accessory = toolkit.makeView(Rect{0, 0, 420, 90});
    accessory->addSubview(name);
    accessory->addSubview(secret);
    alert->setAccessoryView(accessory);
    alert->addButtonWithTitle("Cancel");
    alert->addButtonWithTitle("Store on this Mac");
    bool during = false;
    toolkit.scriptAlert(1001, {"My key", "s3cret"}, [&] { during = true; });
    EXPECT_EQ(alert->runModal(), 1001);
    EXPECT_TRUE(during);
    EXPECT_EQ(name->stringValue(), "My key");
    EXPECT_EQ(secret->utf8Length(), 6u);
    EXPECT_EQ(secret->utf8Value().view(), "s3cret");
    secret->clear();
    EXPECT_EQ(secret->utf8Length(), 0u);
    // fakeRef reaches the fake behind the handle, so clearCount can show that clear() went through
    // the fake once rather than the field merely reading empty.
    EXPECT_EQ(fakeRef<FakeSecureTextField>(secret).clearCount, 1u);
    // The queue is empty now: the default button answers.
    EXPECT_EQ(alert->runModal(), 1000);
    // Only the second run had no script, so one alert counts as unscripted while alertsShown holds
    // both.
    EXPECT_EQ(toolkit.unscriptedAlertCount, 1u);
    EXPECT_EQ(toolkit.alertsShown.size(), 2u);
}

// The pop-up reports -1 while empty, selects the first entry as soon as one is added, and drops
// back to -1 once all entries are removed.
TEST(FakeToolkitTest, PopUpSelectsFirstEntryAndClears) {
    FakeToolkit toolkit;
    auto popUp = toolkit.makePopUpButton(Rect{}, false);
    EXPECT_EQ(popUp->indexOfSelectedItem(), -1);
    popUp->addItemWithTitle("a");
    popUp->addItemWithTitle("b");
    EXPECT_EQ(popUp->indexOfSelectedItem(), 0);
    popUp->removeAllItems();
    EXPECT_EQ(popUp->indexOfSelectedItem(), -1);
}

// Under OffThreadPolicy::ignore a toolkit call from another thread is only counted: offThreadCalls
// becomes 1 and the call records no event.
TEST(FakeToolkitTest, CallsFromAnotherThreadAreCaught) {
    FakeToolkit toolkit;
    toolkit.offThreadPolicy = OffThreadPolicy::ignore;
    std::thread([&] { toolkit.makeAlert(); }).join();
    EXPECT_EQ(toolkit.offThreadCalls.load(), 1u);
    EXPECT_TRUE(toolkit.events.empty());
}

// Timers are scheduled out of due order (20, 5, 10). Advancing to 19.5 fires only the one due at
// 5, because the one at 10 was invalidated; the next 0.5 reaches exactly 20, where the late one
// fires and none stays pending.
TEST(FakeSchedulerTest, TimersFireInDueOrderAndInvalidate) {
    FakeScheduler scheduler;
    std::vector<std::string> fired;
    auto late = scheduler.scheduledTimer(20, [&] { fired.emplace_back("late"); });
    auto early = scheduler.scheduledTimer(5, [&] { fired.emplace_back("early"); });
    auto gone = scheduler.scheduledTimer(10, [&] { fired.emplace_back("gone"); });
    gone->invalidate();
    scheduler.advance(19.5);
    EXPECT_EQ(fired, std::vector<std::string>{"early"});
    scheduler.advance(0.5);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    late->invalidate();  // harmless after firing
    EXPECT_EQ(scheduler.now(), 20);
}

// A block submitted from another thread only waits in the main queue: waitForBlocks sees it
// arrive, and drain runs it on the calling thread, so ranOn matches this thread and a second drain
// finds nothing.
TEST(FakeSchedulerTest, MainQueueTakesBlocksFromAnotherThread) {
    FakeScheduler scheduler;
    std::thread::id ranOn;
    std::thread([&] {
        scheduler.submitToMainQueue([&] { ranOn = std::this_thread::get_id(); });
    }).join();
    ASSERT_TRUE(scheduler.waitForBlocks(1));
    EXPECT_EQ(scheduler.drain(), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(scheduler.drain(), 0u);
}

// This pasteboard's own writes and clears leave changeCount at its start value, while
// externalWrite stands for another program: it raises the count by one and clears holdsOwnWrite,
// so a later clearContents leaves that text in place.
TEST(FakePasteboardTest, CountsOtherProgramsChangesAndClearsOnlyItsOwnWrite) {
    FakePasteboard pasteboard;
    const auto start = pasteboard.changeCount();
    PasteboardItem item;
    item.setString("secret", NSPasteboardTypeString);
    item.setData({}, kConcealedType);
    std::vector<PasteboardItem> items;
    items.push_back(std::move(item));
    EXPECT_TRUE(pasteboard.writeObjects(std::move(items)));
    EXPECT_EQ(pasteboard.changeCount(), start) << "an own write moved the count";
    EXPECT_TRUE(pasteboard.holdsOwnWrite);
    EXPECT_EQ(pasteboard.text(), "secret");
    ASSERT_EQ(pasteboard.writes.size(), 1u);
    // Each recorded entry holds a type name, whether a string was set and that string; the
    // concealed type got data, so its flag is false and its text is empty.
    EXPECT_EQ(pasteboard.writes[0].at(0),
              (RecordedItem{{std::string(NSPasteboardTypeString), true, "secret"},
                            {std::string(kConcealedType), false, ""}}));
    EXPECT_EQ(pasteboard.clearContents(), start) << "an own clear moved the count";
    EXPECT_EQ(pasteboard.text(), std::nullopt);

    pasteboard.externalWrite("other");
    EXPECT_EQ(pasteboard.changeCount(), start + 1);
    EXPECT_FALSE(pasteboard.holdsOwnWrite);
    pasteboard.clearContents();
    EXPECT_EQ(pasteboard.text(), "other") << "another program's copy was cleared";
}

}  // namespace
}  // namespace quorlen
