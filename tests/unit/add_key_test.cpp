/*
 * Tests the add-key flow of the controller on fakes: the dialog's texts and layout, that only the
 * store button stores, the limits on the name and the key, the query and access control used to
 * store, and how long the typed key lives. Each case builds a fresh world and launches it, so
 * keychain calls and alerts are counted from that launch, and the add dialog is always the first
 * alert.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/text.h"
#include "tests/support/safe_fixture.h"

namespace quorlen::testing {
namespace {

// The informative text of the failure alert shown for any refused name or key; both limit tests
// compare it whole.
constexpr const char* kLimitsText = "Provide a name up to 120 characters and a key up to 32 KB.";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Reads stored bytes as text so they can be compared with the scripted key string.
std::string textOf(const SecretBytes& bytes) { return std::string(bytes.view()); }

// One add, with the dialog answered as scripted; the window is up first.
struct AddRun : SafeWorld {
    // Launch comes first so the window exists and its listing is counted in listedBefore; the hook
    // keeps the address of the buffer that the add query carries, and only then does addKey run
    // the scripted dialog.
    AddRun(int response, std::string name, std::string secret) {
        launch();
        listedBefore = calls(FakeKeychain::Call::copyMatching);
        toolkit.scriptAlert(response, {std::move(name), std::move(secret)});
        keychain.onCall([this](FakeKeychain::Call call, const Query& query) {
            if (call != FakeKeychain::Call::add) return;
            if (auto it = query.find(kSecValueData); it != query.end()) {
                handedToStore = std::get<SecretRef>(it->second).bytes->data();
            }
        });
        controller->addKey();
    }
    // Failure alerts come after the dialog, which is index 0.
    FakeAlert& dialog() { return *toolkit.alertsShown.at(0); }
    // The key field is the dialog's second field, after the name.
    FakeSecureTextField& secretField() {
        return *dynamic_cast<FakeSecureTextField*>(dialog().fields().at(1));
    }
    // True when the list was queried again after launch, which follows a successful add.
    bool reloaded() { return calls(FakeKeychain::Call::copyMatching) > listedBefore; }

    std::size_t listedBefore = 0;
    const std::uint8_t* handedToStore = nullptr;
};

TEST(AddKey, DialogIsBuiltAsTheWindowShowsIt) {
    AddRun run(kAlertFirstButtonReturn, "", "");
    FakeAlert& dialog = run.dialog();
    EXPECT_EQ(dialog.messageText, "Add a device-only key");
    EXPECT_EQ(dialog.informativeText,
              "This key stays in this Mac\u2019s protected Keychain. Nothing is uploaded. Keep "
              "your own recovery copy before continuing.");
    // size() counts bytes, so the curly apostrophe counts for its whole UTF-8 encoding.
    EXPECT_EQ(dialog.informativeText->size(), 118u);
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Cancel", "Store on this Mac"}));
    // The dialog is kept out of window sharing, since it holds the key field.
    EXPECT_EQ(dialog.sharingType, kWindowSharingNone);
    auto* accessory = fakeView(dialog.accessory);
    ASSERT_NE(accessory, nullptr);
    EXPECT_EQ(accessory->frame.width, 420);
    EXPECT_EQ(accessory->frame.height, 90);
    ASSERT_EQ(accessory->subviews.size(), 2u);
    auto& name = fakeRef<FakeTextField>(accessory->subviews[0]);
    auto& secret = fakeRef<FakeSecureTextField>(accessory->subviews[1]);
    EXPECT_EQ(name.placeholder, "Name (not a secret)");
    EXPECT_EQ(secret.placeholder, "Master key or password");
    EXPECT_EQ(name.frame.y, 50);
    EXPECT_EQ(secret.frame.y, 5);
    EXPECT_EQ(name.frame.width, 420);
    EXPECT_EQ(secret.frame.height, 26);
}

TEST(AddKey, AnyAnswerButStoreDoesNothing) {
    // Cancel, zero, a negative code and an unknown one each stand for anything but the store
    // button.
    for (int response : {kAlertFirstButtonReturn, 0, -1000, 1002}) {
        AddRun run(response, "name", "secret");
        EXPECT_TRUE(run.keychain.items().empty()) << response;
        EXPECT_EQ(run.calls(FakeKeychain::Call::add), 0u);
        EXPECT_EQ(run.toolkit.alertsShown.size(), 1u) << response;
        EXPECT_FALSE(run.reloaded());
        EXPECT_EQ(run.secretField().text, "");
        // The key field is emptied explicitly even when nothing is stored.
        EXPECT_GE(run.secretField().clearCount, 1u);
    }
}

TEST(AddKey, ValidatesNameAndSecret) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // Names that are blank after trimming are refused, no-break space and line separator included;
    // a padded name is stored as typed, since the label is compared with c.name. Padding still
    // counts toward the 120, so 119 letters and two spaces fail. The 120 family emoji and flags
    // pass where 121 letters fail, so the name limit does not count bytes. For the key, 32768
    // bytes is the largest size; 16385 two-byte characters make 32770 bytes and are refused.
    const struct {
        const char* what;
        std::string name;
        std::string secret;
        bool stored;
    } cases[] = {
        {"spaces", "   ", "s", false},
        {"tab", "\t", "s", false},
        {"line breaks", "\r\n", "s", false},
        {"no-break space", "\u00A0", "s", false},
        {"line separator", "\u2028", "s", false},
        {"empty name", "", "s", false},
        {"padded name", "  padded  ", "s", true},
        {"120 characters", repeat("a", 120), "s", true},
        {"121 characters", repeat("a", 121), "s", false},
        {"119 characters and two spaces", repeat("a", 119) + "  ", "s", false},
        {"120 family emoji", repeat(family, 120), "s", true},
        {"120 flags", repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 120), "s", true},
        {"one-space secret", "name", " ", true},
        {"32768 bytes", "name", repeat("x", 32768), true},
        {"32769 bytes", "name", repeat("x", 32769), false},
        {"16385 two-byte characters", "name", repeat("\xC3\xA9", 16385), false},
        {"empty secret", "name", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh run per row, so the counts and alerts of one row never leak into the next.
        AddRun run(kAlertSecondButtonReturn, c.name, c.secret);
        // The key field is emptied whatever the outcome.
        EXPECT_EQ(run.secretField().text, "");
        if (c.stored) {
            ASSERT_EQ(run.keychain.items().size(), 1u);
            const auto& item = run.keychain.items()[0];
            EXPECT_EQ(item.label, AttributeValue(c.name));
            EXPECT_EQ(textOf(item.secret), c.secret);
            EXPECT_TRUE(run.reloaded());
            EXPECT_EQ(run.toolkit.alertsShown.size(), 1u);
        } else {
            EXPECT_EQ(run.calls(FakeKeychain::Call::add), 0u);
            // alertTexts(1) skips the dialog, leaving only the failure alert.
            EXPECT_EQ(
                run.alertTexts(1),
                (std::vector<std::pair<std::string, std::string>>{{"Not stored", kLimitsText}}));
            EXPECT_FALSE(run.reloaded());
        }
    }
}

// Each width is tried at one byte below the key limit, at the limit and one byte above it.
TEST(AddKey, KeyLimitIsInBytesWhateverTheCharactersWidth) {
    // One character of each UTF-8 width; the few bytes a width does not divide are ASCII.
    const std::string_view widths[] = {"k", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\x91"};
    for (const std::string_view character : widths) {
        for (const std::size_t bytes : {32767u, 32768u, 32769u}) {
            // Whole characters plus leftover ASCII letters give exactly the target size; 4-byte
            // characters at 32769 give 8192 of them (32768 bytes) and one 'a', and 3-byte
            // characters at 32768 give 10922 of them and two letters.
            const std::string secret =
                repeat(character, bytes / character.size()) + repeat("a", bytes % character.size());
            SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, " +
                         std::to_string(bytes) + " bytes");
            ASSERT_EQ(secret.size(), bytes);
            AddRun run(kAlertSecondButtonReturn, "name", secret);
            EXPECT_EQ(run.secretField().text, "");
            // 32768 bytes is the largest key that is stored.
            if (bytes <= 32768) {
                ASSERT_EQ(run.keychain.items().size(), 1u);
                // Compared whole: a stored prefix of the key is the fault this guards.
                EXPECT_TRUE(textOf(run.keychain.items()[0].secret) == secret);
                EXPECT_TRUE(run.alertTexts(1).empty());
            } else {
                EXPECT_EQ(run.calls(FakeKeychain::Call::add), 0u);
                EXPECT_EQ(run.alertTexts(1), (std::vector<std::pair<std::string, std::string>>{
                                                 {"Not stored", kLimitsText}}));
            }
        }
    }
}

TEST(AddKey, StoresUnderAFreshUppercaseUUIDWithUserPresence) {
    AddRun run(kAlertSecondButtonReturn, "Laptop", " ");
    // Call 0 is the listing at launch, so the add's query is call 1.
    ASSERT_EQ(run.keychain.calls().size(), 3u);  // launch listing, add, listing
    const Query& query = run.keychain.calls()[1].query;
    EXPECT_EQ(query.size(), 8u);
    EXPECT_EQ(std::get<std::string>(query.at(std::string(kSecAttrLabel))), "Laptop");
    const auto& account = std::get<std::string>(query.at(std::string(kSecAttrAccount)));
    EXPECT_TRUE(parseUUID(account).has_value());
    // The account must parse as a UUID and equal its own uppercase form.
    EXPECT_EQ(account, [&] {
        std::string upper = account;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
        return upper;
    }());
    ASSERT_EQ(run.keychain.accessControlRequests().size(), 1u);
    EXPECT_EQ(run.keychain.accessControlRequests()[0].flags, kSecAccessControlUserPresence);
    EXPECT_EQ(run.keychain.items()[0].secret.size(), 1u);
    // 0x20 is the single space: a key made only of a space is stored unchanged, not trimmed.
    EXPECT_EQ(run.keychain.items()[0].secret.data()[0], 0x20);
    EXPECT_EQ(run.popUp().titles, (std::vector<std::string>{"Laptop"}));
    EXPECT_EQ(run.statusLine(), "1 device-only key(s). Agents cannot open this safe.");
}

// Names need not be unique: each add gets its own identifier, and the pop-up lists both entries.
TEST(AddKey, TwoAddsUnderOneNameMakeTwoKeys) {
    SafeWorld world;
    world.launch();
    for (int i = 0; i < 2; ++i) {
        world.toolkit.scriptAlert(kAlertSecondButtonReturn, {"Same", "secret"});
        world.controller->addKey();
    }
    ASSERT_EQ(world.controller->identifiers.size(), 2u);
    EXPECT_NE(world.controller->identifiers[0], world.controller->identifiers[1]);
    EXPECT_EQ(world.popUp().titles, (std::vector<std::string>{"Same", "Same"}));
}

TEST(AddKey, FailuresOfTheStoreAreShown) {
    {
        SCOPED_TRACE("access control");
        SafeWorld world;
        world.launch();
        // When the access control cannot be made, the add is never attempted.
        world.keychain.failAccessControl(true);
        world.toolkit.scriptAlert(kAlertSecondButtonReturn, {"name", "secret"});
        world.controller->addKey();
        EXPECT_EQ(world.calls(FakeKeychain::Call::add), 0u);
        EXPECT_EQ(world.alertTexts(1),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Not stored", "The required device protection could not be created."}}));
    }
    {
        SCOPED_TRACE("store refuses");
        SafeWorld world;
        world.launch();
        world.keychain.forceStatus(FakeKeychain::Call::add, status::badParameter);
        world.toolkit.scriptAlert(kAlertSecondButtonReturn, {"name", "secret"});
        const auto listed = world.calls(FakeKeychain::Call::copyMatching);
        world.controller->addKey();
        EXPECT_EQ(world.alertTexts(1),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Not stored",
                       "Keychain refused the required protection (-50). No file or "
                       "cloud fallback was used."}}));
        // A refused add leaves the listing count where it was, so the list is not reloaded.
        EXPECT_EQ(world.calls(FakeKeychain::Call::copyMatching), listed);
    }
}

// The field is emptied before the store is called, so no copy of the key waits in the dialog
// while the store (and its unlock prompt) takes its time; the buffer lives until the outcome
// has been shown, and no longer.
TEST(AddKey, SecretLeavesTheFieldBeforeTheStoreAndItsBufferAfterTheOutcome) {
    for (Status outcome : {status::success, status::duplicateItem}) {
        SCOPED_TRACE(outcome);
        SafeWorld world;
        world.launch();
        if (outcome != status::success)
            world.keychain.forceStatus(FakeKeychain::Call::add, outcome);
        world.toolkit.scriptAlert(kAlertSecondButtonReturn, {"name", "hunter2 secret"});
        // Cleared after scripting so that event indices count from addKey alone.
        world.toolkit.events.clear();
        world.controller->addKey();
        const auto& events = world.toolkit.events;
        const auto stored = eventIndex(events, "add");
        ASSERT_GE(stored, 0);
        const auto fieldCleared = eventIndex(events, "clear");
        ASSERT_GE(fieldCleared, 0);
        EXPECT_LT(fieldCleared, stored);
        // The outcome: the list reloaded, or the failure alert (the dialog was the first).
        const auto shown =
            outcome == status::success
                ? eventIndex(events, "copyMatching", static_cast<std::size_t>(stored))
                : eventIndex(events, "runModal",
                             static_cast<std::size_t>(eventIndex(events, "runModal") + 1));
        ASSERT_GE(shown, 0);
        // The buffer's release must come after the outcome was shown, not merely after the add.
        EXPECT_GT(eventIndex(events, "secretReleased", static_cast<std::size_t>(stored)), shown);
    }
}

TEST(AddKey, SecretBufferIsZeroedOnBothOutcomes) {
    for (Status outcome : {status::success, status::duplicateItem}) {
        SafeWorld world;
        world.launch();
        if (outcome != status::success)
            world.keychain.forceStatus(FakeKeychain::Call::add, outcome);
        const std::uint8_t* handed = nullptr;
        // The hook keeps the address of the buffer handed to the store, so the release observed
        // later can be matched to it.
        world.keychain.onCall([&](FakeKeychain::Call call, const Query& query) {
            if (call == FakeKeychain::Call::add) {
                handed = std::get<SecretRef>(query.at(std::string(kSecValueData))).bytes->data();
            }
        });
        world.toolkit.scriptAlert(kAlertSecondButtonReturn, {"name", "hunter2 secret"});
        world.controller->addKey();
        ASSERT_NE(handed, nullptr);
        auto* released = SafeWorld::releasedAt(handed);
        ASSERT_NE(released, nullptr) << outcome;
        // 14 is the byte length of "hunter2 secret": the buffer released at the handed address is
        // the whole key, each byte zeroed.
        EXPECT_EQ(released->bytes.size(), 14u);
        EXPECT_TRUE(SafeWorld::allZero(released->bytes)) << outcome;
    }
}

}  // namespace
}  // namespace quorlen::testing
