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

Authority::~Authority() { unsubscribe(); }

void Authority::unsubscribe() {
    if (!bus_) return;
    if (ownerWatch_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), ownerWatch_);
    if (changeWatch_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), changeWatch_);
    ownerWatch_ = changeWatch_ = 0;
}

GDBusConnection* Authority::bus() {
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return bus_.get();
    unsubscribe();
    GError* raw = nullptr;
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus_.reset(
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &raw));
    const glib::Error error(raw);
    if (!bus_) {
        forget(false);
        return nullptr;
    }
    // A bus that restarts must fail our checks, not end the guard.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    // Subscribed before polkit's owner is asked for, so no change between the two is missed.
    ownerWatch_ = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kAuthorityName, G_DBUS_SIGNAL_FLAGS_NONE,
        &Authority::nameOwnerChanged, this, nullptr);
    changeWatch_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kAuthorityName, kAuthorityInterface, "Changed", kAuthorityPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Authority::authorityChanged, this, nullptr);
    const glib::Variant owned(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kAuthorityName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kQuickTimeoutMs, nullptr, nullptr));
    gboolean present = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &present);
    forget(present != FALSE);
    return bus_.get();
}

void Authority::forget(bool ownerPresent) {
    ownerPresent_ = ownerPresent;
    known_.clear();
    ++generation_;
}

void Authority::nameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
    const gchar* owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
    static_cast<Authority*>(data)->forget(owner != nullptr && owner[0] != '\0');
}

void Authority::authorityChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<Authority*>(data);
    self->forget(self->ownerPresent_);
}

void Authority::available(const Peer& subject, std::span<const std::string_view> actions,
                          std::function<void(bool)> done) {
    if (bus() == nullptr || !ownerPresent_) {
        done(false);
        return;
    }
    if (const auto found = known_.find(subject.uid); found != known_.end()) {
        done(found->second);
        return;
    }
    struct Tally {
        std::size_t remaining;
        bool all = true;
        bool reached = true;  // every check reached polkit
        std::function<void(bool)> done;
    };
    auto tally = std::make_shared<Tally>(Tally{actions.size(), true, true, std::move(done)});
    const uid_t uid = subject.uid;
    const std::uint64_t generation = generation_;
    for (const std::string_view action : actions) {
        check(subject, action, false, {},
              [this, tally, uid, generation](std::uint64_t, Answer answer) {
                  if (answer != Answer::authorized && answer != Answer::challenge) {
                      tally->all = false;
                  }
                  if (answer == Answer::unavailable) tally->reached = false;
                  if (--tally->remaining != 0) return;
                  // Kept only when polkit answered and has not changed since.
                  if (tally->reached && generation == generation_) known_[uid] = tally->all;
                  tally->done(tally->all);
              });
    }
}

std::uint64_t Authority::check(const Peer& subject, std::string_view action, bool interactive,
                               const std::vector<Detail>& details, Done done) {
    const std::uint64_t id = next_++;
    if (!interactive) {
        ask(id, subject, action, false, details, std::move(done));
        return id;
    }
    // Asked without interaction first. Only an answer of "challenge" (the owner could be
    // asked) leads to the prompt; and a prompt that then ends without the owner's
    // authorization was dismissed, whatever the agent told polkit: some agents (lxpolkit,
    // LXQt's, KDE's) end a cancelled prompt as if the password had failed, and polkit hears of
    // no failed password from any agent, so the two cannot be told apart.
    ask(id, subject, action, false, {},
        [this, subject, actionId = std::string(action), details, done = std::move(done)](
            std::uint64_t check, Answer quick) mutable {
            if (withdrawn_.erase(check) != 0) return done(check, Answer::unavailable);
            if (quick != Answer::challenge) return done(check, quick);
            ask(check, subject, actionId, true, details,
                [this, done = std::move(done)](std::uint64_t asked, Answer answer) {
                    withdrawn_.erase(asked);
                    done(asked, answer == Answer::denied ? Answer::dismissed : answer);
                });
        });
    return id;
}

void Authority::ask(std::uint64_t id, const Peer& subject, std::string_view action,
                    bool interactive, const std::vector<Detail>& details, Done done) {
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
        return;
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
}

void Authority::cancel(std::uint64_t id) {
    // A check still in its first step does not go on to the prompt.
    withdrawn_.insert(id);
    GDBusConnection* connection = bus();
    if (connection == nullptr) return;
    // No reply is needed: the check itself then answers.
    g_dbus_connection_call(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                           "CancelCheckAuthorization",
                           g_variant_new("(s)", cancellationId(id).c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kQuickTimeoutMs, nullptr, nullptr, nullptr);
}

}  // namespace quorlen::guard
