// The store backend against a real Secret Service daemon on a private session bus, started
// by run-keyring.sh. Items are planted either through the backend or with secret-tool, which
// can write what the program never would.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include "app/identity.h"
#include "platform/factory.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/platform_words.h"
#include "tests/support/fake_authentication.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_scheduler.h"
#include "tests/support/fake_toolkit.h"
#include "tests/support/stand_in_guard.h"
#include "ui/safe_controller.h"

namespace quorlen {
namespace {

using testing::FakeAuthentication;
using testing::FakeLabel;
using testing::FakePasteboard;
using testing::FakePopUpButton;
using testing::fakeRef;
using testing::FakeScheduler;
using testing::FakeToolkit;

const std::string kFirst = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kSecond = "11111111-2222-4333-8444-555555555555";
const std::string kThird = "ABCDEF01-2345-4678-9ABC-DEF012345678";
const std::string kCollection = "/org/freedesktop/secrets/collection/login";

// Runs a shell command; returns its standard output, or empty when it failed.
std::optional<std::string> run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
    if (pclose(pipe.release()) != 0) return std::nullopt;
    return out;
}

// Stores an item with exactly these attributes, as another program could.
void plant(const std::string& label, const std::string& attributes,
           const std::string& secretBytes = "dummy") {
    ASSERT_TRUE(run("printf '" + secretBytes + "' | secret-tool store --label='" + label + "' " +
                    attributes))
        << attributes;
}

std::string schemaAttributes(const std::string& itemService, const std::string& account,
                             const std::string& synchronizable = "false") {
    return "xdg:schema com.quorlen.safe.v1 service " + itemService + " account '" + account +
           "' synchronizable " + synchronizable;
}

Query base(const std::string& itemService, std::optional<std::string> account = std::nullopt) {
    Query query{{std::string(kSecClass), KeychainConstant::kSecClassGenericPassword},
                {std::string(kSecAttrService), itemService},
                {std::string(kSecUseDataProtectionKeychain), true},
                {std::string(kSecAttrSynchronizable), false}};
    if (account) query.emplace(kSecAttrAccount, *account);
    return query;
}

Query listing(const std::string& itemService) {
    Query query = base(itemService);
    query.emplace(kSecReturnAttributes, true);
    query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitAll);
    return query;
}

// A context granted or not, as a delete's evaluation left it.
class ScriptedContext final : public AuthenticationContext {
  public:
    explicit ScriptedContext(bool granted = false) : granted_(granted) {}
    bool canEvaluatePolicy(int) override { return true; }
    void setLocalizedReason(std::string) override {}
    void setTouchIDAuthenticationAllowableReuseDuration(double) override {}
    void setItem(std::string, std::string) override {}
    void evaluatePolicy(int, std::string, std::function<void(bool, Status)>) override {}
    void invalidate() override { granted_ = false; }
    Status authenticateForRead() override { return status::success; }
    bool isGranted() const override { return granted_; }

  private:
    bool granted_;
};

// A read of the key stored as `name` (the name the window shows).
Query reading(const std::string& itemService, const std::string& account,
              std::shared_ptr<AuthenticationContext> context, const std::string& name) {
    Query query = base(itemService, account);
    query.emplace(kSecAttrLabel, name);
    query.emplace(kSecReturnData, true);
    query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitOne);
    query.emplace(kSecUseAuthenticationContext, std::move(context));
    return query;
}

Query removing(const std::string& itemService, const std::string& account,
               std::shared_ptr<AuthenticationContext> context) {
    Query query = base(itemService, account);
    query.emplace(kSecUseAuthenticationContext, std::move(context));
    return query;
}

// Accounts and labels of a listing, in the order returned; "-" for an absent label.
std::vector<std::string> summary(const KeychainResult& result) {
    std::vector<std::string> out;
    if (const auto* list = std::get_if<AttributeList>(&result)) {
        for (const AttributeMap& map : *list) {
            std::string line;
            if (auto it = map.find(kSecAttrAccount); it != map.end()) {
                line = std::get<std::string>(it->second);
            }
            auto label = map.find(kSecAttrLabel);
            line += " " +
                    (label == map.end() ? std::string("-") : std::get<std::string>(label->second));
            out.push_back(line);
        }
    }
    return out;
}

class KeychainTest : public ::testing::Test {
  protected:
    StandInGuard guard;
    std::unique_ptr<Keychain> keychain = makeSystemKeychain(guard);

    // A service name of the test's own, so tests never see each other's items.
    static std::string ownService() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("com.quorlen.test.") + info->name();
    }

    Status add(const std::string& itemService, const std::string& account, const std::string& label,
               const SecretBytes& secret) {
        Query query = base(itemService, account);
        query.emplace(kSecAttrLabel, label);
        query.emplace(kSecAttrAccessControl,
                      keychain->createAccessControl(
                          Accessibility::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                          kSecAccessControlUserPresence));
        query.emplace(kSecValueData, SecretRef{&secret});
        return keychain->add(query);
    }
};

TEST_F(KeychainTest, StoresKeysThatTheListingReturnsWithTheirAttributes) {
    const std::string svc = ownService();
    KeychainResult result;
    EXPECT_EQ(keychain->copyMatching(listing(svc), result), status::itemNotFound);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));

    const SecretBytes secret = SecretBytes::copyOf("correct horse");
    ASSERT_EQ(add(svc, kFirst, "Laptop ✓", secret), status::success);
    ASSERT_EQ(add(svc, kSecond, "  spaced  ", secret), status::success);
    EXPECT_EQ(add(svc, kFirst, "Again", secret), status::duplicateItem);

    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    auto lines = summary(result);
    std::sort(lines.begin(), lines.end());  // the daemon's order is its own
    EXPECT_EQ(lines, (std::vector<std::string>{kFirst + " Laptop ✓", kSecond + "   spaced  "}));

    // What the store holds, as other tools see it: the schema's attributes, a binary secret.
    const auto stored = run("secret-tool search --all service " + svc + " account " + kFirst +
                            " 2>&1 | grep -av '^secret = '");
    ASSERT_TRUE(stored);
    for (const char* expected : {"label = Laptop ✓", "schema = com.quorlen.safe.v1",
                                 "attribute.synchronizable = false", "attribute.access-control = 1",
                                 "attribute.protection = when-unlocked-this-device-only"}) {
        EXPECT_NE(stored->find(expected), std::string::npos) << expected << "\n" << *stored;
    }
}

TEST_F(KeychainTest, StoresOnlySealedBytesAndReadsThemBackThroughTheGuard) {
    const std::string svc = ownService();
    const std::vector<std::uint8_t> raw{0xff, 0x00, 0xfe, 0x41};
    const SecretBytes secret = SecretBytes::copyOf(raw);
    ASSERT_EQ(add(svc, kFirst, "Binary", secret), status::success);

    // secret-tool prints a value that is not text as raw bytes: the guard's framing around
    // the stand-in's bytes, never the bytes alone.
    const auto dumped = run("secret-tool lookup service " + svc + " | od -An -tx1 | tr -d '\\n'");
    ASSERT_TRUE(dumped);
    EXPECT_EQ(dumped->substr(0, 3), " 02") << *dumped;
    EXPECT_EQ(dumped->size(), 3 * (guard::kSealedOverhead2 + std::strlen("Binary") + raw.size()))
        << *dumped;

    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(
                  reading(svc, kFirst, std::make_shared<ScriptedContext>(), "Binary"), result),
              status::success);
    const auto* bytes = std::get_if<SecretBytes>(&result);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->view(), secret.view());
}

// The one test that uses the program's own service name, as the window does.
TEST_F(KeychainTest, ListingShowsOnlyTheProgramsKeysAmongOddItems) {
    const std::string svc(service);
    // secret-tool replaces an item whose attributes include the new ones, so this goes first.
    plant("No account", "xdg:schema com.quorlen.safe.v1 service " + svc + " synchronizable false");
    plant("Good one", schemaAttributes(svc, kFirst), "\\377\\376 not UTF-8");
    plant("", schemaAttributes(svc, kSecond));
    plant("Other service", schemaAttributes("com.example.other", kThird));
    plant("Synced", schemaAttributes(svc, kThird, "true"));
    plant("Not a UUID", schemaAttributes(svc, "plain-name"));
    plant("No schema", "service " + svc + " account " + kThird + " synchronizable false");

    // The listing flow on the real store; everything else is the unit tier's fakes.
    FakeAuthentication authentication;
    FakeToolkit toolkit;
    FakePasteboard pasteboard;
    FakeScheduler scheduler;
    const PlatformWords words = makeSystemPlatformWords();
    auto controller = std::make_shared<SafeController>(Services{
        *keychain, authentication, toolkit, pasteboard, scheduler, words, [] { return true; }});
    controller->applicationDidFinishLaunching();

    const auto& titles = fakeRef<FakePopUpButton>(controller->items).titles;
    std::vector<std::pair<std::string, std::string>> shown;
    for (std::size_t i = 0; i < controller->identifiers.size(); ++i) {
        shown.emplace_back(controller->identifiers[i], titles.at(i));
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{kFirst, "Good one"},
                                                                       {kSecond, ""}}));
    EXPECT_EQ(fakeRef<FakeLabel>(controller->status).text,
              "2 device-only key(s). Agents cannot open this safe.");
}

TEST_F(KeychainTest, AnswersBadParameterToQueriesOfOtherShapes) {
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf("x");
    ASSERT_EQ(add(svc, kFirst, "Key", secret), status::success);

    Query synchronised = listing(svc);
    synchronised[std::string(kSecAttrSynchronizable)] = true;
    Query outsideProtected = listing(svc);
    outsideProtected[std::string(kSecUseDataProtectionKeychain)] = false;
    Query extraEntry = listing(svc);
    extraEntry.emplace(kSecReturnData, true);
    Query oneOnly = listing(svc);
    oneOnly[std::string(kSecMatchLimit)] = KeychainConstant::kSecMatchLimitOne;
    Query noClass = listing(svc);
    noClass.erase(std::string(kSecClass));
    // Text a D-Bus string cannot carry is refused, not cut short.
    Query notUTF8 = listing(svc + "\xff");
    Query withNul = listing(svc + std::string(1, '\0') + "x");
    for (const Query* query :
         {&synchronised, &outsideProtected, &extraEntry, &oneOnly, &noClass, &notUTF8, &withNul}) {
        KeychainResult result;
        EXPECT_EQ(keychain->copyMatching(*query, result), status::badParameter);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    }

    // An add without the secret or the access control stores nothing.
    Query incomplete = base(svc, kSecond);
    incomplete.emplace(kSecAttrLabel, "Half");
    incomplete.emplace(kSecValueData, SecretRef{&secret});
    EXPECT_EQ(keychain->add(incomplete), status::badParameter);
    EXPECT_EQ(add(svc, kSecond, "bad \xc3", secret), status::badParameter);
    EXPECT_EQ(add(svc, kThird, std::string("cut\0short", 9), secret), status::badParameter);
    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result), (std::vector<std::string>{kFirst + " Key"}));
}

TEST_F(KeychainTest, EveryReadAsksTheGuardWhateverTheItemSays) {
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf(std::string_view("\x00 binary \xff", 10));
    ASSERT_EQ(add(svc, kFirst, "Key", secret), status::success);
    // Any program of the user can write an item that says it needs no owner: that changes
    // nothing, the guard is asked all the same. (Framed as the stand-in frames "abc".)
    std::string framed = "\\001";
    for (std::size_t i = 0; i < guard::kNonceBytes; ++i) framed += "\\000";
    framed += "abc";
    for (std::size_t i = 0; i < guard::kTagBytes; ++i) framed += "\\000";
    plant("Says open", schemaAttributes(svc, kSecond) + " access-control 0", framed);
    KeychainResult planted;
    EXPECT_EQ(keychain->copyMatching(
                  reading(svc, kSecond, std::make_shared<ScriptedContext>(), "Says open"), planted),
              status::success);
    EXPECT_EQ(guard.asked, std::vector<std::string>{kSecond});

    const struct {
        Status answer;
        Status expected;
    } cases[] = {{status::success, status::success},
                 {status::userCancelled, status::userCancelled},
                 {status::authFailed, status::authFailed},
                 {status::interactionNotAllowed, status::interactionNotAllowed},
                 {status::notAvailable, status::notAvailable}};
    for (const auto& c : cases) {
        guard.ownerAnswer = c.answer;
        guard.asked.clear();
        KeychainResult result;
        EXPECT_EQ(keychain->copyMatching(
                      reading(svc, kFirst, std::make_shared<ScriptedContext>(), "Key"), result),
                  c.expected);
        EXPECT_EQ(guard.asked, std::vector<std::string>{kFirst});
        const auto* bytes = std::get_if<SecretBytes>(&result);
        if (c.expected == status::success) {
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(bytes->view(), secret.view());
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(result)) << c.answer;
        }
    }
    guard.ownerAnswer = status::success;
    guard.asked.clear();

    // A key that is not there is not found, and nobody is asked.
    auto context = std::make_shared<ScriptedContext>();
    KeychainResult result;
    EXPECT_EQ(keychain->copyMatching(
                  reading(svc, "22222222-2222-4333-8444-555555555555", context, "Key"), result),
              status::itemNotFound);
    // Bytes that are not sealed, planted by another program under our schema, are never
    // handed out, and the owner is not asked for them.
    plant("Planted", schemaAttributes(svc, kThird), "chosen by someone else");
    EXPECT_EQ(keychain->copyMatching(reading(svc, kThird, context, "Planted"), result),
              status::decodeFailed);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    // Reads of another shape are refused.
    Query noContext = reading(svc, kFirst, context, "Key");
    noContext.erase(std::string(kSecUseAuthenticationContext));
    noContext.emplace(kSecReturnAttributes, true);
    Query all = reading(svc, kFirst, context, "Key");
    all[std::string(kSecMatchLimit)] = KeychainConstant::kSecMatchLimitAll;
    for (const Query* query : {&noContext, &all}) {
        EXPECT_EQ(keychain->copyMatching(*query, result), status::badParameter);
    }
    EXPECT_TRUE(guard.asked.empty());
}

// Run by run-keyring.sh under a bus monitor, which must never see these bytes.
TEST_F(KeychainTest, SecretCrossesTheBusOnlyEncrypted) {
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf(std::string_view("quorlen-bus-canary-7Qx2"));
    ASSERT_EQ(add(svc, kFirst, "Watched key", secret), status::success);
    auto context = std::make_shared<ScriptedContext>();
    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(reading(svc, kFirst, context, "Watched key"), result),
              status::success);
    const auto* bytes = std::get_if<SecretBytes>(&result);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->view(), secret.view());
}

TEST_F(KeychainTest, RemovesAKeyOnlyWithAGrantedContext) {
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf("x");
    ASSERT_EQ(add(svc, kFirst, "Key", secret), status::success);
    ASSERT_EQ(add(svc, kSecond, "Other", secret), status::success);

    EXPECT_EQ(keychain->remove(removing(svc, kFirst, std::make_shared<ScriptedContext>(false))),
              status::authFailed);
    Query extra = removing(svc, kFirst, std::make_shared<ScriptedContext>(true));
    extra.emplace(kSecReturnData, true);
    EXPECT_EQ(keychain->remove(extra), status::badParameter);
    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result).size(), 2u);

    auto granted = std::make_shared<ScriptedContext>(true);
    EXPECT_EQ(keychain->remove(removing(svc, kFirst, granted)), status::success);
    EXPECT_EQ(keychain->remove(removing(svc, kFirst, granted)), status::itemNotFound);
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result), (std::vector<std::string>{kSecond + " Other"}));
}

// Runs last in its own process (see run-keyring.sh): it leaves the collection locked.
TEST_F(KeychainTest, LockedCollectionListsWithoutUnlocking) {
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf("x");
    ASSERT_EQ(add(svc, kFirst, "Before lock", secret), status::success);
    const std::string bus = "gdbus call --session --dest org.freedesktop.secrets ";
    ASSERT_TRUE(run(bus +
                    "--object-path /org/freedesktop/secrets --method "
                    "org.freedesktop.Secret.Service.Lock \"['" +
                    kCollection + "']\""));
    const std::string lockedProperty =
        bus + "--object-path " + kCollection +
        " --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked";
    ASSERT_EQ(run(lockedProperty), "(<true>,)\n");

    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result), (std::vector<std::string>{kFirst + " Before lock"}));
    EXPECT_EQ(run(lockedProperty), "(<true>,)\n") << "the listing unlocked the collection";

    // Storing needs the collection open; with no prompter here the unlock cannot be
    // answered, which counts as dismissed.
    EXPECT_EQ(add(svc, kSecond, "After lock", secret), status::userCancelled);
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result).size(), 1u);

    // Reading and removing need the collection open too: an unanswered unlock is a
    // dismissal, never "not found", and the key stays.
    auto granted = std::make_shared<ScriptedContext>(true);
    EXPECT_EQ(keychain->copyMatching(reading(svc, kFirst, granted, "Before lock"), result),
              status::userCancelled);
    EXPECT_EQ(keychain->remove(removing(svc, kFirst, granted)), status::userCancelled);
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result), (std::vector<std::string>{kFirst + " Before lock"}));
}

// Run by run-keyring.sh with a prompter that takes the keyring's unlock prompt and never
// answers it, as an owner who takes their time; ending the prompter dismisses the prompt.
TEST_F(KeychainTest, UnlockPromptIsWaitedForOnTheEventLoopPastTheCallTimeout) {
    const char* prompter = std::getenv("QUORLEN_HELD_PROMPTER");
    if (prompter == nullptr) GTEST_SKIP() << "needs a prompter that holds the prompt";
    const std::string svc = ownService();
    ASSERT_TRUE(
        run("gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock \"['" +
            kCollection + "']\""));

    const char* argv[] = {prompter, nullptr};
    GPid pid = 0;
    gint out = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                         &out, nullptr, nullptr));
    std::unique_ptr<FILE, int (*)(FILE*)> said(fdopen(out, "r"), fclose);
    std::array<char, 64> line{};
    ASSERT_NE(std::fgets(line.data(), line.size(), said.get()), nullptr);
    ASSERT_EQ(std::string(line.data()), "ready\n");

    // On GLib's default context, the event loop the program's wait runs: it fires only if
    // the event loop runs meanwhile, and it is the owner's late answer.
    struct Late {
        GPid pid;
        bool answered = false;
    } late{pid};
    g_timeout_add(
        4000,
        [](gpointer data) {
            auto* owner = static_cast<Late*>(data);
            ::kill(owner->pid, SIGTERM);
            owner->answered = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    const auto start = std::chrono::steady_clock::now();
    const SecretBytes secret = SecretBytes::copyOf("held");
    EXPECT_EQ(add(svc, kFirst, "Held", secret), status::userCancelled);
    EXPECT_TRUE(late.answered);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    if (!late.answered) ::kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
}

// Run by run-keyring.sh with the daemon's process id: a provider that is stopped (SIGSTOP)
// still owns its name, so nothing tells the program that no answer will come.
TEST_F(KeychainTest, StoppedProviderAnswersUnavailableWithinSeconds) {
    const char* pidText = std::getenv("QUORLEN_STOPPED_PROVIDER_PID");
    if (pidText == nullptr) GTEST_SKIP() << "needs the daemon's process id to stop it";
    const auto pid = static_cast<pid_t>(std::stol(pidText));
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf("stopped");
    ASSERT_EQ(add(svc, kFirst, "Before the stop", secret), status::success);

    struct Stopped {
        pid_t pid;
        ~Stopped() { ::kill(pid, SIGCONT); }
    };
    {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        const Stopped resume{pid};
        const auto granted = std::make_shared<ScriptedContext>(true);
        const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
            {"listing",
             [&] {
                 KeychainResult result;
                 return keychain->copyMatching(listing(svc), result);
             }},
            {"add", [&] { return add(svc, kSecond, "During the stop", secret); }},
            {"read",
             [&] {
                 KeychainResult result;
                 return keychain->copyMatching(reading(svc, kFirst, granted, "Before the stop"),
                                               result);
             }},
            {"delete", [&] { return keychain->remove(removing(svc, kFirst, granted)); }},
        };
        for (const auto& [what, call] : calls) {
            SCOPED_TRACE(what);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(call(), status::notAvailable);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::seconds(5));
        }
    }

    // Going on again, it answers as before, and nothing of the stopped calls took effect.
    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result), (std::vector<std::string>{kFirst + " Before the stop"}));
    ASSERT_EQ(keychain->copyMatching(
                  reading(svc, kFirst, std::make_shared<ScriptedContext>(true), "Before the stop"),
                  result),
              status::success);
    EXPECT_EQ(std::get<SecretBytes>(result).view(), secret.view());
}

// The default alias as the service answers it: "/" while there is no default collection.
std::optional<std::string> defaultAlias() {
    auto reply =
        run("gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default");
    // The path between "(objectpath '" and "',)\n".
    if (!reply || reply->size() < 17 || reply->substr(0, 13) != "(objectpath '") return reply;
    return reply->substr(13, reply->size() - 13 - 4);
}

// Run by run-kwallet.sh against a provider with no default collection yet (kwalletd5 before
// its first wallet) while a stand-in owner cancels the provider's new-wallet dialog: the
// add is dismissed as an unlock prompt's is, and nothing is stored anywhere.
TEST_F(KeychainTest, AddWithNoDefaultCollectionDismissedStoresNothing) {
    const char* answer = std::getenv("QUORLEN_NO_DEFAULT_COLLECTION");
    if (answer == nullptr || std::string(answer) != "dismiss") {
        GTEST_SKIP() << "needs a provider without a default collection, and an owner who cancels";
    }
    const std::string svc = ownService();
    ASSERT_EQ(defaultAlias(), "/");
    KeychainResult result;
    EXPECT_EQ(keychain->copyMatching(listing(svc), result), status::itemNotFound);

    const SecretBytes secret = SecretBytes::copyOf("never stored");
    EXPECT_EQ(add(svc, kFirst, "Dismissed", secret), status::userCancelled);
    EXPECT_EQ(defaultAlias(), "/");
    EXPECT_EQ(keychain->copyMatching(listing(svc), result), status::itemNotFound);
    EXPECT_EQ(run("secret-tool search --all service " + svc + " 2>&1"), "");
}

// Run by run-kwallet.sh against a provider with no default collection yet, while a stand-in
// owner answers the provider's new-wallet dialog after about 4 s: the add creates the
// collection through the provider's own prompt, waited for on the event loop past the 3 s
// call limit, and stores the key there; later calls find it without asking again.
TEST_F(KeychainTest, AddWithNoDefaultCollectionCreatesItThroughTheProvidersPrompt) {
    const char* answer = std::getenv("QUORLEN_NO_DEFAULT_COLLECTION");
    if (answer == nullptr || std::string(answer) != "create") {
        GTEST_SKIP() << "needs a provider without a default collection, and an owner who answers";
    }
    const std::string svc = ownService();
    ASSERT_EQ(defaultAlias(), "/");
    KeychainResult result;
    // The listing does not create anything: still "no keys stored here".
    EXPECT_EQ(keychain->copyMatching(listing(svc), result), status::itemNotFound);
    EXPECT_EQ(defaultAlias(), "/");

    // On GLib's default context, the event loop the program's wait runs.
    int ticks = 0;
    const guint ticker = g_timeout_add(
        250,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    const auto start = std::chrono::steady_clock::now();
    const SecretBytes secret = SecretBytes::copyOf(std::string_view("first \x00 key \xff", 13));
    const Status added = add(svc, kFirst, "First key", secret);
    const auto took = std::chrono::steady_clock::now() - start;
    g_source_remove(ticker);
    ASSERT_EQ(added, status::success);
    EXPECT_GT(took, std::chrono::seconds(3));
    EXPECT_GE(ticks, 8) << "the event loop did not run while the owner was asked";

    const auto created = defaultAlias();
    ASSERT_TRUE(created);
    EXPECT_NE(*created, "/");
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    EXPECT_EQ(summary(result), (std::vector<std::string>{kFirst + " First key"}));
    ASSERT_EQ(keychain->copyMatching(
                  reading(svc, kFirst, std::make_shared<ScriptedContext>(), "First key"), result),
              status::success);
    EXPECT_EQ(std::get<SecretBytes>(result).view(), secret.view());

    // The collection is there now: the next add asks nobody and lands beside the first.
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(add(svc, kSecond, "Second key", secret), status::success);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(3));
    EXPECT_EQ(defaultAlias(), created);
    ASSERT_EQ(keychain->copyMatching(listing(svc), result), status::success);
    auto lines = summary(result);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{kFirst + " First key", kSecond + " Second key"}));
}

// Run by run-kwallet.sh with a number of reads: each read through a store of its own, which
// opens an encrypted session of its own, and every one must agree with the provider. KWallet
// misread 1 public key in 512 (a leading 0xFF read as a signed number's redundant sign byte),
// failing that read; 1000 reads would meet such a key with a chance of 86 %.
TEST_F(KeychainTest, EverySessionKeyIsReadAlikeByTheProvider) {
    const char* rounds = std::getenv("QUORLEN_SESSION_ROUNDS");
    if (rounds == nullptr) GTEST_SKIP() << "needs a number of reads";
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf("agreed");
    ASSERT_EQ(add(svc, kFirst, "Read often", secret), status::success);
    const int count = std::stoi(rounds);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // A store keeps its session for every read: a new store, a new session.
        const std::unique_ptr<Keychain> fresh = makeSystemKeychain(guard);
        KeychainResult result;
        const Status read = fresh->copyMatching(
            reading(svc, kFirst, std::make_shared<ScriptedContext>(), "Read often"), result);
        const auto* bytes = std::get_if<SecretBytes>(&result);
        if (read != status::success || bytes == nullptr || bytes->view() != secret.view()) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 0) << "of " << count << " reads";
}

// Run by run-keyring.sh with a command that stops the provider and starts it again on the same
// keyring: the store's session (one for every read) is unknown to the new provider, and is
// opened again once, so reads and adds go on working.
TEST_F(KeychainTest, ReadsAndAddsGoOnAfterTheProviderRestarted) {
    const char* restart = std::getenv("QUORLEN_RESTART_PROVIDER");
    if (restart == nullptr) GTEST_SKIP() << "needs a command that restarts the provider";
    const std::string svc = ownService();
    const SecretBytes secret = SecretBytes::copyOf("outlives the provider");
    ASSERT_EQ(add(svc, kFirst, "Before", secret), status::success);
    const auto readFirst = [&] {
        KeychainResult result;
        const Status rc = keychain->copyMatching(
            reading(svc, kFirst, std::make_shared<ScriptedContext>(), "Before"), result);
        const auto* bytes = std::get_if<SecretBytes>(&result);
        return rc == status::success && bytes != nullptr && bytes->view() == secret.view();
    };
    ASSERT_TRUE(readFirst());
    ASSERT_EQ(std::system(restart), 0);
    EXPECT_TRUE(readFirst());
    ASSERT_EQ(std::system(restart), 0);
    EXPECT_EQ(add(svc, kSecond, "After", secret), status::success);
    EXPECT_TRUE(readFirst());
}

// Run by run-kwallet.sh with the answer the running provider must give: KeePassXC keeps a
// deleted item, its sealed key inside, in its database's Recycle Bin; KWallet does not.
TEST_F(KeychainTest, KnowsWhetherTheProviderKeepsRemovedItems) {
    const char* expected = std::getenv("QUORLEN_PROVIDER_KEEPS_REMOVED");
    if (expected == nullptr) GTEST_SKIP() << "needs the answer the running provider must give";
    EXPECT_EQ(keychain->keepsRemovedItems(), std::string(expected) == "yes");
}

// Run by run-keyring.sh in places where no store answers: no session bus at all, and a bus
// on which nobody owns the Secret Service name.
TEST(Unreachable, EveryCallSaysNotAvailable) {
    if (std::getenv("QUORLEN_EXPECT_UNREACHABLE") == nullptr) {
        GTEST_SKIP() << "needs a session without a Secret Service";
    }
    StandInGuard guard;
    auto keychain = makeSystemKeychain(guard);
    KeychainResult result;
    EXPECT_EQ(keychain->copyMatching(listing(std::string(service)), result), status::notAvailable);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));

    const SecretBytes secret = SecretBytes::copyOf("x");
    Query query = base(std::string(service), kFirst);
    query.emplace(kSecAttrLabel, "Key");
    query.emplace(kSecAttrAccessControl,
                  keychain->createAccessControl(
                      Accessibility::kSecAttrAccessibleWhenUnlockedThisDeviceOnly, 1));
    query.emplace(kSecValueData, SecretRef{&secret});
    EXPECT_EQ(keychain->add(query), status::notAvailable);
}

}  // namespace
}  // namespace quorlen
