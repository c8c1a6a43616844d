// The store on the desktop's Secret Service, spoken to over GDBus directly: the listing has
// to be one search plus one pipelined property read per item, which the per-item proxies
// of the usual client library cannot give.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/factory.h"
#include "platform/keychain.h"
#include "platform/linux/guard_client/guard_link.h"
#include "platform/linux/secret_service/secret_service_calls.h"
#include "platform/linux/secret_service/secret_service_items.h"
#include "platform/linux/secret_service/secret_service_prompt.h"
#include "platform/linux/secret_service/service_session.h"
#include "platform/linux/secret_service/session_bus.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/linux/window/qt_answer_wait.h"
#include "platform/query_shape.h"
namespace quorlen {
namespace {

using namespace secret_service;

// The label of a default collection this program has to create (see createDefaultCollection).
constexpr const char* kDefaultCollectionLabel = "Login";

class SecretServiceKeychain final : public Keychain {
  public:
    explicit SecretServiceKeychain(GuardLink& guard) : guard_(guard) {
        guard_.setSealedBytesReader(
            [this](std::string_view account) { return sealedBytesOf(account); });
    }
    ~SecretServiceKeychain() override { guard_.setSealedBytesReader({}); }
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    Status copyMatching(const Query& query, KeychainResult& result) override {
        result = std::monostate{};
        if (auto request = listingRequest(query)) return list(*request->service, result);
        if (auto request = readRequest(query)) return read(*request, result);
        return status::badParameter;
    }

    Status add(const Query& query) override {
        const std::optional<AddRequest> request = addRequest(query);
        if (!request) return status::badParameter;
        return store(*request);
    }

    Status remove(const Query& query) override {
        const std::optional<ItemRequest> request = deleteRequest(query);
        if (!request) return status::badParameter;
        return erase(*request);
    }

    std::shared_ptr<const AccessControl> createAccessControl(Accessibility protection,
                                                             std::uint32_t flags) override {
        return std::make_shared<const AccessControl>(AccessControl{protection, flags});
    }

    // KeePassXC's Secret Service moves a deleted item, secret inside, to its database's
    // Recycle Bin unless that is turned off, which it does not tell: recognised by the
    // program that owns the service's name.
    bool keepsRemovedItems() override {
        const glib::Object<GDBusConnection> bus = connect();
        if (!bus) return false;
        return providerProgram(bus.get()) == "keepassxc";
    }

  private:
    // The session bus, or null when there is none. One connection for the life of the
    // store, made again if the bus went away.
    glib::Object<GDBusConnection> connect() {
        if (bus_ && !g_dbus_connection_is_closed(bus_.get())) {
            return glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
        }
        // The session belonged to the old connection; the service closed it with it.
        session_.reset();
        bus_ = connectSessionBus();
        if (!bus_) return nullptr;
        return glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
    }

    // Reads labels and attributes only: no secret is loaded, nothing is unlocked and no
    // prompt can appear, so locked items list like unlocked ones.
    Status list(const std::string& itemService, KeychainResult& result) {
        const glib::Object<GDBusConnection> bus = connect();
        if (!bus) return status::notAvailable;

        Matches matches;
        {
            Batch first(bus.get(), 2);
            const MatchCalls calls = queueMatches(first, itemService, nullptr);
            first.wait();
            if (Status rc = readMatches(first, calls, matches); rc != status::success) return rc;
        }
        if (matches.collection == "/") return status::itemNotFound;  // no default collection
        std::vector<std::string> paths = std::move(matches.unlocked);
        paths.insert(paths.end(), matches.locked.begin(), matches.locked.end());
        if (paths.empty()) return status::itemNotFound;

        Batch reads(bus.get(), paths.size());
        for (const std::string& path : paths) {
            reads.call(path, kPropertiesInterface, "GetAll", g_variant_new("(s)", kItemInterface),
                       "(a{sv})");
        }
        reads.wait();

        AttributeList list;
        list.reserve(paths.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            Pending& read = reads[i];
            if (read.error) {
                // An item deleted since the search drops out; any other failure fails the
                // whole listing rather than showing part of the keys as if that were all.
                if (vanished(read.error.get())) continue;
                return statusOf(read.error.get());
            }
            glib::Variant properties(g_variant_get_child_value(read.reply.get(), 0));
            glib::Variant attributes(
                g_variant_lookup_value(properties.get(), "Attributes", G_VARIANT_TYPE("a{ss}")));
            // The service's own matching is not trusted to keep foreign items out.
            if (!isProgramItem(attributes.get(), itemService)) continue;
            AttributeMap map{{std::string(kSecAttrService), itemService},
                             {std::string(kSecAttrSynchronizable), false}};
            if (auto account = lookupText(attributes.get(), kAccountAttribute)) {
                map.emplace(kSecAttrAccount, std::move(*account));
            }
            // Every item here has a label, perhaps empty: an empty one is still text and is
            // shown as it is. Only a reply without one leaves the label out.
            const gchar* label = nullptr;
            if (g_variant_lookup(properties.get(), "Label", "&s", &label)) {
                map.emplace(kSecAttrLabel, std::string(label));
            }
            list.push_back(std::move(map));
        }
        if (list.empty()) return status::itemNotFound;
        result = std::move(list);
        return status::success;
    }

    // The one item of the default collection with this service and account.
    struct FoundItem {
        std::string path;
        bool locked = false;
    };

    // Finds it. With `withSession`, makes sure the connection's session is open: a session
    // still to be opened is opened in the same round trip as the search.
    Status locate(GDBusConnection* bus, const ItemRequest& request, FoundItem& found,
                  bool withSession) {
        Matches matches;
        Batch first(bus, 3);
        const MatchCalls calls = queueMatches(first, *request.service, request.account);
        std::unique_ptr<ServiceSession> opening;
        if (withSession && !session_) {
            opening = std::make_unique<ServiceSession>(bus);
            if (!opening->queue(first)) opening.reset();
        }
        first.wait();
        // Taken first, so that a session the service opened is closed on every return.
        const std::optional<Status> opened =
            opening ? opening->take(first) : std::optional<Status>(status::notAvailable);
        if (Status rc = readMatches(first, calls, matches); rc != status::success) return rc;
        if (matches.unlocked.empty() && matches.locked.empty()) return status::itemNotFound;
        if (withSession && !session_) {
            // Keys that did not agree (once in 256 exchanges) need a session of their own.
            if (opening && opened) {
                if (*opened != status::success) return *opened;
                session_ = std::move(opening);
            } else if (Status rc = openSession(bus); rc != status::success) {
                return rc;
            }
        }
        found.locked = matches.unlocked.empty();
        found.path = found.locked ? matches.locked.front() : matches.unlocked.front();
        return status::success;
    }

    // Queues the read of the item's attributes on `batch`; returns the call's index.
    static std::size_t queueAttributes(Batch& batch, const std::string& path) {
        return batch.call(path, kPropertiesInterface, "Get",
                          g_variant_new("(ss)", kItemInterface, "Attributes"), "(v)");
    }

    // The status of the waited attribute read `call`: 0 only when the item really is this
    // account's. The service's own matching is not trusted.
    static Status checkAttributes(Batch& batch, std::size_t call, const ItemRequest& request) {
        if (batch[call].error) return statusOfGone(batch[call].error.get());
        glib::Variant boxed(g_variant_get_child_value(batch[call].reply.get(), 0));
        glib::Variant attributes(g_variant_get_variant(boxed.get()));
        if (!isProgramItem(attributes.get(), *request.service) ||
            lookupText(attributes.get(), kAccountAttribute) != *request.account) {
            return status::itemNotFound;
        }
        return status::success;
    }

    // Finds the item and checks that it is this account's.
    Status find(GDBusConnection* bus, const ItemRequest& request, FoundItem& found) {
        if (Status rc = locate(bus, request, found, false); rc != status::success) return rc;
        Batch read(bus, 1);
        const std::size_t call = queueAttributes(read, found.path);
        read.wait();
        return checkAttributes(read, call, request);
    }

    // Opens the connection's session on its own round trips.
    Status openSession(GDBusConnection* bus) {
        auto session = std::make_unique<ServiceSession>(bus);
        const Status rc = session->open();
        if (rc == status::success) session_ = std::move(session);
        return rc;
    }

    // Reads one item's sealed bytes and has the guard open them, which asks the owner. Every
    // read asks: nothing stored in the Secret Service, which any program of the user can
    // change, decides whether the owner is asked.
    Status read(const ItemRequest& request, KeychainResult& result) {
        const glib::Object<GDBusConnection> bus = connect();
        if (!bus) return status::notAvailable;
        std::optional<SecretBytes> sealed;
        if (Status rc = readSealed(bus.get(), request, true, sealed); rc != status::success) {
            return rc;
        }
        // Bytes that are not sealed (left by an earlier build, or planted by another program
        // under a label the owner trusts) are never handed out, and not worth a prompt.
        if (!guard::hasSealedFraming(sealed->bytes())) return status::decodeFailed;
        // No store call is pending while the owner is asked: the guard's answer comes on the
        // program's own event loop.
        SecretBytes secret;
        const Status opened =
            guard_.open(*request.account, *request.label, sealed->bytes(), waitForOwner(), secret);
        if (opened != status::success) return opened;
        result = std::move(secret);
        return status::success;
    }

    // Reads the value of the item `request` names over the connection's session: the search,
    // then the attribute check and the value in one round trip (an unlocked item), or, for a
    // locked one, the check, the keyring's unlock prompt (only with `mayUnlock`) and the value.
    // A session the service no longer knows (restarted, or closed it) is opened again once.
    Status readSealed(GDBusConnection* bus, const ItemRequest& request, bool mayUnlock,
                      std::optional<SecretBytes>& sealed) {
        FoundItem item;
        if (Status rc = locate(bus, request, item, true); rc != status::success) return rc;
        if (item.locked) {
            Batch check(bus, 1);
            const std::size_t call = queueAttributes(check, item.path);
            check.wait();
            if (Status rc = checkAttributes(check, call, request); rc != status::success) {
                return rc;
            }
            if (!mayUnlock) return status::interactionNotAllowed;
            if (Status rc = unlock(bus, item.path); rc != status::success) return rc;
        }
        for (int attempt = 0;; ++attempt) {
            Batch get(bus, 2);
            const std::size_t check = item.locked ? 0 : queueAttributes(get, item.path);
            const std::size_t value =
                get.call(item.path, kItemInterface, "GetSecret",
                         g_variant_new("(o)", session_->path().c_str()), "((oayays))");
            get.wait();
            if (!item.locked) {
                if (Status rc = checkAttributes(get, check, request); rc != status::success) {
                    return rc;
                }
            }
            if (!get[value].error) return decryptValue(get, value, sealed);
            const Status rc = statusOfGone(get[value].error.get());
            if (rc == status::itemNotFound || attempt > 0) return rc;
            session_.reset();
            if (Status opened = openSession(bus); opened != status::success) return opened;
        }
    }

    // The sealed bytes of this program's item with `account`, so that the guard can name the
    // key in the delete's prompt; none when the item is not found, is locked (its unlock
    // would ask before the delete's own prompt) or holds no sealed bytes.
    std::vector<std::uint8_t> sealedBytesOf(std::string_view account) {
        const glib::Object<GDBusConnection> bus = connect();
        if (!bus) return {};
        const std::string itemService(service);
        const std::string itemAccount(account);
        const ItemRequest request{&itemService, &itemAccount, nullptr};
        std::optional<SecretBytes> sealed;
        if (readSealed(bus.get(), request, false, sealed) != status::success ||
            !guard::hasSealedFraming(sealed->bytes())) {
            return {};
        }
        return std::vector<std::uint8_t>(sealed->bytes().begin(), sealed->bytes().end());
    }

    // Decrypts the value the waited GetSecret `call` answered, over the connection's session.
    Status decryptValue(Batch& batch, std::size_t call, std::optional<SecretBytes>& value) const {
        glib::Variant secret(g_variant_get_child_value(batch[call].reply.get(), 0));
        glib::Variant parameter(g_variant_get_child_value(secret.get(), 1));
        glib::Variant bytesValue(g_variant_get_child_value(secret.get(), 2));
        // A value that does not decrypt came from something that is not our session's peer.
        value = session_->crypto().decrypt(glib::bytesOf(parameter.get()),
                                           glib::bytesOf(bytesValue.get()));
        return value ? status::success : status::notAvailable;
    }

    // Removes one item; one stored with user presence only with a granted context.
    Status erase(const ItemRequest& request) {
        const glib::Object<GDBusConnection> bus = connect();
        if (!bus) return status::notAvailable;
        FoundItem item;
        if (Status rc = find(bus.get(), request, item); rc != status::success) return rc;
        // The owner answered the guard before this call, through the same context.
        if (!request.context->isGranted()) return status::authFailed;
        if (item.locked) {
            if (Status rc = unlock(bus.get(), item.path); rc != status::success) return rc;
        }
        Batch call(bus.get(), 1);
        call.call(item.path, kItemInterface, "Delete", nullptr, "(o)");
        call.wait();
        if (call[0].error) {
            return statusOfGone(call[0].error.get());
        }
        const gchar* prompt = nullptr;
        g_variant_get(call[0].reply.get(), "(&o)", &prompt);
        return runPrompt(bus.get(), prompt, waitForOwner());
    }

    // Stores one new item in the default collection, unlocking it first when needed, and
    // creating it first where the service has none.
    Status store(const AddRequest& request) {
        // Sealed first: the Secret Service only ever receives bytes that open nowhere but in
        // this device's guard, for this user and this account.
        std::vector<std::uint8_t> sealed;
        if (Status rc = guard_.seal(*request.account, *request.label, *request.secret, sealed);
            rc != status::success) {
            return rc;
        }
        const glib::Object<GDBusConnection> bus = connect();
        if (!bus) return status::notAvailable;

        Matches matches;
        {
            Batch first(bus.get(), 3);
            const MatchCalls calls = queueMatches(first, *request.service, request.account);
            std::unique_ptr<ServiceSession> opening;
            if (!session_) {
                opening = std::make_unique<ServiceSession>(bus.get());
                if (!opening->queue(first)) opening.reset();
            }
            first.wait();
            // Taken first, so that a session the service opened is closed on every return.
            const std::optional<Status> opened =
                opening ? opening->take(first) : std::optional<Status>(status::notAvailable);
            Status rc = readMatches(first, calls, matches);
            if (rc != status::success) return rc;
            if (!matches.unlocked.empty() || !matches.locked.empty()) return status::duplicateItem;
            if (!session_) {
                if (opening && opened && *opened == status::success) {
                    session_ = std::move(opening);
                } else if (opening && opened) {
                    return *opened;
                } else if (rc = openSession(bus.get()); rc != status::success) {
                    return rc;
                }
            }
        }
        std::string collection = matches.collection;
        if (collection == "/") {
            if (Status rc = createDefaultCollection(bus.get(), collection); rc != status::success) {
                return rc;
            }
        }

        Status rc = createItem(bus.get(), collection, request, sealed);
        if (rc == status::interactionNotAllowed) {
            rc = unlock(bus.get(), collection);
            if (rc == status::success) rc = createItem(bus.get(), collection, request, sealed);
        }
        return rc;
    }

    // Creates the item over the connection's session; a session the service no longer knows
    // is opened again once, and the item created over the new one.
    Status createItem(GDBusConnection* bus, const std::string& collection,
                      const AddRequest& request, std::span<const std::uint8_t> value) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", kSchemaAttribute, kSchemaName);
        g_variant_builder_add(&attributes, "{ss}", kServiceAttribute, request.service->c_str());
        g_variant_builder_add(&attributes, "{ss}", kAccountAttribute, request.account->c_str());
        g_variant_builder_add(&attributes, "{ss}", kSynchronizableAttribute, "false");
        g_variant_builder_add(&attributes, "{ss}", kAccessControlAttribute,
                              std::to_string(request.access->flags).c_str());
        g_variant_builder_add(&attributes, "{ss}", kProtectionAttribute,
                              protectionName(request.access->protection));

        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(request.label->c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              g_variant_builder_end(&attributes));

        const glib::Variant itemProperties = glib::sink(g_variant_builder_end(&properties));

        for (int attempt = 0;; ++attempt) {
            // The session's encryption keeps even the sealed bytes off the bus in clear.
            const std::optional<EncryptedValue> sealed = session_->crypto().encrypt(value);
            if (!sealed) return status::notAvailable;
            GVariant* secret =
                g_variant_new("(o@ay@ays)", session_->path().c_str(), glib::byteArray(sealed->iv),
                              glib::byteArray(sealed->ciphertext), "application/octet-stream");
            Batch call(bus, 1);
            call.call(collection.c_str(), kCollectionInterface, "CreateItem",
                      g_variant_new("(@a{sv}@(oayays)b)", itemProperties.get(), secret, FALSE),
                      "(oo)");
            call.wait();
            if (!call[0].error) {
                const gchar* prompt = nullptr;
                g_variant_get(call[0].reply.get(), "(&o&o)", nullptr, &prompt);
                return runPrompt(bus, prompt, waitForOwner());
            }
            // Only a session the service does not know is tried again: nothing was created.
            if (!sessionUnknown(call[0].error.get()) || attempt > 0) {
                return statusOf(call[0].error.get());
            }
            session_.reset();
            if (Status rc = openSession(bus); rc != status::success) return rc;
        }
    }

    // Makes the default collection where the service has none yet (KWallet before its first
    // wallet, a keyring without any), as the Secret Service's reference client does: the
    // service asks the owner through its own prompt (for the new collection's password),
    // and the prompt's result is the new collection. Stores `collection` on success.
    Status createDefaultCollection(GDBusConnection* bus, std::string& collection) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(kDefaultCollectionLabel));
        std::string prompt;
        {
            Batch call(bus, 1);
            call.call(kServicePath, kServiceInterface, "CreateCollection",
                      g_variant_new("(@a{sv}s)", g_variant_builder_end(&properties), "default"),
                      "(oo)");
            call.wait();
            if (call[0].error) return statusOf(call[0].error.get());
            const gchar* created = nullptr;
            const gchar* promptPath = nullptr;
            g_variant_get(call[0].reply.get(), "(&o&o)", &created, &promptPath);
            collection = created;
            prompt = promptPath;
        }
        if (prompt != "/") {
            glib::Variant result;
            if (Status rc = runPrompt(bus, prompt.c_str(), waitForOwner(), &result);
                rc != status::success) {
                return rc;
            }
            if (!result || !g_variant_is_of_type(result.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
                return status::notAvailable;
            }
            collection = g_variant_get_string(result.get(), nullptr);
        }
        return collection == "/" ? status::notAvailable : status::success;
    }

    // Unlocks a collection or an item through the service's prompt.
    Status unlock(GDBusConnection* bus, const std::string& path) {
        const gchar* paths[] = {path.c_str()};
        Batch call(bus, 1);
        call.call(kServicePath, kServiceInterface, "Unlock",
                  g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
        call.wait();
        if (call[0].error) return statusOf(call[0].error.get());
        const gchar* prompt = nullptr;
        g_variant_get(call[0].reply.get(), "(@ao&o)", nullptr, &prompt);
        return runPrompt(bus, prompt, waitForOwner());
    }

    // How a read and a prompt wait for the owner's answer: on the program's event loop.
    AnswerWait& waitForOwner() {
        if (!wait_) wait_ = makeAnswerWait();
        return *wait_;
    }

    GuardLink& guard_;
    glib::Object<GDBusConnection> bus_;
    // The connection's one encrypted session, opened at first use and kept for every later
    // read and store; the service closes it when the connection ends. Null until opened, and
    // again once a call found the service no longer knows it.
    std::unique_ptr<ServiceSession> session_;
    std::unique_ptr<AnswerWait> wait_;
};

}  // namespace

std::unique_ptr<Keychain> makeSystemKeychain(KeyServiceLink& link) {
    // On Linux every link is the guard's.
    return std::make_unique<SecretServiceKeychain>(static_cast<GuardLink&>(link));
}

}  // namespace quorlen
