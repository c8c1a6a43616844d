#pragma once
// Owners of the GLib handles the guard and the program's Linux backends hold.

#include <gio/gio.h>

#include <memory>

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

}  // namespace quorlen::glib
