// The controller on the fakes: the launch gate, the window's layout, the delegate's answers and
// the shared routines `button`, `message` and `selectedID`.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_authentication.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_platform_words.h"
#include "tests/support/fake_scheduler.h"
#include "tests/support/fake_toolkit.h"
#include "ui/safe_controller.h"

namespace quorlen {
namespace {

using testing::eventCount;
using testing::eventIndex;
using testing::FakeAlert;
using testing::fakeAs;
using testing::FakeAuthentication;
using testing::FakeButton;
using testing::FakeKeychain;
using testing::FakeLabel;
using testing::FakePasteboard;
using testing::FakePopUpButton;
using testing::fakeRef;
using testing::FakeScheduler;
using testing::FakeStackView;
using testing::FakeToolkit;
using testing::FakeWindow;

// Must match the alert's informative text on a failed gate, which the controller takes from
// macPlatformWords rather than from its own constants.
constexpr const char* kUnavailableText =
    "This feature requires the correctly signed, sandboxed Mac app and local device "
    "authentication. It will not fall back to a file or a cloud vault.";
// Expected text of the second label; the controller reads it from the platform words, so this
// checks what macPlatformWords supplies.
constexpr const char* kExplanation =
    "Stored in this device\u2019s protected Keychain, not Quorlen\u2019s servers. Each copy "
    "requires macOS approval. There is no agent access, cloud sync, or recovery on a "
    "replacement device. Keep an independent recovery copy.";
// The controller keeps its own copy of this warning as a constant, so a change there must be made
// here too.
constexpr const char* kWarning =
    "Copy only when necessary: other apps can read the clipboard. Never paste a master key "
    "into an AI conversation. Give agents separate, restricted keys instead. This preview "
    "still requires independent security review.";

// One controller on fresh fakes, wired as the entry point wires it.
class WindowTest : public ::testing::Test {
  protected:
    // The fake toolkit owns the shared event list; every other fake appends to it so the order of
    // calls across fakes can be asserted.
    FakeToolkit toolkit;
    FakeKeychain keychain;
    FakeAuthentication authentication;
    FakePasteboard pasteboard;
    FakeScheduler scheduler;
    // Answer the launch gate returns; launch() sets it before the controller reads it.
    bool gate = true;
    // Counts calls to the gate lambda, which shows whether applicationDidFinishLaunching ran at
    // all.
    int gateCalls = 0;
    std::unique_ptr<SafeController> controller;

    // The event logs are attached before the controller is built, so the constructor's own calls
    // are recorded. The delegate is set last, which is why "setDelegate" ends the construction
    // events.
    void SetUp() override {
        keychain.setEventLog(&toolkit.events);
        pasteboard.setEventLog(&toolkit.events);
        scheduler.setEventLog(&toolkit.events);
        controller = std::make_unique<SafeController>(
            Services{keychain, authentication, toolkit, pasteboard, scheduler,
                     testing::macPlatformWords(), [this] {
                         ++gateCalls;
                         // Logs the gate's call in the same event list so its position relative to
                         // toolkit calls can be checked.
                         toolkit.events.emplace_back("protectionAvailable");
                         return gate;
                     }});
        toolkit.setDelegate(controller.get());
    }

    // Sets the gate's answer, then runs the launch sequence directly instead of through
    // toolkit.run().
    void launch(bool available) {
        gate = available;
        controller->applicationDidFinishLaunching();
    }

    // The first window the toolkit made; .at throws if launching made none, failing the test
    // instead of reading past the end.
    FakeWindow& window() { return *toolkit.windows.at(0); }
    FakeStackView& mainStack() { return fakeRef<FakeStackView>(window().content->subviews.at(0)); }
    // The main stack holds heading, explanation, pop-up, row, warning and status, so index 3 is
    // the button row.
    FakeStackView& row() { return fakeRef<FakeStackView>(mainStack().subviews.at(3)); }
    // Row index 0 is add, 1 copy and 2 delete.
    FakeButton& rowButton(std::size_t i) { return fakeRef<FakeButton>(row().subviews.at(i)); }
};

// ---- construction ----

TEST_F(WindowTest, InitMakesOnlyThePopUpAndTheStatusLabel) {
    // Made in SetUp: the controller exists, launching has not finished.
    EXPECT_EQ(toolkit.events, (std::vector<std::string>{"makePopUpButton",
                                                        "wrappingLabelWithString", "setDelegate"}));
    EXPECT_EQ(controller->window, nullptr);
    EXPECT_TRUE(toolkit.windows.empty());
    EXPECT_TRUE(toolkit.alerts.empty());
    EXPECT_TRUE(keychain.calls().empty());
    EXPECT_EQ(pasteboard.callCount(), 0u);
    EXPECT_TRUE(scheduler.timers.empty());
    EXPECT_TRUE(authentication.contexts.empty());
    EXPECT_EQ(gateCalls, 0);

    // The constructor makes the pop-up with an empty rect and pullsDown false; nothing is added to
    // it until the listing runs.
    auto* items = fakeAs<FakePopUpButton>(controller->items);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->frame.x, 0);
    EXPECT_EQ(items->frame.y, 0);
    EXPECT_EQ(items->frame.width, 0);
    EXPECT_EQ(items->frame.height, 0);
    EXPECT_FALSE(items->pullsDown);
    EXPECT_TRUE(items->titles.empty());
    // An empty pop-up reports -1, the value selectedID treats as no selection.
    EXPECT_EQ(items->selectedIndex, -1);

    auto* status = fakeAs<FakeLabel>(controller->status);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->wrapping);
    EXPECT_EQ(status->text, "");

    // The controller starts with no identifiers, no recorded clipboard generation and no timer.
    EXPECT_TRUE(controller->identifiers.empty());
    EXPECT_FALSE(controller->clipboardGeneration.has_value());
    EXPECT_EQ(controller->clipboardTimer, nullptr);
}

// ---- the launch gate ----

TEST_F(WindowTest, GateFalseShowsOneAlertThenTerminates) {
    // A failed gate must stop before anything else runs.
    launch(false);

    EXPECT_EQ(gateCalls, 1);
    ASSERT_EQ(toolkit.alertsShown.size(), 1u);
    const FakeAlert& alert = *toolkit.alertsShown[0];
    EXPECT_EQ(alert.messageText, "On-device safe unavailable");
    EXPECT_EQ(alert.informativeText, kUnavailableText);
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(alert.accessory, nullptr);
    EXPECT_FALSE(alert.sharingType.has_value());
    // The alert is run modally once and its answer is discarded.
    EXPECT_EQ(alert.runCount, 1u);

    EXPECT_EQ(toolkit.terminateCount, 1u);
    // The fake toolkit calls applicationWillTerminate right after terminate, so both counts move
    // together.
    EXPECT_EQ(toolkit.willTerminateCount, 1u);
    // The alert is dismissed first; terminating is the last thing the launch sequence does.
    const auto terminate = eventIndex(toolkit.events, "terminate");
    EXPECT_LT(eventIndex(toolkit.events, "runModal"), terminate);
    // The index is cast because eventIndex returns a signed value; -1 would mean "terminate" was
    // missing, which the equality checks above already rule out.
    EXPECT_EQ(toolkit.events.at(static_cast<std::size_t>(terminate) + 1),
              "applicationWillTerminate");
    EXPECT_EQ(eventCount(toolkit.events, "makeAlert"), 1u);

    EXPECT_TRUE(toolkit.windows.empty());
    EXPECT_EQ(controller->window, nullptr);
    // The heading is the only view made with labelWithString, so a count of zero shows window
    // building never started.
    EXPECT_EQ(eventCount(toolkit.events, "labelWithString"), 0u);
    EXPECT_TRUE(toolkit.constraintActivations.empty());
    EXPECT_TRUE(toolkit.activateIgnoringOtherAppsCalls.empty());
    // The listing never ran: the keychain saw nothing.
    EXPECT_TRUE(keychain.calls().empty());
}

TEST_F(WindowTest, GateFalseTerminatesWhateverTheAlertAnswers) {
    // Any answer ends the same way, since message ignores runModal's result.
    toolkit.scriptAlert(0);  // closed by Escape
    launch(false);
    EXPECT_EQ(toolkit.alertsShown.size(), 1u);
    EXPECT_EQ(toolkit.terminateCount, 1u);
    EXPECT_TRUE(toolkit.windows.empty());
}

TEST_F(WindowTest, GateTrueMakesTheWindow) {
    // On a passed gate the gate is read once and no alert or termination follows.
    launch(true);

    EXPECT_EQ(gateCalls, 1);
    EXPECT_TRUE(toolkit.alertsShown.empty());
    EXPECT_EQ(toolkit.terminateCount, 0u);
    ASSERT_EQ(toolkit.windows.size(), 1u);
    FakeWindow& w = window();
    EXPECT_EQ(controller->window.get(), &w);
    // The content rect is at the origin; center() later moves the window, so its position here
    // does not matter.
    EXPECT_EQ(w.contentRect.x, 0);
    EXPECT_EQ(w.contentRect.y, 0);
    EXPECT_EQ(w.contentRect.width, 570);
    EXPECT_EQ(w.contentRect.height, 400);
    EXPECT_EQ(w.styleMask, 7u);
    EXPECT_EQ(w.backing, 2);
    EXPECT_FALSE(w.defer);
    // The same title is checked as a universal-character escape and as its UTF-8 bytes, so the
    // stored string must be UTF-8.
    EXPECT_EQ(w.title, "Quorlen \u00B7 On-device key safe");
    EXPECT_EQ(w.title, "Quorlen \xC2\xB7 On-device key safe");
    // Sharing is switched off before the window is shown, which the ordering test below relies on.
    EXPECT_EQ(w.sharingType, 0);
    EXPECT_EQ(w.centerCount, 1u);
    EXPECT_EQ(w.orderFrontCount, 1u);
    // The program is brought forward exactly once, with true.
    EXPECT_EQ(toolkit.activateIgnoringOtherAppsCalls, std::vector<bool>{true});
}

TEST_F(WindowTest, MainStackHoldsTheSixViewsInOrder) {
    launch(true);
    ASSERT_EQ(window().content->subviews.size(), 1u);
    FakeStackView& stack = mainStack();
    EXPECT_EQ(stack.orientation, Orientation::vertical);
    EXPECT_EQ(stack.alignment, Alignment::leading);
    EXPECT_EQ(stack.spacing, 18);
    EXPECT_EQ(stack.translatesAutoresizingMask, false);
    // Six views in a fixed order; row() and the helpers above depend on these indices.
    ASSERT_EQ(stack.subviews.size(), 6u);

    auto* heading = fakeAs<FakeLabel>(stack.subviews[0]);
    ASSERT_NE(heading, nullptr);
    EXPECT_FALSE(heading->wrapping);
    EXPECT_EQ(heading->text, "Your most powerful keys stay on this Mac.");
    ASSERT_TRUE(heading->font.has_value());
    EXPECT_TRUE(heading->font->bold);
    EXPECT_EQ(heading->font->size, 18);
    // Only one bold font is requested, for the heading.
    EXPECT_EQ(toolkit.boldFontSizes, std::vector<double>{18});
    EXPECT_FALSE(heading->textColor.has_value());

    auto* explanation = fakeAs<FakeLabel>(stack.subviews[1]);
    ASSERT_NE(explanation, nullptr);
    EXPECT_TRUE(explanation->wrapping);
    EXPECT_EQ(explanation->text, kExplanation);
    EXPECT_FALSE(explanation->font.has_value());
    EXPECT_FALSE(explanation->textColor.has_value());

    // The pop-up made in the constructor is placed as it is, not replaced, so the listing fills
    // the view the window shows.
    EXPECT_EQ(stack.subviews[2], controller->items);

    auto* rowStack = fakeAs<FakeStackView>(stack.subviews[3]);
    ASSERT_NE(rowStack, nullptr);

    auto* warning = fakeAs<FakeLabel>(stack.subviews[4]);
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->wrapping);
    EXPECT_EQ(warning->text, kWarning);
    EXPECT_EQ(warning->textColor, Color::secondaryLabel);
    EXPECT_FALSE(warning->font.has_value());

    // status is held as a label pointer, so it is cast to View to compare with the stack's
    // entries.
    EXPECT_EQ(stack.subviews[5], std::static_pointer_cast<View>(controller->status));
}

TEST_F(WindowTest, ButtonRowInOrder) {
    launch(true);
    FakeStackView& r = row();
    EXPECT_EQ(r.orientation, Orientation::horizontal);
    EXPECT_EQ(r.spacing, 10);
    // The row sets no alignment, only orientation and spacing.
    EXPECT_FALSE(r.alignment.has_value());
    ASSERT_EQ(r.subviews.size(), 3u);
    struct Expected {
        const char* title;
        const char* selector;
    };
    const Expected expected[] = {
        {"Add a key", "addKey"}, {"Copy for 20 seconds", "copyKey"}, {"Delete\u2026", "deleteKey"}};
    // Each button's title, selector and bezel style are checked in row order; SCOPED_TRACE names
    // the failing index.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        FakeButton& b = rowButton(i);
        EXPECT_EQ(b.title, expected[i].title);
        EXPECT_EQ(b.selector, expected[i].selector);
        EXPECT_EQ(b.bezelStyle, 1);
    }
    // The ellipsis is checked as UTF-8 bytes as well, as the window title is.
    EXPECT_EQ(rowButton(2).title, "Delete\xE2\x80\xA6");
}

TEST_F(WindowTest, FourConstraintsInOneCall) {
    launch(true);
    // All four constraints must arrive in a single activateConstraints call.
    ASSERT_EQ(toolkit.constraintActivations.size(), 1u);
    const auto& c = toolkit.constraintActivations[0].constraints;
    ASSERT_EQ(c.size(), 4u);
    auto stack = window().content->subviews.at(0);
    auto content = std::static_pointer_cast<View>(window().content);

    struct Expected {
        std::shared_ptr<View> first;
        Anchor firstAnchor;
        std::shared_ptr<View> second;
        Anchor secondAnchor;
        double constant;
    };
    // The trailing constant is negative because it offsets the stack's trailing edge from the
    // content's: 570 - 24 puts the stack's right edge at 546.
    const Expected expected[] = {
        {stack, Anchor::leading, content, Anchor::leading, 24},
        {stack, Anchor::trailing, content, Anchor::trailing, -24},
        {stack, Anchor::top, content, Anchor::top, 24},
        {controller->items, Anchor::width, stack, Anchor::width, 0},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i].first, expected[i].first);
        EXPECT_EQ(c[i].firstAnchor, expected[i].firstAnchor);
        EXPECT_EQ(c[i].second, expected[i].second);
        EXPECT_EQ(c[i].secondAnchor, expected[i].secondAnchor);
        EXPECT_EQ(c[i].constant, expected[i].constant);
    }
    // No bottom or height constraint: the stack hangs from the top, 570 - 2 x 24 = 522 wide.
}

// The window appears only once it is withheld from capture, complete and listed, and the
// program then comes to the front.
TEST_F(WindowTest, WindowIsShownOnlyOnceWithheldFromCaptureBuiltAndListed) {
    launch(true);
    const auto& events = toolkit.events;
    const auto shown = eventIndex(events, "makeKeyAndOrderFront");
    ASSERT_GE(shown, 0);
    EXPECT_EQ(eventCount(events, "makeKeyAndOrderFront"), 1u);
    // Each of these steps must come before the window is shown; a missing event gives -1 and fails
    // the first check.
    for (const char* before : {"setSharingType", "setTitle", "addSubview", "activateConstraints",
                               "copyMatching", "center"}) {
        const auto at = eventIndex(events, before);
        EXPECT_GE(at, 0) << before;
        EXPECT_LT(at, shown) << before;
    }
    // Bringing the program forward is the very last step of a successful launch.
    EXPECT_EQ(events.back(), "activateIgnoringOtherApps");
}

TEST_F(WindowTest, ListingRunsOnceBetweenConstraintsAndOrderFront) {
    launch(true);
    // The listing makes exactly one copyMatching call.
    EXPECT_EQ(eventCount(toolkit.events, "copyMatching"), 1u);
    const auto listing = eventIndex(toolkit.events, "copyMatching");
    EXPECT_LT(eventIndex(toolkit.events, "activateConstraints"), listing);
    // The listing runs after layout and before centering, so the pop-up is filled before the
    // window appears.
    EXPECT_LT(listing, eventIndex(toolkit.events, "center"));
    EXPECT_LT(listing, eventIndex(toolkit.events, "makeKeyAndOrderFront"));
}

// ---- delegate answers and closing ----

TEST_F(WindowTest, ClosingTheLastWindowTerminates) {
    // The answer is true even before launching, since it depends on no state.
    EXPECT_TRUE(controller->applicationShouldTerminateAfterLastWindowClosed());
    launch(true);
    EXPECT_EQ(toolkit.terminateCount, 0u);
    // The fake asks the delegate before terminating, as the order check below confirms.
    toolkit.closeWindow(window());
    EXPECT_EQ(toolkit.terminateCount, 1u);
    EXPECT_EQ(toolkit.willTerminateCount, 1u);
    EXPECT_LT(eventIndex(toolkit.events, "applicationShouldTerminateAfterLastWindowClosed"),
              eventIndex(toolkit.events, "terminate"));
}

TEST_F(WindowTest, RunFinishesLaunching) {
    // The fake's run finishes launching through the delegate and returns 0; with the default gate
    // of true one window results.
    EXPECT_EQ(toolkit.run(), 0);
    EXPECT_EQ(gateCalls, 1);
    EXPECT_EQ(toolkit.windows.size(), 1u);
}

// ---- shared routines ----

TEST_F(WindowTest, ButtonRunsTheMemberOnThisController) {
    // applicationDidFinishLaunching is a member without arguments whose effect is visible.
    auto made =
        controller->button("Launch", "launch", &SafeController::applicationDidFinishLaunching);
    auto* b = fakeAs<FakeButton>(made);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->title, "Launch");
    EXPECT_EQ(b->selector, "launch");
    EXPECT_EQ(b->bezelStyle, 1);
    // The bezel style is set after the button is made.
    EXPECT_LT(eventIndex(toolkit.events, "buttonWithTitle"),
              eventIndex(toolkit.events, "setBezelStyle"));
    // The caller places it: not added anywhere by `button`.
    EXPECT_EQ(eventCount(toolkit.events, "addSubview"), 0u);
    // Making the button does not call the action; only a press does.
    EXPECT_EQ(gateCalls, 0);
    b->press();
    EXPECT_EQ(gateCalls, 1);
}

TEST_F(WindowTest, WindowButtonsCanBePressed) {
    launch(true);
    // The flows are Parts 2.3, 3.1 and 2.4; with nothing selected copy and delete end at once,
    // and the add dialog, if shown, is cancelled by the unscripted default answer (1000).
    for (std::size_t i = 0; i < 3; ++i) rowButton(i).press();
    // Each button records one "press"; none of the three flows ends the program.
    EXPECT_EQ(eventCount(toolkit.events, "press"), 3u);
    EXPECT_EQ(toolkit.terminateCount, 0u);
}

TEST_F(WindowTest, MessageShowsOneOkAlert) {
    // The scripted answer is consumed and ignored, since message discards runModal's result.
    toolkit.scriptAlert(1001);  // any answer: ignored
    controller->message("Title", "Some text.");
    ASSERT_EQ(toolkit.alerts.size(), 1u);
    ASSERT_EQ(toolkit.alertsShown.size(), 1u);
    const FakeAlert& alert = *toolkit.alerts[0];
    EXPECT_EQ(alert.messageText, "Title");
    EXPECT_EQ(alert.informativeText, "Some text.");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(alert.accessory, nullptr);
    EXPECT_FALSE(alert.sharingType.has_value());
    EXPECT_EQ(alert.runCount, 1u);
    // Only the constructor's three events precede the alert, so message neither needs nor touches
    // a window.
    EXPECT_EQ(toolkit.events,
              (std::vector<std::string>{"makePopUpButton", "wrappingLabelWithString", "setDelegate",
                                        "makeAlert", "setMessageText", "setInformativeText",
                                        "addButtonWithTitle", "runModal"}));
    // Zero means the scripted answer was used rather than the fake's default.
    EXPECT_EQ(toolkit.unscriptedAlertCount, 0u);
}

// One table row: pop-up titles, the parallel identifiers, an optional index to select, and the
// expected id.
struct SelectedCase {
    const char* name;
    std::vector<std::string> titles;
    std::vector<std::string> identifiers;
    std::optional<int> select;  // empty: leave the pop-up's own selection
    std::optional<std::string> expected;
};

// Adds table parameters to the fixture so each row runs on fresh fakes.
class SelectedIDTest : public WindowTest, public ::testing::WithParamInterface<SelectedCase> {};

TEST_P(SelectedIDTest, Table) {
    const SelectedCase& c = GetParam();
    auto& items = fakeRef<FakePopUpButton>(controller->items);
    // Titles go through the controller's own pop-up, and identifiers are set directly, so the two
    // lists can differ in length.
    for (const auto& t : c.titles) controller->items->addItemWithTitle(t);
    controller->identifiers = c.identifiers;
    if (c.select) items.select(*c.select);
    EXPECT_EQ(controller->selectedID(), c.expected);
    // selectedID is const and must leave the identifiers as they were.
    EXPECT_EQ(controller->identifiers, c.identifiers);  // unchanged
}

const std::vector<std::string> kThree = {"A", "B", "C"};
const std::vector<std::string> kIds = {"11111111-1111-4111-8111-111111111111",
                                       "22222222-2222-4222-8222-222222222222",
                                       "33333333-3333-4333-8333-333333333333"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectedIDTest,
    ::testing::Values(
        SelectedCase{"EmptyList", {}, {}, std::nullopt, std::nullopt},
        SelectedCase{"EmptyListIndexZero", {}, {}, 0, std::nullopt},
        SelectedCase{"FirstByDefault", kThree, kIds, std::nullopt, kIds[0]},
        SelectedCase{"Entry0", kThree, kIds, 0, kIds[0]},
        SelectedCase{"Entry1", kThree, kIds, 1, kIds[1]},
        SelectedCase{"Entry2", kThree, kIds, 2, kIds[2]},
        SelectedCase{"IndexAtEnd", kThree, kIds, 3, std::nullopt},
        SelectedCase{"IndexPastEnd", kThree, kIds, 7, std::nullopt},
        SelectedCase{"IdentifiersShorterThanList", kThree, {kIds[0], kIds[1]}, 2, std::nullopt},
        SelectedCase{"NothingSelected", kThree, kIds, -1, std::nullopt},
        SelectedCase{"NegativeIndex", kThree, kIds, -2, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the fakes themselves ----

}  // namespace
}  // namespace quorlen
