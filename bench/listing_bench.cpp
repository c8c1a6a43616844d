// Plants keys in, or lists keys from, the session's Secret Service through the program's
// own store backend.
//   listing_bench plant N    stores N keys under the program's service name
//   listing_bench list RUNS  lists RUNS times; prints the key count and each run's time
//   listing_bench floor RUNS the bare D-Bus floor: one search, then every item's properties
//                            requested at once, nothing checked; prints as `list` does
//   listing_bench read RUNS  reads one key RUNS times as a copy does (the stand-in guard opens
//                            it at once); prints the key count and each run's time
//   listing_bench readfloor RUNS  the bare D-Bus floor of that read: a search by account,
//                            then the item's secret over a plain session
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/identity.h"
#include "platform/factory.h"
#include "platform/text.h"
#include "tests/support/stand_in_guard.h"

namespace {

using namespace quorlen;

Query base() {
    return Query{{std::string(kSecClass), KeychainConstant::kSecClassGenericPassword},
                 {std::string(kSecAttrService), std::string(service)},
                 {std::string(kSecUseDataProtectionKeychain), true},
                 {std::string(kSecAttrSynchronizable), false}};
}

int plant(Keychain& keychain, long count) {
    const SecretBytes secret = SecretBytes::copyOf("bench placeholder");
    const auto access = keychain.createAccessControl(
        Accessibility::kSecAttrAccessibleWhenUnlockedThisDeviceOnly, kSecAccessControlUserPresence);
    for (long i = 0; i < count; ++i) {
        Query query = base();
        query.emplace(kSecAttrAccount, makeUUIDText());
        query.emplace(kSecAttrLabel, "Bench key " + std::to_string(i));
        query.emplace(kSecAttrAccessControl, access);
        query.emplace(kSecValueData, SecretRef{&secret});
        if (const Status rc = keychain.add(query); rc != status::success) {
            std::fprintf(stderr, "add failed: %d\n", rc);
            return 1;
        }
    }
    return 0;
}

int list(Keychain& keychain, long runs) {
    for (long i = 0; i < runs; ++i) {
        Query query = base();
        query.emplace(kSecReturnAttributes, true);
        query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitAll);
        KeychainResult result;
        const auto start = std::chrono::steady_clock::now();
        const Status rc = keychain.copyMatching(query, result);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        const auto* items = std::get_if<AttributeList>(&result);
        if (rc != status::success || items == nullptr) {
            std::fprintf(stderr, "listing failed: %d\n", rc);
            return 1;
        }
        std::printf("%zu %.3f\n", items->size(), took.count());
    }
    return 0;
}

// A context that lets every read go on: the stand-in guard asks nobody.
class GrantedContext final : public AuthenticationContext {
  public:
    bool canEvaluatePolicy(int) override { return true; }
    void setLocalizedReason(std::string) override {}
    void setTouchIDAuthenticationAllowableReuseDuration(double) override {}
    void setItem(std::string, std::string) override {}
    void evaluatePolicy(int, std::string, std::function<void(bool, Status)>) override {}
    void invalidate() override {}
    Status authenticateForRead() override { return status::success; }
    bool isGranted() const override { return true; }
};

// The account and name of one stored key, or empty: the last in the service's order, so a
// store that stops at the first match gains nothing from it.
std::pair<std::string, std::string> someKey(Keychain& keychain) {
    Query query = base();
    query.emplace(kSecReturnAttributes, true);
    query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitAll);
    KeychainResult result;
    const auto* items = keychain.copyMatching(query, result) == status::success
                            ? std::get_if<AttributeList>(&result)
                            : nullptr;
    if (items == nullptr || items->empty()) return {};
    const auto& last = items->back();
    const auto account = last.find(kSecAttrAccount);
    const auto label = last.find(kSecAttrLabel);
    if (account == last.end() || label == last.end()) return {};
    return {std::get<std::string>(account->second), std::get<std::string>(label->second)};
}

int read(Keychain& keychain, long runs) {
    const auto [account, name] = someKey(keychain);
    if (account.empty()) return 1;
    for (long i = 0; i < runs; ++i) {
        Query query = base();
        query.emplace(kSecAttrAccount, account);
        query.emplace(kSecAttrLabel, name);
        query.emplace(kSecReturnData, true);
        query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitOne);
        query.emplace(kSecUseAuthenticationContext, std::make_shared<GrantedContext>());
        KeychainResult result;
        const auto start = std::chrono::steady_clock::now();
        const Status rc = keychain.copyMatching(query, result);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (rc != status::success || !std::holds_alternative<SecretBytes>(result)) {
            std::fprintf(stderr, "read failed: %d\n", rc);
            return 1;
        }
        std::printf("1 %.3f\n", took.count());
    }
    return 0;
}

// The least a read can cost: one search by account, then the secret over a plain session
// opened beforehand (the program opens an encrypted one for each read).
int readFloor(Keychain& keychain, long runs) {
    const std::string account = someKey(keychain).first;
    if (account.empty()) return 1;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 1;
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (opened == nullptr) return 1;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    for (long run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", std::string(service).c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
        GVariant* found = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
            G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (found == nullptr) return 1;
        const gchar* path = nullptr;
        GVariantIter* unlocked = nullptr;
        g_variant_get(found, "(aoao)", &unlocked, nullptr);
        if (!g_variant_iter_next(unlocked, "&o", &path)) return 1;
        GVariant* secret = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, "org.freedesktop.Secret.Item", "GetSecret",
            g_variant_new("(o)", session), G_VARIANT_TYPE("((oayays))"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        g_variant_iter_free(unlocked);
        g_variant_unref(found);
        if (secret == nullptr) return 1;
        g_variant_unref(secret);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        std::printf("1 %.3f\n", took.count());
    }
    g_variant_unref(opened);
    g_object_unref(bus);
    return 0;
}

// The least any listing on this service can cost: one SearchItems call, then one GetAll per
// item, all sent before any reply is awaited.
int floorRuns(long runs) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 1;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (long run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", std::string(service).c_str());
        GVariant* found = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
            G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (found == nullptr) return 1;
        GVariantIter* unlocked = nullptr;
        GVariantIter* locked = nullptr;
        g_variant_get(found, "(aoao)", &unlocked, &locked);
        std::size_t outstanding = 0;
        auto done = +[](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            --*static_cast<std::size_t*>(data);
        };
        std::size_t items = 0;
        for (GVariantIter* paths : {unlocked, locked}) {
            const gchar* path = nullptr;
            while (g_variant_iter_next(paths, "&o", &path)) {
                ++outstanding;
                ++items;
                g_dbus_connection_call(bus, "org.freedesktop.secrets", path,
                                       "org.freedesktop.DBus.Properties", "GetAll",
                                       g_variant_new("(s)", "org.freedesktop.Secret.Item"),
                                       G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, done, &outstanding);
            }
            g_variant_iter_free(paths);
        }
        while (outstanding > 0) g_main_context_iteration(context, TRUE);
        g_variant_unref(found);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        std::printf("%zu %.3f\n", items, took.count());
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: listing_bench plant N | list RUNS | floor RUNS | read RUNS | "
                     "readfloor RUNS\n");
        return 64;
    }
    const std::string_view mode = argv[1];
    const long n = std::strtol(argv[2], nullptr, 10);
    // Planting needs sealing, which only the installed program may ask the guard for; the
    // listing never involves the guard.
    StandInGuard guard;
    auto keychain = makeSystemKeychain(guard);
    if (mode == "plant") return plant(*keychain, n);
    if (mode == "list") return list(*keychain, n);
    if (mode == "floor") return floorRuns(n);
    if (mode == "read") return read(*keychain, n);
    if (mode == "readfloor") return readFloor(*keychain, n);
    return 64;
}
