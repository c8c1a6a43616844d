/*
 * Reads this service's device-only items and rebuilds the menu, the identifiers and names lists
 * and the status line from them. listingQuery widens baseQuery to every account and asks for
 * attributes, not secrets; refresh runs it once. All three lists grow in the same iteration, so
 * menu position i always matches identifiers[i] and names[i].
 */
#include <string>
#include <variant>

#include "platform/text.h"
#include "ui/safe_controller.h"

namespace quorlen {

Query SafeController::listingQuery() {
    Query query = baseQuery(std::nullopt);
    query.emplace(kSecReturnAttributes, true);
    query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitAll);
    return query;
}

void SafeController::refresh() {
    const Query query = listingQuery();
    KeychainResult result;
    const Status rc = services_.keychain.copyMatching(query, result);

    // The old list goes whatever the outcome, so a failed reload never leaves stale
    // identifiers for the copy and delete flows to act on.
    items->removeAllItems();
    identifiers.clear();
    names.clear();

    // itemNotFound means an empty store, not a failure: it falls through to "No keys stored here."
    if (rc != status::success && rc != status::itemNotFound) {
        status->setStringValue(services_.words.listingFailurePrefix + std::to_string(rc) +
                               "). Nothing was read.");
        return;
    }

    // A result of any other shape lists nothing.
    if (const auto* list = std::get_if<AttributeList>(&result)) {
        for (const AttributeMap& attributes : *list) {
            const auto account = attributes.find(kSecAttrAccount);
            if (account == attributes.end()) continue;
            const auto* accountText = std::get_if<std::string>(&account->second);
            // Accounts that are not text or not a UUID are skipped, so they can never be selected.
            if (accountText == nullptr || !parseUUID(*accountText)) continue;

            std::string name;
            // An empty but present label stays empty in the menu; only a missing or non-text label
            // shows "Unnamed key".
            bool named = false;
            if (const auto label = attributes.find(kSecAttrLabel); label != attributes.end()) {
                if (const auto* labelText = std::get_if<std::string>(&label->second)) {
                    name = *labelText;
                    named = true;
                }
            }
            identifiers.push_back(*accountText);
            items->addItemWithTitle(named ? name : "Unnamed key");
            names.push_back(std::move(name));
        }
    }

    if (identifiers.empty()) {
        status->setStringValue("No keys stored here.");
    } else {
        status->setStringValue(std::to_string(identifiers.size()) +
                               " device-only key(s). Agents cannot open this safe.");
    }
}

}  // namespace quorlen
