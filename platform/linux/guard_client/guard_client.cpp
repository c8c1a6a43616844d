// The connection to the key guard, made first thing at start while the exec's group still
// holds: the guard records the group at connect() and judges every later call by it.

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/linux/shared/guard_protocol.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/linux/guard_client/guard_link.h"
#include "platform/linux/shared/session_cipher.h"

namespace quorlen {
namespace {

constexpr std::size_t kIvBytes = 16;
// Calls that need no person's answer get a bounded wait.
constexpr gint kQuickTimeoutMs = 5000;
constexpr guint kConnectTimeoutSeconds = 5;

// Maps the guard's errors to the statuses the flows show.
Status statusOf(const GError* error) {
    if (error == nullptr) return status::notAvailable;
    const glib::String remote(g_dbus_error_get_remote_error(error));
    const std::string_view name = remote ? std::string_view(remote.get()) : std::string_view();
    if (name == guard::kErrorCancelled) return status::userCancelled;
    if (name == guard::kErrorFailed) return status::authFailed;
    if (name == guard::kErrorNoAgent) return status::interactionNotAllowed;
    if (name == guard::kErrorCorrupt) return status::decodeFailed;
    if (name == guard::kErrorInvalid) return status::badParameter;
    // Not permitted, unavailable, or no guard at all: the safe cannot be opened from here.
    return status::notAvailable;
}

GVariant* byteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::span<const std::uint8_t> bytesOf(GVariant* value) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    return {data, size};
}

class GuardClient final : public GuardLink {
  public:
    explicit GuardClient(glib::Object<GDBusConnection> connection)
        : connection_(std::move(connection)) {}

    ~GuardClient() override {
        if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    Status seal(std::string_view account, const SecretBytes& secret,
                std::vector<std::uint8_t>& sealed) override {
        sealed.clear();
        if (Status rc = ensureSession(); rc != status::success) return rc;
        const std::optional<SealedSecret> transported = session_->seal(secret.bytes());
        if (!transported) return status::notAvailable;
        std::vector<std::uint8_t> payload(transported->iv);
        payload.insert(payload.end(), transported->ciphertext.begin(),
                       transported->ciphertext.end());
        GError* raw = nullptr;
        const glib::Variant reply(call(
            guard::kSeal, g_variant_new("(s@ay)", std::string(account).c_str(), byteArray(payload)),
            "(ay)", kQuickTimeoutMs, &raw));
        const glib::Error error(raw);
        if (!reply) return statusOf(error.get());
        const glib::Variant value(g_variant_get_child_value(reply.get(), 0));
        const std::span<const std::uint8_t> bytes = bytesOf(value.get());
        sealed.assign(bytes.begin(), bytes.end());
        return status::success;
    }

    Status open(std::string_view account, std::span<const std::uint8_t> sealed, AnswerWait& wait,
                SecretBytes& secret) override {
        if (Status rc = ensureSession(); rc != status::success) return rc;
        struct Outcome {
            AnswerWait* wait;
            bool answered = false;
            glib::Variant reply;
            glib::Error error;
        };
        auto* outcome = new Outcome{&wait, false, nullptr, nullptr};
        const glib::Object<GCancellable> cancellable(g_cancellable_new());
        const std::string method(guard::kOpen);
        const std::string path(guard::kObjectPath);
        const std::string interface(guard::kInterface);
        // Answered on the event loop `wait` runs (GLib's default context, which the toolkit
        // runs), so the program's timers keep firing while the owner is asked; the owner may
        // take as long as needed.
        g_main_context_push_thread_default(nullptr);
        g_dbus_connection_call(
            connection_.get(), nullptr, path.c_str(), interface.c_str(), method.c_str(),
            g_variant_new("(s@ay)", std::string(account).c_str(), byteArray(sealed)),
            G_VARIANT_TYPE("(ay)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* raw = nullptr;
                out->reply.reset(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
                out->error.reset(raw);
                if (out->wait == nullptr) {
                    delete out;  // abandoned: the caller has gone on
                    return;
                }
                out->answered = true;
                out->wait->wake();
            },
            outcome);
        g_main_context_pop_thread_default(nullptr);
        wait.run();
        if (!outcome->answered) {
            // The application is quitting: hanging up makes the guard withdraw the prompt.
            outcome->wait = nullptr;
            g_cancellable_cancel(cancellable.get());
            g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
            return status::notAvailable;
        }
        const std::unique_ptr<Outcome> done(outcome);
        if (!done->reply) return statusOf(done->error.get());
        const glib::Variant value(g_variant_get_child_value(done->reply.get(), 0));
        const std::span<const std::uint8_t> bytes = bytesOf(value.get());
        if (bytes.size() <= kIvBytes) return status::notAvailable;
        std::optional<SecretBytes> plain =
            session_->open(bytes.first(kIvBytes), bytes.subspan(kIvBytes));
        if (!plain) return status::notAvailable;
        secret = std::move(*plain);
        return status::success;
    }

    void authorizeDelete(std::string_view account, std::function<void(Status)> done) override {
        if (!connection_ || g_dbus_connection_is_closed(connection_.get())) {
            done(status::notAvailable);
            return;
        }
        const std::string method(guard::kAuthorizeDelete);
        const std::string path(guard::kObjectPath);
        const std::string interface(guard::kInterface);
        // Answered from the toolkit's event loop, which runs GLib's default context.
        g_main_context_push_thread_default(nullptr);
        g_dbus_connection_call(
            connection_.get(), nullptr, path.c_str(), interface.c_str(), method.c_str(),
            g_variant_new("(s)", std::string(account).c_str()), G_VARIANT_TYPE("()"),
            G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<std::function<void(Status)>> callback(
                    static_cast<std::function<void(Status)>*>(data));
                GError* raw = nullptr;
                const glib::Variant reply(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
                const glib::Error error(raw);
                (*callback)(reply ? status::success : statusOf(error.get()));
            },
            new std::function<void(Status)>(std::move(done)));
        g_main_context_pop_thread_default(nullptr);
    }

    bool available() override {
        GError* raw = nullptr;
        const glib::Variant reply(call(guard::kAvailable, nullptr, "(b)", kQuickTimeoutMs, &raw));
        const glib::Error error(raw);
        if (!reply) return false;
        gboolean answer = FALSE;
        g_variant_get(reply.get(), "(b)", &answer);
        return answer != FALSE;
    }

  private:
    GVariant* call(std::string_view method, GVariant* parameters, const char* replyType,
                   gint timeoutMs, GError** error) {
        if (!connection_ || g_dbus_connection_is_closed(connection_.get())) {
            if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        const std::string name(method);
        const std::string path(guard::kObjectPath);
        const std::string interface(guard::kInterface);
        return g_dbus_connection_call_sync(
            connection_.get(), nullptr, path.c_str(), interface.c_str(), name.c_str(), parameters,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error);
    }

    // Agrees the transport key once per connection, so no secret crosses the socket, or
    // sits in either side's message buffers, in clear.
    Status ensureSession() {
        if (session_) return status::success;
        // One exchange in 256 gives a shared secret with a leading zero: try another key pair.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::unique_ptr<SecretSession> session = SecretSession::begin();
            if (!session) return status::notAvailable;
            GError* raw = nullptr;
            const glib::Variant reply(call(guard::kOpenSession,
                                           g_variant_new("(@ay)", byteArray(session->publicKey())),
                                           "(ay)", kQuickTimeoutMs, &raw));
            const glib::Error error(raw);
            if (!reply) {
                const Status rc = statusOf(error.get());
                if (rc == status::badParameter) continue;
                return rc;
            }
            const glib::Variant value(g_variant_get_child_value(reply.get(), 0));
            if (!session->agree(bytesOf(value.get()))) continue;
            session_ = std::move(session);
            return status::success;
        }
        return status::notAvailable;
    }

    glib::Object<GDBusConnection> connection_;
    std::unique_ptr<SecretSession> session_;
};

// Connects to the guard's socket and speaks D-Bus on it; null when there is no guard, or
// something other than root listens there.
glib::Object<GDBusConnection> connectGuard(const std::string& path) {
    const glib::Object<GSocketClient> client(g_socket_client_new());
    // A guard that does not answer must not hold the program's start for long.
    g_socket_client_set_timeout(client.get(), kConnectTimeoutSeconds);
    const glib::Object<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
    GError* raw = nullptr;
    const glib::Object<GSocketConnection> socket(
        g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, &raw));
    glib::Error error(raw);
    if (!socket) return nullptr;
    GSocket* endpoint = g_socket_connection_get_socket(socket.get());
    // Only for the connect: the connection itself stays idle for as long as the program runs.
    g_socket_set_timeout(endpoint, 0);
    const glib::Object<GCredentials> server(g_socket_get_credentials(endpoint, &raw));
    error.reset(raw);
    if (!server || g_credentials_get_unix_user(server.get(), nullptr) != 0) return nullptr;

    // The handshake, bounded in time as the connect is, on a context of its own.
    struct Handshake {
        bool done = false;
        glib::Object<GDBusConnection> connection;
    } handshake;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const glib::Object<GCancellable> cancellable(g_cancellable_new());
    g_dbus_connection_new(
        G_IO_STREAM(socket.get()), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
        cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Handshake*>(data);
            GError* failure = nullptr;
            out->connection.reset(g_dbus_connection_new_finish(result, &failure));
            const glib::Error owned(failure);
            out->done = true;
        },
        &handshake);
    GSource* timeout = g_timeout_source_new_seconds(kConnectTimeoutSeconds);
    g_source_set_callback(
        timeout,
        [](gpointer data) {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable.get(), nullptr);
    g_source_attach(timeout, context);
    while (!handshake.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // A guard that goes away must fail our calls, not end the program.
    if (handshake.connection)
        g_dbus_connection_set_exit_on_close(handshake.connection.get(), FALSE);
    return std::move(handshake.connection);
}

}  // namespace

std::unique_ptr<KeyServiceLink> connectKeyService() {
    return std::make_unique<GuardClient>(connectGuard(std::string(guard::kSocketPath)));
}

std::unique_ptr<GuardLink> connectGuardAt(const std::string& socketPath) {
    return std::make_unique<GuardClient>(connectGuard(socketPath));
}

}  // namespace quorlen
