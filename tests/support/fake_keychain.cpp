/*
 * Every Keychain call first passes through begin, which logs it, runs the test hook and may answer
 * with a queued forced status. A queued forced result can also answer a copyMatching. Past those,
 * the query-shape helpers sort queries into listing, read, add and delete requests, and any other
 * shape gets badParameter. Lookups see only items of the requested service that are not
 * synchronizable and whose account is text. User-presence items check the query's authentication
 * context.
 */
#include "tests/support/fake_keychain.h"

#include "platform/query_shape.h"

#include <algorithm>
#include <span>
#include <type_traits>

namespace quorlen::testing {
namespace {

// An item needs user presence only when it has an access control whose flags include the presence
// bit; items planted without one read and delete freely.
bool needsPresence(const FakeKeychain::Item& item) {
    return item.accessControl != nullptr &&
           (item.accessControl->flags & kSecAccessControlUserPresence) != 0;
}

const char* constantName(KeychainConstant constant) {
    switch (constant) {
        case KeychainConstant::kSecClassGenericPassword:
            return "kSecClassGenericPassword";
        case KeychainConstant::kSecMatchLimitAll:
            return "kSecMatchLimitAll";
        case KeychainConstant::kSecMatchLimitOne:
            return "kSecMatchLimitOne";
    }
    // Reached only for a value outside the enumerators the switch covers.
    return "?";
}

}  // namespace

// Entries come out in the Query's own iteration order, each rendered by the alternative it holds.
// For example, a 6-byte secret renders as <6 secret bytes>, so output never shows secret contents.
// Any alternative not named in the branches prints as <context> or <no context> by its truth
// value.
std::string describe(const Query& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) out += ", ";
        out += key + "=";
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, KeychainConstant>) {
                    out += constantName(v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    out += "\"" + v + "\"";
                } else if constexpr (std::is_same_v<T, bool>) {
                    out += v ? "true" : "false";
                } else if constexpr (std::is_same_v<T, SecretRef>) {
                    out += v.bytes ? "<" + std::to_string(v.bytes->size()) + " secret bytes>"
                                   : "<no secret>";
                } else if constexpr (std::is_same_v<T, std::shared_ptr<const AccessControl>>) {
                    out += v ? "<access control " + std::to_string(v->flags) + ">"
                             : "<no access control>";
                } else {
                    out += v ? "<context>" : "<no context>";
                }
            },
            value);
    }
    return out;
}

void FakeKeychain::plantKey(std::string account, std::string label, std::string_view secret) {
    // The item keeps Item's default service, the one find and the flow's reads compare against.
    // The label is copied into both label and storedName, so the key reads only under that label.
    plant(Item{.account = std::move(account),
               .label = label,
               .accessControl = std::make_shared<const AccessControl>(
                   AccessControl{Accessibility::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                 kSecAccessControlUserPresence}),
               .secret = SecretBytes::copyOf(secret),
               .storedName = label});
}

// Only label changes and storedName stays, so a later read giving the new label gets nameChanged.
// It matches on text account alone, whatever the item's service or synchronizable flag.
void FakeKeychain::relabel(std::string_view account, std::string label) {
    for (Item& item : items_) {
        const auto* text = std::get_if<std::string>(&item.account);
        if (text != nullptr && *text == account) item.label = label;
    }
}

const FakeKeychain::Item* FakeKeychain::find(std::string_view account) const {
    for (const Item& item : items_) {
        const auto* text = std::get_if<std::string>(&item.account);
        // Items whose account is not text never match.
        if (item.service == service && !item.synchronizable && text && *text == account) {
            return &item;
        }
    }
    return nullptr;
}

std::vector<FakeKeychain::Item>::iterator FakeKeychain::findVisible(const std::string& within,
                                                                    const std::string& account) {
    // Returns the first match; add refuses duplicates, so only planted items can produce more than
    // one.
    return std::find_if(items_.begin(), items_.end(), [&](const Item& item) {
        const auto* text = std::get_if<std::string>(&item.account);
        return item.service == within && !item.synchronizable && text && *text == account;
    });
}

void FakeKeychain::forceStatus(Call call, Status forced) {
    forcedStatuses_.emplace_back(call, forced);
}

void FakeKeychain::forceResult(Status forced, KeychainResult result) {
    forcedResults_.emplace_back(forced, std::move(result));
}

// Records the call and tells whether a forced status answers it instead of the store.
bool FakeKeychain::begin(Call call, const Query& query, Status& forced) {
    static constexpr const char* names[] = {"copyMatching", "add", "remove"};
    // names is indexed by the Call value, so its order must follow the enum's order.
    if (eventLog_ != nullptr) eventLog_->emplace_back(names[static_cast<int>(call)]);
    // Recorded before the forced check, so forced calls appear in calls() too.
    calls_.push_back(Record{call, query});
    if (hook_) hook_(call, query);
    // Takes the oldest forced status of this call's kind only; forced statuses of other kinds stay
    // queued in order.
    const auto it = std::find_if(forcedStatuses_.begin(), forcedStatuses_.end(),
                                 [call](const auto& f) { return f.first == call; });
    if (it == forcedStatuses_.end()) return false;
    forced = it->second;
    forcedStatuses_.erase(it);
    return true;
}

Status FakeKeychain::copyMatching(const Query& query, KeychainResult& result) {
    // Cleared first, so a failing return never leaves a stale result.
    result = std::monostate{};
    Status forced = 0;
    if (begin(Call::copyMatching, query, forced)) return forced;
    // A forced result is used only when no forced status matched, and it answers any copyMatching
    // whatever the query's shape.
    if (!forcedResults_.empty()) {
        auto [status, shaped] = std::move(forcedResults_.front());
        forcedResults_.pop_front();
        result = std::move(shaped);
        return status;
    }

    // Listing: attributes of every visible item, never a secret, never a prompt.
    if (const auto listing = listingRequest(query)) {
        AttributeList list;
        for (const Item& item : items_) {
            // Other services and synchronizable items are skipped, but items with non-text
            // accounts are listed with their accounts as they are.
            if (item.service != *listing->service || item.synchronizable) continue;
            AttributeMap attributes{{std::string(kSecAttrService), item.service},
                                    {std::string(kSecAttrAccount), item.account},
                                    {std::string(kSecAttrSynchronizable), false}};
            if (item.label) attributes.emplace(kSecAttrLabel, *item.label);
            list.push_back(std::move(attributes));
        }
        // An empty listing returns itemNotFound rather than success with an empty list.
        if (list.empty()) return status::itemNotFound;
        result = std::move(list);
        return status::success;
    }

    // Read of one secret through the flow's context.
    if (const auto read = readRequest(query)) {
        const auto item = findVisible(*read->service, *read->account);
        if (item == items_.end()) return status::itemNotFound;
        // A key with a stored name reads only under that exact label: plantKey followed by relabel
        // gives nameChanged. A key with no stored name skips this check.
        if (item->storedName && *item->storedName != *read->label) return status::nameChanged;
        if (needsPresence(*item)) {
            // The context authenticates the read; on failure its status is returned unchanged and
            // no secret is copied.
            if (const Status rc = read->context->authenticateForRead(); rc != status::success) {
                return rc;
            }
        }
        // Hands out a fresh copy, so the result never shares storage with the stored secret.
        result = SecretBytes::copyOf(item->secret.bytes());
        return status::success;
    }
    return status::badParameter;
}

Status FakeKeychain::add(const Query& query) {
    Status forced = 0;
    if (begin(Call::add, query, forced)) return forced;

    const auto request = addRequest(query);
    if (!request) return status::badParameter;
    // A duplicate means the same service and text account among non-synchronizable items; a
    // synchronizable item with the same account does not block the add.
    if (findVisible(*request->service, *request->account) != items_.end()) {
        return status::duplicateItem;
    }
    // The label is also stored as storedName, so an added key can be read back only under the
    // label given here.
    items_.push_back(Item{.service = *request->service,
                          .account = *request->account,
                          .label = *request->label,
                          .accessControl = std::make_shared<const AccessControl>(*request->access),
                          .secret = SecretBytes::copyOf(request->secret->bytes()),
                          .storedName = *request->label});
    return status::success;
}

Status FakeKeychain::remove(const Query& query) {
    Status forced = 0;
    if (begin(Call::remove, query, forced)) return forced;

    const auto request = deleteRequest(query);
    if (!request) return status::badParameter;
    const auto item = findVisible(*request->service, *request->account);
    if (item == items_.end()) return status::itemNotFound;
    // Deleting a user-presence item needs the query's context to have been granted by an earlier
    // evaluation or read; the delete itself never authenticates.
    if (needsPresence(*item) && !request->context->isGranted()) return status::authFailed;
    // The erase is unconditional; keepRemovedItems changes only what keepsRemovedItems reports.
    items_.erase(item);
    return status::success;
}

std::shared_ptr<const AccessControl> FakeKeychain::createAccessControl(Accessibility protection,
                                                                       std::uint32_t flags) {
    // The request is logged even when creation is made to fail, so tests can check the protection
    // asked for in both cases.
    accessRequests_.push_back(AccessControl{protection, flags});
    if (failAccessControl_) return nullptr;
    return std::make_shared<const AccessControl>(AccessControl{protection, flags});
}

}  // namespace quorlen::testing
