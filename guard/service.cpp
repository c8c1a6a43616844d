#include "guard/service.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/identity.h"
#include "guard/bounded_stream.h"
#include "guard/protocol.h"
#include "guard/sealing.h"
#include "guard/wire_bounds.h"
#include "platform/linux/secret_session.h"

namespace quorlen::guard {

struct GuardService::Caller {
    GuardService* service = nullptr;
    Peer peer;
    std::uint64_t id = 0;
    std::uint64_t lastUse = 0;
    // The connection until the handshake ends, then the stream's to close.
    int socket = -1;
    std::unique_ptr<HandshakeServer> handshake;
    guint handshakeSource = 0;
    guint handshakeTimer = 0;
    glib::Object<GDBusConnection> connection;
    std::unique_ptr<SecretSession> transport;
    std::set<std::uint64_t> checks;  // polkit checks still waiting for an answer
    guint registration = 0;
    gulong closedHandler = 0;
    bool gone = false;
};

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="com.quorlen.safe.Guard1">
    <method name="OpenSession"><arg direction="in" type="ay"/><arg direction="out" type="ay"/></method>
    <method name="Seal"><arg direction="in" type="s"/><arg direction="in" type="ay"/><arg direction="out" type="ay"/></method>
    <method name="Open"><arg direction="in" type="s"/><arg direction="in" type="ay"/><arg direction="out" type="ay"/></method>
    <method name="AuthorizeDelete"><arg direction="in" type="s"/></method>
    <method name="Available"><arg direction="out" type="b"/></method>
  </interface>
</node>)";

// An account is the item's UUID text; anything far longer is not one of ours.
constexpr std::size_t kMaximumAccountBytes = 256;
constexpr std::size_t kTransportIvBytes = 16;
// Refusals logged one by one, per minute; the rest are counted.
constexpr unsigned kRefusalLines = 10;
constexpr std::uint64_t kRefusalPeriodSeconds = 60;

void fail(GDBusMethodInvocation* invocation, std::string_view name, const char* message) {
    const std::string errorName(name);
    g_dbus_method_invocation_return_dbus_error(invocation, errorName.c_str(), message);
}

std::span<const std::uint8_t> bytesOf(GVariant* value) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    return {data, size};
}

// The (account, bytes) pair that Seal and Open take. The bytes are valid while `value` lives.
struct AccountAndBytes {
    const gchar* account = nullptr;
    glib::Variant value;
    std::span<const std::uint8_t> bytes;
};
AccountAndBytes accountAndBytes(GVariant* parameters) {
    AccountAndBytes out;
    GVariant* raw = nullptr;
    g_variant_get(parameters, "(&s@ay)", &out.account, &raw);
    out.value.reset(raw);
    out.bytes = bytesOf(raw);
    return out;
}

GVariant* byteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

bool validAccount(std::string_view account) {
    return !account.empty() && account.size() <= kMaximumAccountBytes;
}

// Fails the call with the error that tells the program what the owner's answer was.
void failFor(GDBusMethodInvocation* invocation, Answer answer) {
    switch (answer) {
        case Answer::dismissed:
            return fail(invocation, kErrorCancelled, "The owner dismissed the request");
        case Answer::challenge:
            return fail(invocation, kErrorNoAgent, "No authentication agent could ask the owner");
        case Answer::denied:
            return fail(invocation, kErrorFailed, "The owner did not authenticate");
        case Answer::authorized:
        case Answer::unavailable:
            break;
    }
    fail(invocation, kErrorUnavailable, "The authority could not be asked");
}

std::uint64_t nowSeconds() {
    return static_cast<std::uint64_t>(g_get_monotonic_time() / G_USEC_PER_SEC);
}

}  // namespace

GuardService::GuardService(TrustedProgram program, DeviceKey& deviceKey, Authority& authority,
                           std::size_t capacity)
    : program_(std::move(program)),
      deviceKey_(deviceKey),
      authority_(authority),
      capacity_(capacity),
      refusals_(kRefusalLines, kRefusalPeriodSeconds) {
    glib::String guid(g_dbus_generate_guid());
    guid_ = guid.get();
    introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
}

GuardService::~GuardService() {
    while (!callers_.empty()) drop(callers_.begin()->first);
    if (introspection_ != nullptr) g_dbus_node_info_unref(introspection_);
    if (leftOutReport_ != 0) g_source_remove(leftOutReport_);
}

void GuardService::accept(int socket, const struct ucred& peer) {
    const std::optional<std::uint64_t> start = processStartTime(peer.pid, program_.proc);
    if (!start) {
        ::close(socket);
        return;
    }
    std::vector<HeldConnection> held;
    held.reserve(callers_.size());
    for (const auto& [key, caller] : callers_) {
        held.push_back({caller->id, caller->peer.uid, !caller->checks.empty(), caller->lastUse});
    }
    const Admission admission = admit(held, peer.uid, kCallersPerAccount, capacity_);
    if (!admission.admitted) {
        ::close(socket);
        logRefusal("refused a connection of process " + std::to_string(peer.pid) +
                   ": every place is taken by a call in progress");
        return;
    }
    if (admission.closeFirst) {
        for (const auto& [key, caller] : callers_) {
            if (caller->id != *admission.closeFirst) continue;
            drop(key);
            break;
        }
    }

    auto caller = std::make_shared<Caller>();
    caller->service = this;
    caller->peer = Peer{peer.pid, peer.uid, peer.gid, *start};
    caller->id = ++nextCaller_;
    caller->lastUse = ++uses_;
    caller->socket = socket;
    caller->handshake = std::make_unique<HandshakeServer>(peer.uid, guid_, kMaximumHandshakeBytes);
    Caller* key = caller.get();
    callers_.emplace(key, std::move(caller));
    key->handshakeSource = g_unix_fd_add(socket, G_IO_IN, &GuardService::handshakeReadable, key);
    // A caller that connects and never finishes the handshake is let go, so idle sockets
    // cannot pile up in the guard.
    key->handshakeTimer = g_timeout_add_seconds(
        kHandshakeSeconds,
        [](gpointer data) {
            auto* late = static_cast<Caller*>(data);
            late->handshakeTimer = 0;
            late->service->drop(late);
            return G_SOURCE_REMOVE;
        },
        key);
}

gboolean GuardService::handshakeReadable(gint socket, GIOCondition, gpointer data) {
    auto* key = static_cast<Caller*>(data);
    GuardService* self = key->service;
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    bool failed = got <= 0;
    if (!failed) {
        const std::string answer =
            key->handshake->take({buffer.data(), static_cast<std::size_t>(got)});
        // The answers are a few short lines: a peer that does not take them fails.
        failed = key->handshake->state() == HandshakeServer::State::failed ||
                 (!answer.empty() &&
                  ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                      static_cast<ssize_t>(answer.size()));
    }
    if (!failed && key->handshake->state() == HandshakeServer::State::talking) {
        return G_SOURCE_CONTINUE;
    }
    key->handshakeSource = 0;
    g_source_remove(key->handshakeTimer);
    key->handshakeTimer = 0;
    if (failed) {
        self->drop(key);
    } else {
        self->serveMessages(key);
    }
    return G_SOURCE_REMOVE;
}

void GuardService::serveMessages(Caller* key) {
    const glib::Object<GIOStream> stream =
        makeBoundedStream(key->socket, key->handshake->rest(), kMaximumMessageBytes);
    key->socket = -1;
    key->handshake.reset();
    // The handshake is done: GDBus only reads and writes messages on this stream, without
    // a thread of its own for this connection.
    GError* raw = nullptr;
    glib::Object<GDBusConnection> connection(g_dbus_connection_new_sync(
        stream.get(), nullptr, G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING, nullptr, nullptr,
        &raw));
    const glib::Error error(raw);
    if (!connection) {
        drop(key);
        return;
    }
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    static const GDBusInterfaceVTable vtable{&GuardService::methodCall, nullptr, nullptr, {}};
    const std::string path(kObjectPath);
    key->registration = g_dbus_connection_register_object(connection.get(), path.c_str(),
                                                          introspection_->interfaces[0], &vtable,
                                                          key, nullptr, nullptr);
    key->closedHandler =
        g_signal_connect(connection.get(), "closed", G_CALLBACK(&GuardService::closed), key);
    key->connection = std::move(connection);
    g_dbus_connection_start_message_processing(key->connection.get());
}

void GuardService::closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* key = static_cast<Caller*>(data);
    key->service->drop(key);
}

void GuardService::drop(Caller* key) {
    const auto found = callers_.find(key);
    if (found == callers_.end()) return;
    const std::shared_ptr<Caller> caller = found->second;
    callers_.erase(found);
    caller->gone = true;
    // Its sources go with it: a caller that has gone holds nothing in the guard.
    for (guint* source : {&caller->handshakeSource, &caller->handshakeTimer}) {
        if (*source != 0) g_source_remove(*source);
        *source = 0;
    }
    if (caller->socket >= 0) ::close(caller->socket);
    caller->socket = -1;
    // A caller that hangs up while the owner is asked withdraws its question.
    for (const std::uint64_t check : caller->checks) authority_.cancel(check);
    caller->checks.clear();
    caller->transport.reset();
    if (caller->connection) {
        if (caller->registration != 0) {
            g_dbus_connection_unregister_object(caller->connection.get(), caller->registration);
        }
        if (caller->closedHandler != 0) {
            g_signal_handler_disconnect(caller->connection.get(), caller->closedHandler);
        }
        g_dbus_connection_close(caller->connection.get(), nullptr, nullptr, nullptr);
    }
}

void GuardService::methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer data) {
    auto* key = static_cast<Caller*>(data);
    GuardService* self = key->service;
    const auto found = self->callers_.find(key);
    if (found == self->callers_.end()) {
        fail(invocation, kErrorNotPermitted, "Not connected");
        return;
    }
    found->second->lastUse = ++self->uses_;
    self->dispatch(found->second, method, parameters, invocation);
}

void GuardService::dispatch(const std::shared_ptr<Caller>& caller, std::string_view method,
                            GVariant* parameters, GDBusMethodInvocation* invocation) {
    // Judged from outside at every call, before anything else and without a prompt.
    const Verdict verdict = judge(caller->peer, program_);
    if (verdict != Verdict::trusted) {
        logRefusal("refused " + std::string(method) + " from process " +
                   std::to_string(caller->peer.pid) + ": " + describe(verdict));
        fail(invocation, kErrorNotPermitted, "This caller may not use the key guard");
        // Nothing it asks next would be answered otherwise: its place goes to others.
        closeAfterReply(caller);
        return;
    }
    if (method == kOpenSession) return openSession(*caller, parameters, invocation);
    if (method == kSeal) return seal(*caller, parameters, invocation);
    if (method == kOpen) return open(caller, parameters, invocation);
    if (method == kAuthorizeDelete) return authorizeDelete(caller, parameters, invocation);
    if (method == kAvailable) return available(caller, invocation);
    fail(invocation, kErrorInvalid, "No such method");
}

const SecretBytes* GuardService::usableDeviceKey(std::string_view method) {
    const SecretBytes* key = deviceKey_.use();
    if (key == nullptr) {
        g_message("%.*s answered unavailable: the device key is closed: %s",
                  static_cast<int>(method.size()), method.data(),
                  deviceKey_.closedReason().c_str());
    }
    return key;
}

void GuardService::openSession(Caller& caller, GVariant* parameters,
                               GDBusMethodInvocation* invocation) {
    const glib::Variant peerKey(g_variant_get_child_value(parameters, 0));
    std::unique_ptr<SecretSession> session = SecretSession::begin();
    // A key outside the group, or one whose shared secret starts with a zero byte: the
    // program tries again with a new key pair.
    if (!session || !session->agree(bytesOf(peerKey.get()))) {
        fail(invocation, kErrorInvalid, "No session could be agreed; try another key");
        return;
    }
    GVariant* reply = g_variant_new("(@ay)", byteArray(session->publicKey()));
    caller.transport = std::move(session);
    g_dbus_method_invocation_return_value(invocation, reply);
}

void GuardService::seal(Caller& caller, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const AccountAndBytes request = accountAndBytes(parameters);
    const gchar* account = request.account;
    const std::span<const std::uint8_t> bytes = request.bytes;
    if (!validAccount(account) || !caller.transport || bytes.size() <= kTransportIvBytes) {
        fail(invocation, kErrorInvalid, "Malformed request");
        return;
    }
    const std::optional<SecretBytes> secret =
        caller.transport->open(bytes.first(kTransportIvBytes), bytes.subspan(kTransportIvBytes));
    if (!secret || secret->empty() || secret->size() > kMaximumSecretBytes) {
        fail(invocation, kErrorInvalid, "The key is empty, too long or not readable");
        return;
    }
    const SecretBytes* key = usableDeviceKey(kSeal);
    if (key == nullptr) {
        fail(invocation, kErrorUnavailable, "The device key is not available");
        return;
    }
    const std::optional<std::vector<std::uint8_t>> sealed =
        guard::seal(*key, caller.peer.uid, service, account, secret->bytes());
    if (!sealed) {
        fail(invocation, kErrorUnavailable, "The key could not be sealed");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", byteArray(*sealed)));
}

void GuardService::open(const std::shared_ptr<Caller>& caller, GVariant* parameters,
                        GDBusMethodInvocation* invocation) {
    const AccountAndBytes request = accountAndBytes(parameters);
    const gchar* rawAccount = request.account;
    const std::span<const std::uint8_t> sealedBytes = request.bytes;
    if (!validAccount(rawAccount) || !caller->transport || sealedBytes.size() <= kSealedOverhead ||
        sealedBytes.size() > kSealedOverhead + kMaximumSecretBytes) {
        fail(invocation, kErrorInvalid, "Malformed request");
        return;
    }
    // The device key's store, first: with the TPM gone nothing opens, and no one is asked.
    const SecretBytes* key = usableDeviceKey(kOpen);
    if (key == nullptr) {
        fail(invocation, kErrorUnavailable, "The device key is not available");
        return;
    }
    // Opened before the owner is asked: bytes that do not open here (moved from another
    // account, user or device, or planted to look sealed) are refused without a prompt.
    // The key waits for the answer in locked memory.
    Opened opened = guard::open(*key, caller->peer.uid, service, rawAccount, sealedBytes);
    if (!opened.secret) {
        if (opened.failure == OpenFailure::invalid) {
            fail(invocation, kErrorInvalid, "Malformed sealed bytes");
        } else {
            fail(invocation, kErrorCorrupt, "The sealed bytes do not open here");
        }
        return;
    }
    auto secret = std::make_shared<SecretBytes>(std::move(*opened.secret));
    std::weak_ptr<Caller> weak = caller;
    const std::string action(copyAction);
    const std::uint64_t id = authority_.check(
        caller->peer, action, true,
        [this, weak, invocation, secret](std::uint64_t check, Answer answer) {
            const std::shared_ptr<Caller> self = weak.lock();
            if (!self || self->gone) {
                fail(invocation, kErrorCancelled, "The caller hung up");
                return;
            }
            self->checks.erase(check);
            if (answer != Answer::authorized) return failFor(invocation, answer);
            // Looked at again after the owner's answer: nothing may have joined it meanwhile.
            if (judge(self->peer, program_) != Verdict::trusted) {
                fail(invocation, kErrorNotPermitted, "This caller may not use the key guard");
                closeAfterReply(self);
                return;
            }
            // And the device key's store asked again: a TPM gone while the owner was asked
            // hands nothing over.
            if (usableDeviceKey(kOpen) == nullptr) {
                fail(invocation, kErrorUnavailable, "The device key is not available");
                return;
            }
            const std::optional<SealedSecret> transported = self->transport->seal(secret->bytes());
            if (!transported) {
                fail(invocation, kErrorUnavailable, "The key could not be handed over");
                return;
            }
            std::vector<std::uint8_t> reply(transported->iv);
            reply.insert(reply.end(), transported->ciphertext.begin(),
                         transported->ciphertext.end());
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@ay)", byteArray(reply)));
        });
    caller->checks.insert(id);
}

void GuardService::authorizeDelete(const std::shared_ptr<Caller>& caller, GVariant* parameters,
                                   GDBusMethodInvocation* invocation) {
    const gchar* account = nullptr;
    g_variant_get(parameters, "(&s)", &account);
    if (std::string_view(account).size() > kMaximumAccountBytes) {
        fail(invocation, kErrorInvalid, "Malformed request");
        return;
    }
    std::weak_ptr<Caller> weak = caller;
    const std::string action(deleteAction);
    const std::uint64_t id = authority_.check(
        caller->peer, action, true, [weak, invocation](std::uint64_t check, Answer answer) {
            const std::shared_ptr<Caller> self = weak.lock();
            if (!self || self->gone) {
                fail(invocation, kErrorCancelled, "The caller hung up");
                return;
            }
            self->checks.erase(check);
            if (answer != Answer::authorized) return failFor(invocation, answer);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        });
    caller->checks.insert(id);
}

void GuardService::available(const std::shared_ptr<Caller>& caller,
                             GDBusMethodInvocation* invocation) {
    // Both actions, asked together without interaction: registered and answerable means
    // "authorized" or "challenge" for each.
    struct Tally {
        int remaining = 2;
        bool all = true;
    };
    auto tally = std::make_shared<Tally>();
    std::weak_ptr<Caller> weak = caller;
    for (const std::string_view action : {copyAction, deleteAction}) {
        const std::uint64_t id =
            authority_.check(caller->peer, action, false,
                             [tally, invocation, weak](std::uint64_t check, Answer answer) {
                                 if (const std::shared_ptr<Caller> self = weak.lock())
                                     self->checks.erase(check);
                                 if (answer != Answer::authorized && answer != Answer::challenge)
                                     tally->all = false;
                                 if (--tally->remaining == 0) {
                                     g_dbus_method_invocation_return_value(
                                         invocation, g_variant_new("(b)", tally->all));
                                 }
                             });
        // Counted as a call in progress, so that no newcomer closes it meanwhile.
        caller->checks.insert(id);
    }
}

void GuardService::closeAfterReply(const std::shared_ptr<Caller>& caller) {
    if (!caller->connection) return;
    g_dbus_connection_flush(
        caller->connection.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::weak_ptr<Caller>> weak(
                static_cast<std::weak_ptr<Caller>*>(data));
            g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
            const std::shared_ptr<Caller> flushed = weak->lock();
            if (flushed && !flushed->gone) flushed->service->drop(flushed.get());
        },
        new std::weak_ptr<Caller>(caller));
}

void GuardService::logRefusal(const std::string& line) {
    if (refusals_.allow(nowSeconds())) {
        g_message("%s", line.c_str());
        return;
    }
    if (leftOutReport_ != 0) return;
    leftOutReport_ = g_timeout_add_seconds(static_cast<guint>(kRefusalPeriodSeconds),
                                           &GuardService::reportLeftOut, this);
}

gboolean GuardService::reportLeftOut(gpointer data) {
    auto* self = static_cast<GuardService*>(data);
    self->leftOutReport_ = 0;
    const std::uint64_t leftOut = self->refusals_.takeLeftOut();
    if (leftOut > 0) {
        g_message("%llu more refusal(s) in the last minute, not logged one by one",
                  static_cast<unsigned long long>(leftOut));
    }
    return G_SOURCE_REMOVE;
}

}  // namespace quorlen::guard
