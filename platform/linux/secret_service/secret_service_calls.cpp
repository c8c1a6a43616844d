/*
 * Sends calls to the Secret Service over one connection and gives their failures a store status. A
 * Batch keeps one Pending record per queued call; wait() sends up to kWindow of them, and each
 * reply's callback, finished(), stores the reply or error in its record and sends the next queued
 * call, so the window stays full until every call is out. wait() runs the batch's own context
 * until the count of finished calls reaches the count queued. The error helpers compare the remote
 * D-Bus error name, and providerProgram reads the name of the bus-name owner's process from /proc.
 */
#include "platform/linux/secret_service/secret_service_calls.h"

#include <utility>

namespace quorlen::secret_service {
namespace {

// The name a remote error was sent with, or empty for a local one.
std::string remoteErrorName(const GError* error) {
    glib::String name(g_dbus_error_get_remote_error(error));
    return name ? std::string(name.get()) : std::string();
}

}  // namespace

Batch::Batch(GDBusConnection* connection, std::size_t capacity) : connection_(connection) {
    // Pending records must not move while their calls are out.
    calls_.reserve(capacity);
}

// The returned index stays valid for operator[] after wait(), where the record holds the reply or
// error.
std::size_t Batch::call(std::string path, const char* interface, const char* method,
                        GVariant* parameters, const char* replyType) {
    calls_.push_back(Pending{this, std::move(path), interface, method, glib::sink(parameters),
                             replyType, nullptr, nullptr});
    return calls_.size() - 1;
}

// With 100 calls queued, the first 64 go out here; each reply sends one more, so calls 65 to 100
// leave as replies return. GLib dispatches each callback on the context that was thread default
// when its call was made, which is this batch's context, so only running it here delivers the
// replies.
void Batch::wait() {
    while (sent_ < calls_.size() && sent_ - done_ < kWindow) send();
    context_.runUntil([this] { return done_ == calls_.size(); });
}

void Batch::send() {
    // The record's address is handed to GLib as the callback's data, so it must stay where it is
    // until finished() has run.
    Pending& pending = calls_[sent_++];
    g_dbus_connection_call(connection_, kBusName, pending.path.c_str(), pending.interface,
                           pending.method, pending.parameters.get(),
                           G_VARIANT_TYPE(pending.replyType), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                           nullptr, &Batch::finished, &pending);
}

void Batch::finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    // The reply is null when the call failed, and the error is then set; each record holds only
    // one of the two.
    pending->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    pending->error.reset(error);
    Batch& batch = *pending->batch;
    ++batch.done_;
    // One send per reply keeps at most kWindow calls out at a time.
    if (batch.sent_ < batch.calls_.size()) batch.send();
}

// A local error such as a timeout or a missing bus has no remote name, so it ends up as not
// available.
Status statusOf(const GError* error) {
    const std::string remote = remoteErrorName(error);
    if (remote == "org.freedesktop.Secret.Error.IsLocked") return status::interactionNotAllowed;
    if (remote == "org.freedesktop.Secret.Error.NoSuchObject" ||
        remote == "org.freedesktop.DBus.Error.UnknownObject") {
        return status::itemNotFound;
    }
    return status::notAvailable;
}

bool vanished(const GError* error) {
    const std::string remote = remoteErrorName(error);
    // gnome-keyring answers UnknownMethod for an object path it no longer serves.
    return remote == "org.freedesktop.Secret.Error.NoSuchObject" ||
           remote == "org.freedesktop.DBus.Error.UnknownObject" ||
           remote == "org.freedesktop.DBus.Error.UnknownMethod";
}

Status statusOfGone(const GError* error) {
    return vanished(error) ? status::itemNotFound : statusOf(error);
}

bool sessionUnknown(const GError* error) {
    return remoteErrorName(error) == "org.freedesktop.Secret.Error.NoSession";
}

std::string providerProgram(GDBusConnection* bus) {
    GError* error = nullptr;
    const glib::Variant reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, Batch::kTimeoutMs, nullptr, &error));
    // Held only so that the error is freed on every return; a failed lookup gives an empty name.
    const glib::Error failed(error);
    if (!reply) return {};
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    gchar* comm = nullptr;
    // The comm file ends in a newline, which is stripped; an empty name falls back to the
    // executable's link.
    if (g_file_get_contents((proc + "/comm").c_str(), &comm, nullptr, nullptr)) {
        const glib::String kept(comm);
        std::string name(comm);
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) return name;
    }
    const glib::String exe(g_file_read_link((proc + "/exe").c_str(), nullptr));
    if (!exe) return {};
    const glib::String base(g_path_get_basename(exe.get()));
    return base.get();
}

}  // namespace quorlen::secret_service
