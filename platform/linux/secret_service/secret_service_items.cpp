/*
 * Builds the attributes every search of this program's items starts from, queues the search and
 * the default-alias read on one batch, and reads both replies. The alias names the default
 * collection, and only item paths directly under that collection's path are kept, unlocked and
 * locked apart. isProgramItem checks an item's attributes again on this side.
 */
#include "platform/linux/secret_service/secret_service_items.h"

#include <string_view>

namespace quorlen::secret_service {
namespace {

// Item paths of the collection at `collection` among the paths in an "ao" value.
void appendItemsOf(GVariant* paths, std::string_view collection, std::vector<std::string>& out) {
    GVariantIter iter;
    g_variant_iter_init(&iter, paths);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
        const std::string_view p(path);
        // With collection "/c/login", "/c/login/1" is kept, while "/c/login2/1" (no slash after
        // the prefix) and "/c/login" itself (too short) are not. With "/" (no default collection)
        // a kept path would need a second slash at once, so none is kept.
        if (p.size() > collection.size() + 1 && p.substr(0, collection.size()) == collection &&
            p[collection.size()] == '/') {
            out.emplace_back(p);
        }
    }
}

}  // namespace

GVariant* searchAttributes(const std::string& itemService, const std::string* account) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", kSchemaAttribute, kSchemaName);
    g_variant_builder_add(&builder, "{ss}", kServiceAttribute, itemService.c_str());
    g_variant_builder_add(&builder, "{ss}", kSynchronizableAttribute, "false");
    if (account != nullptr)
        g_variant_builder_add(&builder, "{ss}", kAccountAttribute, account->c_str());
    // The result is floating; queueMatches passes it with "@", so the new tuple takes it over.
    return g_variant_builder_end(&builder);
}

const char* protectionName(Accessibility protection) {
    switch (protection) {
        case Accessibility::kSecAttrAccessibleWhenUnlockedThisDeviceOnly:
            return "when-unlocked-this-device-only";
    }
    // Any protection value other than the one named above gives "unknown".
    return "unknown";
}

std::optional<std::string> lookupText(GVariant* dictionary, const char* key) {
    const gchar* value = nullptr;
    // A null dictionary, or one without the key, gives nothing, so isProgramItem is false for it.
    if (dictionary == nullptr || !g_variant_lookup(dictionary, key, "&s", &value)) {
        return std::nullopt;
    }
    // The "&s" lookup only borrows the text from the dictionary, so it is copied before it is
    // returned.
    return std::string(value);
}

MatchCalls queueMatches(Batch& batch, const std::string& itemService, const std::string* account) {
    return MatchCalls{
        batch.call(kServicePath, kServiceInterface, "SearchItems",
                   g_variant_new("(@a{ss})", searchAttributes(itemService, account)), "(aoao)"),
        batch.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                   "(o)")};
}

Status readMatches(Batch& batch, MatchCalls calls, Matches& out) {
    // The search's error is checked before the alias's; either one fails the whole match with its
    // status.
    for (const std::size_t i : {calls.search, calls.alias}) {
        if (batch[i].error) return statusOf(batch[i].error.get());
    }
    const gchar* collection = nullptr;
    g_variant_get(batch[calls.alias].reply.get(), "(&o)", &collection);
    out.collection = collection;
    glib::Variant unlocked(g_variant_get_child_value(batch[calls.search].reply.get(), 0));
    glib::Variant locked(g_variant_get_child_value(batch[calls.search].reply.get(), 1));
    appendItemsOf(unlocked.get(), out.collection, out.unlocked);
    appendItemsOf(locked.get(), out.collection, out.locked);
    return status::success;
}

bool isProgramItem(GVariant* attributes, const std::string& itemService) {
    // A missing attribute gives nothing, which never equals the expected text, so such an item is
    // not the program's.
    return lookupText(attributes, kSchemaAttribute) == kSchemaName &&
           lookupText(attributes, kServiceAttribute) == itemService &&
           lookupText(attributes, kSynchronizableAttribute) == "false";
}

}  // namespace quorlen::secret_service
