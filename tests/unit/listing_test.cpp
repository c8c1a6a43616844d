/*
 * Tests how the controller lists keys. refresh() makes one attributes query against a fake
 * keychain, and its answer fills `identifiers`, the pop-up titles and the status line together. A
 * parameterised table feeds raw store answers, each a status plus a payload, straight to the
 * controller through forceResult. Other tests plant items and let the fake apply the service and
 * synchronisation rules of the query. The remaining tests cover a failure after a success, equal
 * labels, a synchronised twin of a listed account, and the fixed entries that baseQuery builds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/safe_fixture.h"

namespace quorlen {
namespace {

using testing::describe;
using testing::FakeKeychain;

// Three accounts in UUID form, the only form the listing keeps (see NonUUIDAccountIsSkipped);
// kThird is uppercase with letters, and the order these appear in each test is the store order the
// controller must keep.
const std::string kFirst = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kSecond = "11111111-2222-4333-8444-555555555555";
const std::string kThird = "ABCDEF01-2345-4678-9ABC-DEF012345678";
// The status code sits in parentheses between the platform's prefix and the fixed tail; the
// PositiveFailureStatus case shows the same line with 4 in place of -25291.
const std::string kUnavailable = "Protected Keychain is unavailable (-25291). Nothing was read.";

// One attribute map as the store returns it; no label entry when `label` is empty.
AttributeMap key(AttributeValue account, std::optional<AttributeValue> label) {
    // The account entry is always present, even when its value is not text, so the skip rules for
    // a mistyped account are tested apart from a map with no account at all (noAccount below).
    AttributeMap map{{std::string(kSecAttrAccount), std::move(account)}};
    // With nullopt no label entry exists, which the listing shows as "Unnamed key"; an empty
    // string is still an entry and is shown as empty.
    if (label) map.emplace(kSecAttrLabel, std::move(*label));
    return map;
}

// titles() and line() read the pop-up entries and the status label, the two places besides
// `identifiers` where a listing shows up.
class ListingTest : public testing::SafeFixture {
  protected:
    const std::vector<std::string>& titles() { return popUp().titles; }
    std::string line() { return statusLine(); }
};

TEST_F(ListingTest, AsksForAttributesOfAllItemsWithOneCall) {
    controller->refresh();

    // Exactly one call: the whole listing comes from a single copyMatching, never one query per
    // item.
    ASSERT_EQ(keychain.calls().size(), 1u);
    const auto& call = keychain.calls()[0];
    EXPECT_EQ(call.call, FakeKeychain::Call::copyMatching);
    // The expected query is the base query plus return-attributes and match-all, with no
    // return-data entry; describe() makes the comparison see both the keys and the value types.
    Query expected = controller->baseQuery(std::nullopt);
    expected.emplace(kSecReturnAttributes, true);
    expected.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitAll);
    EXPECT_EQ(describe(call.query), describe(expected));
}

// Each case is one store answer and what the pop-up, `identifiers` and the status line show.
struct ListingCase {
    const char* name;
    Status status;
    // A function rather than a stored value, so every instantiation builds its own KeychainResult
    // at run time, including the one that holds SecretBytes.
    KeychainResult (*result)();
    std::vector<std::string> identifiers;
    std::vector<std::string> titles;
    std::string line;
};

// Wraps a list of maps as the success payload.
KeychainResult maps(std::vector<AttributeMap> list) { return AttributeList(std::move(list)); }

// With status 0 or the EmptyStore status, an empty, absent or wrongly typed payload reads as no
// keys, not as a failure. Any other status, even a positive one or one that comes with maps,
// empties the list and puts the number into the unavailable line.
const ListingCase kCases[] = {
    {"EmptyStore", -25300, [] { return KeychainResult{}; }, {}, {}, "No keys stored here."},
    {"SuccessWithEmptyList", 0, [] { return maps({}); }, {}, {}, "No keys stored here."},
    {"SuccessWithNoResult", 0, [] { return KeychainResult{}; }, {}, {}, "No keys stored here."},
    {"SecretBytesInsteadOfMaps",
     0,
     [] { return KeychainResult{SecretBytes::copyOf("x")}; },
     {},
     {},
     "No keys stored here."},
    {"OneKeyHasNoSingularWording",
     0,
     [] { return maps({key(kFirst, std::string("Laptop"))}); },
     {kFirst},
     {"Laptop"},
     "1 device-only key(s). Agents cannot open this safe."},
    {"NonUUIDAccountIsSkipped",
     0,
     [] {
         // The non-UUID account in the middle is dropped without shifting the rest: A and C keep
         // their store order, and identifiers stays aligned with titles.
         return maps({key(kFirst, std::string("A")),
                      key(std::string("not-a-uuid"), std::string("B")),
                      key(kSecond, std::string("C"))});
     },
     {kFirst, kSecond},
     {"A", "C"},
     "2 device-only key(s). Agents cannot open this safe."},
    {"AccountMissingOrNotTextIsSkipped",
     0,
     [] {
         // noAccount carries only a label; the next three accounts are an integer, the correct
         // UUID as raw bytes, and a boolean. All four are skipped, because only a text account
         // counts.
         AttributeMap noAccount{{std::string(kSecAttrLabel), std::string("none")}};
         return maps(
             {noAccount, key(std::int64_t{7}, std::string("number")),
              key(std::vector<std::uint8_t>(kFirst.begin(), kFirst.end()), std::string("bytes")),
              key(true, std::string("flag")), key(kThird, std::string("kept"))});
     },
     {kThird},
     {"kept"},
     "1 device-only key(s). Agents cannot open this safe."},
    {"LabelMissingEmptyOrNotText",
     0,
     [] {
         // A missing label and a non-text label both become "Unnamed key", while an empty text
         // label is shown as empty, so no entry is ever dropped because of its label.
         return maps({key(kFirst, std::nullopt), key(kSecond, std::string()),
                      key(kThird, std::vector<std::uint8_t>{0x41})});
     },
     {kFirst, kSecond, kThird},
     {"Unnamed key", "", "Unnamed key"},
     "3 device-only key(s). Agents cannot open this safe."},
    {"AccountKeptExactlyAsRead",
     0,
     [] {
         // A lowercase UUID is accepted and kept exactly as read, with no case folding.
         return maps(
             {key(std::string("abcdef01-2345-4678-9abc-def012345678"), std::string("lower"))});
     },
     {"abcdef01-2345-4678-9abc-def012345678"},
     {"lower"},
     "1 device-only key(s). Agents cannot open this safe."},
    {"FailureStatus",
     -25291,
     [] { return maps({key(kFirst, std::string("A"))}); },
     {},
     {},
     kUnavailable},
    {"PositiveFailureStatus",
     4,
     [] { return KeychainResult{}; },
     {},
     {},
     "Protected Keychain is unavailable (4). Nothing was read."},
};

// Each kCases row runs in its own SafeFixture and is named after the row's name by the lambda at
// instantiation.
class ListingCases : public ListingTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingCases, ShowsWhatTheStoreAnswered) {
    const ListingCase& c = GetParam();
    // The status and payload the fake returns for the listing call.
    keychain.forceResult(c.status, c.result());

    controller->refresh();

    EXPECT_EQ(controller->identifiers, c.identifiers);
    EXPECT_EQ(titles(), c.titles);
    EXPECT_EQ(line(), c.line);
}

INSTANTIATE_TEST_SUITE_P(Listing, ListingCases, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ListingTest, FailureAfterSuccessEmptiesTheList) {
    keychain.plantKey(kFirst, "A");
    keychain.plantKey(kSecond, "B");
    controller->refresh();
    ASSERT_EQ(titles().size(), 2u);

    // Only copyMatching is forced to fail, so the second refresh meets a failure after two keys
    // were shown, and none of them may linger in identifiers, the pop-up or the line.
    keychain.forceStatus(FakeKeychain::Call::copyMatching, -25291);
    controller->refresh();

    EXPECT_TRUE(controller->identifiers.empty());
    EXPECT_TRUE(titles().empty());
    EXPECT_EQ(line(), kUnavailable);
}

TEST_F(ListingTest, EqualLabelsStayTwoEntriesEachWithItsOwnIdentifier) {
    // Planted in reverse UUID order, to show that the list keeps store order rather than sorting.
    keychain.plantKey(kSecond, "Same");
    keychain.plantKey(kFirst, "Same");

    controller->refresh();

    // Store order, not sorted.
    EXPECT_EQ(controller->identifiers, (std::vector<std::string>{kSecond, kFirst}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Same", "Same"}));
    // With equal titles, only position can tell the entries apart: index 1 must give kFirst, so
    // selectedID goes by the index into identifiers.
    popUp().select(1);
    EXPECT_EQ(controller->selectedID(), kFirst);
    popUp().select(0);
    EXPECT_EQ(controller->selectedID(), kSecond);
}

// Items the program did not write for itself never reach the list, through the same store
// rules the real backend follows.
TEST_F(ListingTest, ListsOnlyThisServicesDeviceOnlyKeys) {
    keychain.plantKey(kFirst, "Mine");
    // Builds a raw item with any account and label types; the secret is set, yet the listing query
    // asks for attributes only.
    auto odd = [](AttributeValue account, std::optional<AttributeValue> label) {
        FakeKeychain::Item item;
        item.account = std::move(account);
        item.label = std::move(label);
        item.secret = SecretBytes::copyOf("\xff\xfe");  // not UTF-8; never read here
        return item;
    };
    auto other = odd(kSecond, std::string("Other"));
    // A foreign service fails the query's kSecAttrService entry in the fake.
    other.service = "com.example.other";
    keychain.plant(std::move(other));
    auto synced = odd(kThird, std::string("Synced"));
    // A synchronizable item fails the query's synchronizable-false entry.
    synced.synchronizable = true;
    keychain.plant(std::move(synced));
    // The right service and device-only, but its account is no UUID, so the controller itself
    // skips it.
    keychain.plant(odd(std::string("plain-name"), std::string("Odd")));
    // kSecond again, this time under the right service and with no label: the foreign item is
    // excluded, this one is listed, and it shows as "Unnamed key".
    keychain.plant(odd(kSecond, std::nullopt));

    controller->refresh();

    EXPECT_EQ(controller->identifiers, (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Mine", "Unnamed key"}));
    EXPECT_EQ(line(), "2 device-only key(s). Agents cannot open this safe.");
}

// A synchronised item under a listed key's own account: copy and delete reach only the
// device-only key, as the listing shows only it.
TEST(SynchronisedTwin, IsOutOfReachOfCopyAndDeleteToo) {
    testing::SafeWorld world;
    FakeKeychain::Item twin;
    twin.account = kFirst;
    twin.label = std::string("Synced");
    // It shares the account of the device-only key planted next, so only the query's
    // synchronizable entry tells the two apart.
    twin.synchronizable = true;
    twin.secret = SecretBytes::copyOf("synced secret");
    world.keychain.plant(std::move(twin));
    world.keychain.plantKey(kFirst, "Mine", "device-only secret");
    world.launch();
    ASSERT_EQ(world.controller->identifiers, (std::vector<std::string>{kFirst}));

    world.popUp().select(0);
    world.controller->copyKey();
    // The copied text is the device-only secret, not the synchronised one stored under the same
    // account.
    EXPECT_EQ(world.pasteboard.text(), "device-only secret");

    // Scripts the confirmation alert's second button; drain() then runs the deletion the
    // controller scheduled.
    world.toolkit.scriptAlert(kAlertSecondButtonReturn);
    world.controller->deleteKey();
    world.scheduler.drain();
    // Exactly one item is left and it is the twin, while identifiers ends up empty.
    ASSERT_EQ(world.keychain.items().size(), 1u);
    EXPECT_TRUE(world.keychain.items()[0].synchronizable) << "the synchronised item was deleted";
    EXPECT_TRUE(world.controller->identifiers.empty());
}

TEST(BaseQueryTest, HoldsTheFourFixedEntriesAndTheAccountWhenPassed) {
    // The four entries every query starts from: generic-password class, the program's service, the
    // data-protection keychain, and synchronizable false.
    const Query base{
        {std::string(kSecClass), KeychainConstant::kSecClassGenericPassword},
        {std::string(kSecAttrService), std::string("com.quorlen.safe.v1")},
        {std::string(kSecUseDataProtectionKeychain), true},
        {std::string(kSecAttrSynchronizable), false},
    };
    testing::SafeWorld world;
    const SafeController& controller = *world.controller;

    EXPECT_EQ(describe(controller.baseQuery(std::nullopt)), describe(base));
    // Empty and space-padded accounts pass through untouched, so baseQuery neither trims nor
    // validates the account.
    for (const std::string& account : {kFirst, std::string(), std::string(" x ")}) {
        Query withAccount = base;
        withAccount.emplace(kSecAttrAccount, account);
        EXPECT_EQ(describe(controller.baseQuery(account)), describe(withAccount))
            << "account '" << account << "'";
    }

    // Fresh maps every time: one flow's additions never leak into the next query.
    Query first = controller.baseQuery(kFirst);
    first.emplace(kSecReturnData, true);
    // Overwriting the service in the copy must leave later base queries at the original value.
    first[std::string(kSecAttrService)] = std::string("changed");
    EXPECT_EQ(describe(controller.baseQuery(std::nullopt)), describe(base));
    // Four fixed entries plus the account makes five; the kSecReturnData added to `first` is
    // absent.
    EXPECT_EQ(controller.baseQuery(kFirst).size(), 5u);
}

}  // namespace
}  // namespace quorlen
