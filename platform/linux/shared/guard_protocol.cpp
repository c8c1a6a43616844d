/*
 * Builds the guard's introspection XML and checks incoming call arguments, both from the kMethods
 * table, splits sealed and transported byte arrays into parts, and reads a D-Bus fixed header to
 * learn how long the whole message claims to be. The parts hold spans and views into the caller's
 * bytes, so those bytes must outlive them.
 */
#include "platform/linux/shared/guard_protocol.h"

#include "platform/linux/shared/glib_handles.h"

namespace quorlen::guard {
namespace {

// Appends one <arg> element per complete type of the tuple type `tuple`.
void appendArguments(std::string& xml, std::string_view tuple, const char* direction) {
    // G_VARIANT_TYPE needs a NUL-terminated string, so the view is copied first. For "(ssay)" the
    // loop yields "s", "s" and "ay", one <arg> each; "()" yields none.
    const std::string text(tuple);
    const GVariantType* type = G_VARIANT_TYPE(text.c_str());
    for (const GVariantType* item = g_variant_type_first(type); item != nullptr;
         item = g_variant_type_next(item)) {
        // The duplicated signature is new memory, freed by glib::String at the end of each pass.
        const glib::String signature(g_variant_type_dup_string(item));
        xml += "<arg direction=\"";
        xml += direction;
        xml += "\" type=\"";
        xml += signature.get();
        xml += "\"/>";
    }
}

// Reads the four bytes at `at` most significant first, taking them in reverse for a little-endian
// message: bytes 01 00 00 00 give 1 when little, 0x01000000 otherwise.
std::uint32_t readUint32(std::span<const std::uint8_t, 16> header, std::size_t at, bool little) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t byte = header[at + (little ? 3 - i : i)];
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace

const Method* findMethod(std::string_view name) {
    for (const Method* method : kMethods) {
        if (method->name == name) return method;
    }
    return nullptr;
}

std::string introspectionXml() {
    std::string xml = "<node><interface name=\"";
    xml += kInterface;
    xml += "\">";
    for (const Method* method : kMethods) {
        xml += "<method name=\"";
        xml += method->name;
        xml += "\">";
        appendArguments(xml, method->arguments, "in");
        appendArguments(xml, method->reply, "out");
        xml += "</method>";
    }
    xml += "</interface></node>";
    return xml;
}

bool argumentsFit(const Method& method, GVariant* arguments) {
    if (arguments == nullptr) return false;
    const std::string type(method.arguments);
    if (!g_variant_is_of_type(arguments, G_VARIANT_TYPE(type.c_str()))) return false;
    const std::size_t count = g_variant_n_children(arguments);
    // Refuses more children than there are bounds, so bounds[i] below stays in range.
    if (count > method.bounds.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const glib::Variant child(g_variant_get_child_value(arguments, i));
        std::size_t size = 0;
        if (g_variant_is_of_type(child.get(), G_VARIANT_TYPE_STRING)) {
            // Size is the string's byte length, without its NUL.
            g_variant_get_string(child.get(), &size);
        } else if (g_variant_is_of_type(child.get(), G_VARIANT_TYPE_BYTESTRING)) {
            // A byte array's children are its bytes.
            size = g_variant_n_children(child.get());
        } else {
            // Other types, such as a boolean, have no size bound.
            continue;
        }
        if (size < method.bounds[i].minimum || size > method.bounds[i].maximum) return false;
    }
    return true;
}

std::optional<SealedParts> sealedParts(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    SealedParts parts;
    parts.version = bytes[0];
    std::span<const std::uint8_t> rest = bytes.subspan(1);
    if (parts.version == kSealedVersion2) {
        if (rest.size() < 2) return std::nullopt;
        // Big-endian: bytes 00 05 give a name of 5 bytes.
        const std::size_t length = std::size_t{rest[0]} << 8 | rest[1];
        rest = rest.subspan(2);
        if (length > kMaximumNameBytes || rest.size() < length) return std::nullopt;
        // The name is only viewed, not checked as UTF-8.
        parts.name = std::string_view(reinterpret_cast<const char*>(rest.data()), length);
        rest = rest.subspan(length);
    } else if (parts.version != kSealedVersion1) {
        return std::nullopt;
    }
    // Nonce and tag take 28 bytes, so 28 remaining bytes are refused and 29 give a one-byte
    // ciphertext.
    if (rest.size() <= kNonceBytes + kTagBytes ||
        rest.size() > kNonceBytes + kTagBytes + kMaximumSecretBytes) {
        return std::nullopt;
    }
    parts.nonce = rest.first(kNonceBytes);
    parts.ciphertext = rest.subspan(kNonceBytes, rest.size() - kNonceBytes - kTagBytes);
    parts.tag = rest.last(kTagBytes);
    return parts;
}

std::vector<std::uint8_t> frameTransported(const EncryptedValue& value) {
    std::vector<std::uint8_t> framed(value.iv);
    framed.insert(framed.end(), value.ciphertext.begin(), value.ciphertext.end());
    return framed;
}

std::optional<TransportedParts> unframeTransported(std::span<const std::uint8_t> framed) {
    // At least one ciphertext byte must follow the IV; a whole number of blocks is not checked
    // here.
    if (framed.size() <= kTransportIvBytes) return std::nullopt;
    return TransportedParts{framed.first(kTransportIvBytes), framed.subspan(kTransportIvBytes)};
}

std::optional<std::uint64_t> declaredMessageBytes(std::span<const std::uint8_t, 16> header) {
    bool little = false;
    if (header[0] == 'l') {
        little = true;
    } else if (header[0] != 'B') {
        return std::nullopt;
    }
    // A call, a reply, an error or a signal, of the protocol's one version: GDBus would fail
    // on anything else only after reading it whole, and log all of it.
    constexpr std::uint8_t kSignal = 4;
    // Byte 1 is the message type (1 to 4 accepted) and byte 3 the protocol version; the flags in
    // byte 2 are not checked.
    if (header[1] == 0 || header[1] > kSignal || header[3] != 1) return std::nullopt;
    const std::uint64_t body = readUint32(header, 4, little);
    const std::uint64_t fields = readUint32(header, 12, little);
    // The fixed header and the header fields, padded to 8, then the body.
    const std::uint64_t headerEnd = (16 + fields + 7) / 8 * 8;
    return headerEnd + body;
}

}  // namespace quorlen::guard
