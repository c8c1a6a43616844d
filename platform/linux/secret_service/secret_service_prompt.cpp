/*
 * Runs one Secret Service prompt and blocks until the service answers it. Two signal handlers
 * share the stack-held `outcome`: one for the prompt's Completed signal and one for
 * NameOwnerChanged on the service's name. Each handler records a status and wakes `wait`. Both
 * subscriptions are made before Prompt is called, so an answer that comes straight away is not
 * lost. If the wait ends with no answer recorded, the prompt is dismissed and notAvailable is
 * returned.
 */
#include "platform/linux/secret_service/secret_service_prompt.h"

#include <string_view>

#include "platform/linux/secret_service/secret_service_calls.h"

namespace quorlen::secret_service {

Status runPrompt(GDBusConnection* bus, const gchar* prompt, AnswerWait& wait,
                 glib::Variant* result) {
    // A path of "/" means the service needs no prompt, so this returns success and leaves `result`
    // untouched.
    if (prompt == nullptr || std::string_view(prompt) == "/") return status::success;

    struct Outcome {
        AnswerWait* wait;
        glib::Variant* result;
        // `finished` tells a recorded answer apart from `wait` returning for another reason.
        bool finished = false;
        Status status = status::success;
    } outcome{&wait, result};
    const auto completed = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        gboolean dismissed = TRUE;
        GVariant* value = nullptr;
        // A Completed signal whose arguments are not (bv) keeps `dismissed` TRUE and so counts as
        // a cancel.
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
            g_variant_get(parameters, "(bv)", &dismissed, &value);
        }
        glib::Variant kept(value);
        out->finished = true;
        out->status = dismissed ? status::userCancelled : status::success;
        // The returned value goes into `result` only for a non-dismissed answer.
        if (out->result != nullptr && !dismissed) *out->result = std::move(kept);
        out->wait->wake();
    };
    const auto ownerChanged = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->finished = true;
        out->status = status::notAvailable;
        out->wait->wake();
    };
    // Delivered on GLib's default context, which the toolkit's event loop runs; the
    // subscriptions end before `outcome` does, and GDBus drops a signal whose
    // subscription has ended.
    g_main_context_push_thread_default(nullptr);
    const guint completedId = g_dbus_connection_signal_subscribe(
        bus, kBusName, kPromptInterface, "Completed", prompt, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        completed, &outcome, nullptr);
    // The arg0 filter on kBusName limits this to owner changes of the service itself, and any such
    // change ends the wait as notAvailable.
    const guint ownerId = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE, ownerChanged, &outcome,
        nullptr);
    g_main_context_pop_thread_default(nullptr);

    {
        // Showing the prompt is answered at once; only the owner's answer takes long.
        Batch call(bus, 1);
        // The empty string is the parent window argument.
        call.call(prompt, kPromptInterface, "Prompt", g_variant_new("(s)", ""), "()");
        call.wait();
        // When the Prompt call fails, no signal will follow, so `outcome` is marked finished and
        // the wait is skipped.
        if (call[0].error) {
            outcome.finished = true;
            outcome.status = statusOf(call[0].error.get());
        }
    }
    if (!outcome.finished) wait.run();
    g_dbus_connection_signal_unsubscribe(bus, completedId);
    g_dbus_connection_signal_unsubscribe(bus, ownerId);
    if (!outcome.finished) {
        // The application is quitting: the service's prompt goes with it.
        g_dbus_connection_call(bus, kBusName, prompt, kPromptInterface, "Dismiss", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return status::notAvailable;
    }
    return outcome.status;
}

}  // namespace quorlen::secret_service
