#pragma once
// Owners of the GLib handles the guard and the program's Linux backends hold, and the byte
// arrays ("ay") they pass over D-Bus.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <span>

namespace quorlen::glib {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};

template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using String = std::unique_ptr<gchar, StringFree>;

// Takes ownership of a variant that may be floating.
inline Variant sink(GVariant* value) {
    return Variant(value ? g_variant_ref_sink(value) : nullptr);
}

// Returns a floating "ay" value holding a copy of `bytes`.
inline GVariant* byteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Returns the bytes of an "ay" value, valid while the value lives.
inline std::span<const std::uint8_t> bytesOf(GVariant* value) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    return {data, size};
}

}  // namespace quorlen::glib
