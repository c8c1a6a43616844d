#pragma once
// The program's items as the Secret Service files them: their attributes, and the search that
// finds them in the default collection.

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/identity.h"
#include "platform/keychain.h"
#include "platform/linux/secret_service/secret_service_calls.h"

namespace quorlen::secret_service {

// Item attributes. The schema attribute is the one the common client library writes, so
// other tools see our items as belonging to this schema; every search matches on it, which
// keeps items that other programs filed under our service name out of the list.
inline constexpr const char* kSchemaAttribute = "xdg:schema";
// The schema is named after the store's service (a literal: its data ends in a NUL).
inline constexpr const char* kSchemaName = service.data();
inline constexpr const char* kServiceAttribute = "service";
inline constexpr const char* kAccountAttribute = "account";
inline constexpr const char* kSynchronizableAttribute = "synchronizable";
inline constexpr const char* kAccessControlAttribute = "access-control";
inline constexpr const char* kProtectionAttribute = "protection";

// The search every call starts from: this schema, this service, never synchronised, and
// `account` when given. A floating a{ss}.
GVariant* searchAttributes(const std::string& itemService, const std::string* account);

// The attribute text of a protection class.
const char* protectionName(Accessibility protection);

// Returns the text under `key` in an a{ss} dictionary, or nothing.
std::optional<std::string> lookupText(GVariant* dictionary, const char* key);

// True when an item's attributes (a{ss}) are this schema's, this service's and never
// synchronised: the service's own matching is not trusted to keep foreign items out.
bool isProgramItem(GVariant* attributes, const std::string& itemService);

// The program's items in the default collection: one search and the default alias, sent
// together so they cost one round trip.
struct Matches {
    std::string collection;  // "/" when there is no default collection
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

struct MatchCalls {
    std::size_t search;
    std::size_t alias;
};

// Queues the search (for `account` when given) and the alias read on `batch`.
MatchCalls queueMatches(Batch& batch, const std::string& itemService, const std::string* account);

// Reads both replies of a waited batch into `out`; returns the status of a failed one, or 0.
Status readMatches(Batch& batch, MatchCalls calls, Matches& out);

}  // namespace quorlen::secret_service
