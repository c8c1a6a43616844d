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
#include "guard/prompt.h"
#include "guard/sealing.h"
#include "guard/wire_bounds.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/linux/shared/session_cipher.h"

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
    std::unique_ptr<SessionCipher> transport;
    std::set<std::uint64_t> checks;  // polkit checks still waiting for an answer
    int availabilityAsked = 0;       // Available calls still waiting for their answer
    guint registration = 0;
    gulong closedHandler = 0;
    bool gone = false;
};

namespace {

// Refusals logged one by one, per minute; the rest are counted.
constexpr unsigned kRefusalLines = 10;
constexpr std::uint64_t kRefusalPeriodSeconds = 60;

void fail(GDBusMethodInvocation* invocation, std::string_view name, const char* message) {
    const std::string errorName(name);
    g_dbus_method_invocation_return_dbus_error(invocation, errorName.c_str(), message);
}

// The (account, name, bytes) that Seal, Open and AuthorizeDelete take. Valid while
// `parameters` lives.
struct ItemArguments {
    const gchar* account = nullptr;
    const gchar* name = nullptr;
    glib::Variant value;
    std::span<const std::uint8_t> bytes;
};
ItemArguments itemArguments(GVariant* parameters) {
    ItemArguments out;
    GVariant* raw = nullptr;
    g_variant_get(parameters, "(&s&s@ay)", &out.account, &out.name, &raw);
    out.value.reset(raw);
    out.bytes = glib::bytesOf(raw);
    return out;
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
    introspection_ = g_dbus_node_info_new_for_xml(introspectionXml().c_str(), nullptr);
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
        const bool busy = !caller->checks.empty() || caller->availabilityAsked > 0;
        held.push_back({caller->id, caller->peer.uid, busy, caller->lastUse});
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
    // Every argument within its method's bounds, checked here once for all methods.
    const Method* called = findMethod(method);
    if (called == nullptr) {
        fail(invocation, kErrorInvalid, "No such method");
        return;
    }
    if (!argumentsFit(*called, parameters)) {
        fail(invocation, kErrorInvalid, "Malformed request");
        return;
    }
    if (called == &kOpenSession) return openSession(*caller, parameters, invocation);
    if (called == &kSeal) return seal(*caller, parameters, invocation);
    if (called == &kOpen) return open(caller, parameters, invocation);
    if (called == &kAuthorizeDelete) return authorizeDelete(caller, parameters, invocation);
    if (called == &kAvailable) return available(caller, invocation);
    fail(invocation, kErrorInvalid, "No such method");
}

const SecretBytes* GuardService::usableDeviceKey(std::string_view method,
                                                 GDBusMethodInvocation* invocation) {
    const SecretBytes* key = deviceKey_.use();
    if (key == nullptr) {
        g_message("%.*s answered unavailable: the device key is closed: %s",
                  static_cast<int>(method.size()), method.data(),
                  deviceKey_.closedReason().c_str());
        fail(invocation, kErrorUnavailable, "The device key is not available");
    }
    return key;
}

void GuardService::openSession(Caller& caller, GVariant* parameters,
                               GDBusMethodInvocation* invocation) {
    const glib::Variant peerKey(g_variant_get_child_value(parameters, 0));
    std::unique_ptr<SessionCipher> session = SessionCipher::begin();
    // A key outside the group, or one whose shared secret starts with a zero byte: the
    // program tries again with a new key pair.
    if (!session || !session->agree(glib::bytesOf(peerKey.get()))) {
        fail(invocation, kErrorInvalid, "No session could be agreed; try another key");
        return;
    }
    GVariant* reply = g_variant_new("(@ay)", glib::byteArray(session->publicKey()));
    caller.transport = std::move(session);
    g_dbus_method_invocation_return_value(invocation, reply);
}

void GuardService::seal(Caller& caller, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const ItemArguments request = itemArguments(parameters);
    const std::optional<TransportedParts> parts = unframeTransported(request.bytes);
    if (!caller.transport || !parts) {
        fail(invocation, kErrorInvalid, "Malformed request");
        return;
    }
    const std::optional<SecretBytes> secret =
        caller.transport->decrypt(parts->iv, parts->ciphertext);
    if (!secret || secret->empty() || secret->size() > kMaximumSecretBytes) {
        fail(invocation, kErrorInvalid, "The key is empty, too long or not readable");
        return;
    }
    const SecretBytes* key = usableDeviceKey(kSeal.name, invocation);
    if (key == nullptr) return;
    const std::optional<std::vector<std::uint8_t>> sealed = sealWithDeviceKey(
        *key, caller.peer.uid, service, request.account, request.name, secret->bytes());
    if (!sealed) {
        fail(invocation, kErrorUnavailable, "The key could not be sealed");
        return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ay)", glib::byteArray(*sealed)));
}

void GuardService::open(const std::shared_ptr<Caller>& caller, GVariant* parameters,
                        GDBusMethodInvocation* invocation) {
    const ItemArguments request = itemArguments(parameters);
    if (!caller->transport) {
        fail(invocation, kErrorInvalid, "Malformed request");
        return;
    }
    // The device key's store, first: with the TPM gone nothing opens, and no one is asked.
    const SecretBytes* key = usableDeviceKey(kOpen.name, invocation);
    if (key == nullptr) return;
    // Opened before the owner is asked: bytes that do not open here (moved from another
    // account, user or device, or planted to look sealed) are refused without a prompt.
    // The key waits for the answer in locked memory.
    Opened opened =
        openWithDeviceKey(*key, caller->peer.uid, service, request.account, request.bytes);
    if (!opened.secret) {
        if (opened.failure == OpenFailure::invalid) {
            fail(invocation, kErrorInvalid, "Malformed sealed bytes");
        } else {
            fail(invocation, kErrorCorrupt, "The sealed bytes do not open here");
        }
        return;
    }
    // Bytes that bind another name than the one the owner chose in the window (the items'
    // names swapped, or a copy of another key's bytes planted) hand out nothing, unasked.
    if (opened.name && *opened.name != request.name) {
        fail(invocation, kErrorNameChanged, "The key's name was changed outside the program");
        return;
    }
    auto secret = std::make_shared<SecretBytes>(std::move(*opened.secret));
    const std::vector<Detail> details =
        promptDetails(opened.name ? &*opened.name : nullptr, copyReason);
    askOwner(caller, copyAction, details, invocation,
             [this, invocation, secret](const std::shared_ptr<Caller>& self) {
                 // Looked at again after the owner's answer: nothing may have joined it
                 // meanwhile.
                 if (judge(self->peer, program_) != Verdict::trusted) {
                     fail(invocation, kErrorNotPermitted, "This caller may not use the key guard");
                     closeAfterReply(self);
                     return;
                 }
                 // And the device key's store asked again: a TPM gone while the owner was
                 // asked hands nothing over.
                 if (usableDeviceKey(kOpen.name, invocation) == nullptr) return;
                 const std::optional<EncryptedValue> transported =
                     self->transport->encrypt(secret->bytes());
                 if (!transported) {
                     fail(invocation, kErrorUnavailable, "The key could not be handed over");
                     return;
                 }
                 g_dbus_method_invocation_return_value(
                     invocation,
                     g_variant_new("(@ay)", glib::byteArray(frameTransported(*transported))));
             });
}

void GuardService::authorizeDelete(const std::shared_ptr<Caller>& caller, GVariant* parameters,
                                   GDBusMethodInvocation* invocation) {
    // The prompt names the key only when its sealed bytes, given, open for this account and
    // bind the name given; the secret they hold is zeroed at once. Otherwise it says what it
    // always said: the owner may delete an item whatever it holds.
    const ItemArguments request = itemArguments(parameters);
    std::optional<std::string> verified;
    if (!request.bytes.empty()) {
        if (const SecretBytes* key = deviceKey_.use()) {
            Opened opened =
                openWithDeviceKey(*key, caller->peer.uid, service, request.account, request.bytes);
            if (opened.secret && opened.name == request.name) verified = std::move(opened.name);
        }
    }
    askOwner(caller, deleteAction, promptDetails(verified ? &*verified : nullptr, deleteReason),
             invocation, [invocation](const std::shared_ptr<Caller>&) {
                 g_dbus_method_invocation_return_value(invocation, nullptr);
             });
}

void GuardService::askOwner(const std::shared_ptr<Caller>& caller, std::string_view action,
                            const std::vector<Detail>& details, GDBusMethodInvocation* invocation,
                            std::function<void(const std::shared_ptr<Caller>&)> authorized) {
    std::weak_ptr<Caller> weak = caller;
    const std::uint64_t id = authority_.check(
        caller->peer, action, true, details,
        [weak, invocation, authorized = std::move(authorized)](std::uint64_t check, Answer answer) {
            const std::shared_ptr<Caller> self = weak.lock();
            if (!self || self->gone) {
                fail(invocation, kErrorCancelled, "The caller hung up");
                return;
            }
            self->checks.erase(check);
            if (answer != Answer::authorized) return failFor(invocation, answer);
            authorized(self);
        });
    caller->checks.insert(id);
}

void GuardService::available(const std::shared_ptr<Caller>& caller,
                             GDBusMethodInvocation* invocation) {
    // Both actions answerable for this caller, as the authority keeps it: a probe costs
    // polkit nothing once it has answered for this user.
    static constexpr std::array<std::string_view, 2> kActions{copyAction, deleteAction};
    // Counted as a call in progress while polkit is asked, so that no newcomer closes it.
    ++caller->availabilityAsked;
    std::weak_ptr<Caller> weak = caller;
    authority_.available(caller->peer, kActions, [invocation, weak](bool answerable) {
        if (const std::shared_ptr<Caller> self = weak.lock()) --self->availabilityAsked;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answerable));
    });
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
