#include "guard/authority.h"

#include <string>
#include <utility>

namespace quorlen::guard {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;
// A check that may not ask anyone answers at once.
constexpr gint kQuickTimeoutMs = 5000;

std::string cancellationId(std::uint64_t id) { return "quorlen-guard-" + std::to_string(id); }

Answer answerOf(GVariant* reply) {
    if (reply == nullptr) return Answer::unavailable;
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    GVariant* rawDetails = nullptr;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &rawDetails);
    const glib::Variant details(rawDetails);
    if (authorized) return Answer::authorized;
    const char* dismissed = nullptr;
    if (g_variant_lookup(details.get(), "polkit.dismissed", "&s", &dismissed) &&
        std::string_view(dismissed) == "true") {
        return Answer::dismissed;
    }
    return challenge ? Answer::challenge : Answer::denied;
}

struct PendingCheck {
    std::uint64_t id;
    Authority::Done done;
};

void finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
    GError* raw = nullptr;
    const glib::Variant reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    const glib::Error error(raw);
    pending->done(pending->id, answerOf(reply.get()));
}

}  // namespace

Authority::Authority(std::string busAddress) : address_(std::move(busAddress)) {}

GDBusConnection* Authority::bus() {
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return bus_.get();
    GError* raw = nullptr;
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus_.reset(
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &raw));
    const glib::Error error(raw);
    // A bus that restarts must fail our checks, not end the guard.
    if (bus_) g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    return bus_.get();
}

std::uint64_t Authority::check(const Peer& subject, std::string_view action, bool interactive,
                               const std::vector<Detail>& details, Done done) {
    const std::uint64_t id = next_++;
    GDBusConnection* connection = bus();
    if (connection == nullptr) {
        // Still answered from the main loop, as every other answer is.
        auto* pending = new PendingCheck{id, std::move(done)};
        g_idle_add_once(
            [](gpointer data) {
                std::unique_ptr<PendingCheck> owned(static_cast<PendingCheck*>(data));
                owned->done(owned->id, Answer::unavailable);
            },
            pending);
        return id;
    }
    GVariantBuilder process;
    g_variant_builder_init(&process, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&process, "{sv}", "pid",
                          g_variant_new_uint32(static_cast<guint32>(subject.pid)));
    g_variant_builder_add(&process, "{sv}", "start-time", g_variant_new_uint64(subject.startTime));
    g_variant_builder_add(&process, "{sv}", "uid",
                          g_variant_new_int32(static_cast<gint32>(subject.uid)));
    // polkit takes details only from root, which the guard is: the program itself cannot
    // pass any.
    GVariantBuilder detailsBuilder;
    g_variant_builder_init(&detailsBuilder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : details) {
        g_variant_builder_add(&detailsBuilder, "{ss}", key.c_str(), value.c_str());
    }
    const std::string actionId(action);
    const std::string cancellation = interactive ? cancellationId(id) : std::string();
    GVariant* parameters = g_variant_new(
        "((sa{sv})sa{ss}us)", "unix-process", &process, actionId.c_str(), &detailsBuilder,
        interactive ? kAllowUserInteraction : 0U, cancellation.c_str());
    g_dbus_connection_call(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                           "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
                           G_DBUS_CALL_FLAGS_NONE, interactive ? G_MAXINT : kQuickTimeoutMs,
                           nullptr, finished, new PendingCheck{id, std::move(done)});
    return id;
}

void Authority::cancel(std::uint64_t id) {
    GDBusConnection* connection = bus();
    if (connection == nullptr) return;
    // No reply is needed: the check itself then answers.
    g_dbus_connection_call(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                           "CancelCheckAuthorization",
                           g_variant_new("(s)", cancellationId(id).c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kQuickTimeoutMs, nullptr, nullptr, nullptr);
}

}  // namespace quorlen::guard
