// The connection to the key guard, made first thing at start while the exec's group still
// holds: the guard records the group at connect() and judges every later call by it.

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/linux/guard_client/guard_link.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/linux/shared/session_cipher.h"

namespace quorlen {
namespace {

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
    if (name == guard::kErrorNameChanged) return status::nameChanged;
    if (name == guard::kErrorInvalid) return status::badParameter;
    // Not permitted, unavailable, or no guard at all: the safe cannot be opened from here.
    return status::notAvailable;
}

class GuardClient final : public GuardLink {
  public:
    explicit GuardClient(glib::Object<GDBusConnection> connection)
        : connection_(std::move(connection)) {}

    ~GuardClient() override {
        if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    Status seal(std::string_view account, std::string_view name, const SecretBytes& secret,
                std::vector<std::uint8_t>& sealed) override {
        sealed.clear();
        if (Status rc = ensureSession(); rc != status::success) return rc;
        const std::optional<EncryptedValue> transported = session_->encrypt(secret.bytes());
        if (!transported) return status::notAvailable;
        GError* raw = nullptr;
        const glib::Variant reply(
            call(guard::kSeal,
                 g_variant_new("(ss@ay)", std::string(account).c_str(), std::string(name).c_str(),
                               glib::byteArray(guard::frameTransported(*transported))),
                 kQuickTimeoutMs, &raw));
        const glib::Error error(raw);
        if (!reply) return statusOf(error.get());
        const glib::Variant value(g_variant_get_child_value(reply.get(), 0));
        const std::span<const std::uint8_t> bytes = glib::bytesOf(value.get());
        sealed.assign(bytes.begin(), bytes.end());
        return status::success;
    }

    Status open(std::string_view account, std::string_view name,
                std::span<const std::uint8_t> sealed, AnswerWait& wait,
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
        // Answered on the event loop `wait` runs (GLib's default context, which the toolkit
        // runs), so the program's timers keep firing while the owner is asked; the owner may
        // take as long as needed.
        callLater(
            guard::kOpen,
            g_variant_new("(ss@ay)", std::string(account).c_str(), std::string(name).c_str(),
                          glib::byteArray(sealed)),
            cancellable.get(),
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
        const std::optional<guard::TransportedParts> parts =
            guard::unframeTransported(glib::bytesOf(value.get()));
        if (!parts) return status::notAvailable;
        std::optional<SecretBytes> plain = session_->decrypt(parts->iv, parts->ciphertext);
        if (!plain) return status::notAvailable;
        secret = std::move(*plain);
        return status::success;
    }

    void authorizeDelete(std::string_view account, std::string_view name,
                         std::function<void(Status)> done) override {
        if (!connected()) {
            done(status::notAvailable);
            return;
        }
        const std::vector<std::uint8_t> sealed =
            sealedBytesReader_ ? sealedBytesReader_(account) : std::vector<std::uint8_t>();
        // Answered from the toolkit's event loop, which runs GLib's default context.
        callLater(
            guard::kAuthorizeDelete,
            g_variant_new("(ss@ay)", std::string(account).c_str(), std::string(name).c_str(),
                          glib::byteArray(sealed)),
            nullptr,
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
    }

    bool reachable() const override { return connected(); }

    void setSealedBytesReader(SealedBytesReader reader) override {
        sealedBytesReader_ = std::move(reader);
    }

    bool available() override {
        GError* raw = nullptr;
        const glib::Variant reply(call(guard::kAvailable, nullptr, kQuickTimeoutMs, &raw));
        const glib::Error error(raw);
        if (!reply) return false;
        gboolean answer = FALSE;
        g_variant_get(reply.get(), "(b)", &answer);
        return answer != FALSE;
    }

  private:
    bool connected() const {
        return connection_ && !g_dbus_connection_is_closed(connection_.get());
    }

    // Calls `method` and waits up to `timeoutMs` for its reply, of the type the interface
    // gives. `arguments` (floating, consumed; null for none) must be of the method's argument
    // type: a call the guard would refuse is not sent.
    GVariant* call(const guard::Method& method, GVariant* arguments, gint timeoutMs,
                   GError** error) {
        const glib::Variant held = glib::sink(arguments);
        if (!connected() || !ofArgumentType(method, held.get())) return nullptr;
        const std::string name(method.name);
        const std::string reply(method.reply);
        return g_dbus_connection_call_sync(
            connection_.get(), nullptr, path_.c_str(), interface_.c_str(), name.c_str(), held.get(),
            G_VARIANT_TYPE(reply.c_str()), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error);
    }

    // Starts `method` without a time limit (a person answers it) and has `done` run with `data`
    // from GLib's default context, which the toolkit's loop runs. Arguments not of the
    // method's type are sent as none, which the guard refuses.
    void callLater(const guard::Method& method, GVariant* arguments, GCancellable* cancellable,
                   GAsyncReadyCallback done, gpointer data) {
        const glib::Variant held = glib::sink(arguments);
        const std::string name(method.name);
        const std::string reply(method.reply);
        g_main_context_push_thread_default(nullptr);
        g_dbus_connection_call(connection_.get(), nullptr, path_.c_str(), interface_.c_str(),
                               name.c_str(),
                               ofArgumentType(method, held.get()) ? held.get() : nullptr,
                               G_VARIANT_TYPE(reply.c_str()), G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                               cancellable, done, data);
        g_main_context_pop_thread_default(nullptr);
    }

    static bool ofArgumentType(const guard::Method& method, GVariant* arguments) {
        const std::string type(method.arguments);
        return arguments != nullptr ? g_variant_is_of_type(arguments, G_VARIANT_TYPE(type.c_str()))
                                    : type == "()";
    }

    // Agrees the transport key once per connection, so no secret crosses the socket, or
    // sits in either side's message buffers, in clear.
    Status ensureSession() {
        if (session_) return status::success;
        // One exchange in 256 gives a shared secret with a leading zero: try another key pair.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::unique_ptr<SessionCipher> session = SessionCipher::begin();
            if (!session) return status::notAvailable;
            GError* raw = nullptr;
            const glib::Variant reply(call(
                guard::kOpenSession, g_variant_new("(@ay)", glib::byteArray(session->publicKey())),
                kQuickTimeoutMs, &raw));
            const glib::Error error(raw);
            if (!reply) {
                const Status rc = statusOf(error.get());
                if (rc == status::badParameter) continue;
                return rc;
            }
            const glib::Variant value(g_variant_get_child_value(reply.get(), 0));
            if (!session->agree(glib::bytesOf(value.get()))) continue;
            session_ = std::move(session);
            return status::success;
        }
        return status::notAvailable;
    }

    SealedBytesReader sealedBytesReader_;
    const std::string path_{guard::kObjectPath};
    const std::string interface_{guard::kInterface};
    glib::Object<GDBusConnection> connection_;
    std::unique_ptr<SessionCipher> session_;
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
