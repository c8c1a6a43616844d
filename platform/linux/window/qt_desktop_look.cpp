/*
 * Decides the application's font and light or dark palette from the desktop's settings, read as
 * data, and applies them. applyDesktopLook reads XSETTINGS through the X connection when there is
 * one, else GSettings, and in both cases the gtk-3.0 settings.ini files. chooseDesktopLook merges
 * these and picks dark or light, and fontFromGtkName and fusionPalette turn the result into the
 * QFont and QPalette set on QApplication. Reader is the bounds-checked cursor that parseXSettings
 * reads the property bytes with. chooseBuiltInPlatformTheme has to run before the application
 * object exists.
 */
#include "platform/linux/window/qt_desktop_look.h"

// GLib before Qt: GLib names a structure member "signals", which Qt defines as a keyword.
#include <gio/gio.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QRegularExpression>
#include <QString>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux/shared/glib_handles.h"

namespace quorlen {

// setenv's last argument 1 replaces any QT_QPA_PLATFORMTHEME the user's environment set; these
// changes hold for the rest of the process.
void chooseBuiltInPlatformTheme() {
    // Qt tries every theme name as a plugin before it makes a built-in theme, and the names
    // come from QT_QPA_PLATFORMTHEME and from the desktop's name (GNOME, XFCE, MATE, ...
    // name "gtk3"). Without desktop awareness the desktop adds only "generic"; a Snap
    // session would add the portal theme, which stands on the same list.
    QGuiApplication::setDesktopSettingsAware(false);
    ::setenv("QT_QPA_PLATFORMTHEME", "gnome", 1);
    ::unsetenv("SNAP");
}

// ---- XSETTINGS ----

namespace {

// A cursor over the bytes. Once a read would pass the end, ok_ turns false for good, and every
// later read returns zero or an empty text without moving. A parser can therefore read on
// unchecked and test ok() once.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    // Set by the caller after the byte-order byte is read; for that single byte the order does not
    // matter.
    bool bigEndian = false;
    bool ok() const { return ok_; }
    std::uint8_t u8() { return has(1) ? data_[at_++] : 0; }
    std::uint16_t u16() {
        if (!has(2)) return 0;
        const std::uint16_t a = data_[at_], b = data_[at_ + 1];
        at_ += 2;
        // Bytes 0x12 0x34 give 0x1234 big-endian and 0x3412 little-endian.
        return static_cast<std::uint16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    std::uint32_t u32() {
        if (!has(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t byte = data_[at_ + static_cast<std::size_t>(i)];
            // Big-endian puts the first byte in bits 24-31; little-endian puts it in bits 0-7.
            v |= bigEndian ? byte << (8 * (3 - i)) : byte << (8 * i);
        }
        at_ += 4;
        return v;
    }
    std::string text(std::size_t size) {
        if (!has(size)) return {};
        std::string s(reinterpret_cast<const char*>(data_.data() + at_), size);
        at_ += size;
        // Texts are padded to a multiple of four: a size of 5 skips 3, a size of 8 skips (4 - 0) %
        // 4 = 0. A text that ends the data without its padding makes the whole read fail.
        skip((4 - size % 4) % 4);
        return s;
    }
    void skip(std::size_t n) {
        if (has(n)) at_ += n;
    }

  private:
    bool has(std::size_t n) {
        // at_ only advances after this check succeeds, so it never exceeds the size and the
        // subtraction cannot wrap.
        if (data_.size() - at_ < n) ok_ = false;
        return ok_;
    }
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace

std::map<std::string, XSettingValue> parseXSettings(std::span<const std::uint8_t> data) {
    std::map<std::string, XSettingValue> settings;
    Reader r(data);
    // A first byte of 1 means most significant byte first; any other value is read as
    // little-endian.
    r.bigEndian = r.u8() == 1;
    r.skip(3);
    r.u32();  // serial
    const std::uint32_t count = r.u32();
    // The count comes from the data, but the loop stops at the first short read, so a huge count
    // costs no more than the bytes actually present.
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        const std::uint8_t type = r.u8();
        r.skip(1);
        const std::uint16_t nameSize = r.u16();
        // A repeated name keeps the value of its last entry, since each assignment below replaces
        // the earlier one.
        std::string name = r.text(nameSize);
        r.u32();  // last-change serial
        switch (type) {
            case 0:
                // Type 0 is an integer; its 32 bits are taken as signed.
                settings[name] = static_cast<std::int32_t>(r.u32());
                break;
            case 1:
                // Type 1 is a string: a 32-bit length, then the padded text.
                settings[name] = r.text(r.u32());
                break;
            case 2: {
                // XSETTINGS orders a colour red, blue, green, alpha.
                const std::uint16_t red = r.u16(), blue = r.u16(), green = r.u16(), alpha = r.u16();
                // Stored as red, green, blue, alpha, the order XSettingValue declares.
                settings[name] = std::array<std::uint16_t, 4>{red, green, blue, alpha};
                break;
            }
            default:
                // An unknown type leaves the size of its value unknown, so nothing after it can be
                // found; the whole result is empty.
                return {};
        }
    }
    // A short read anywhere empties the result, including settings read before it.
    if (!r.ok()) return {};
    return settings;
}

namespace {

// The application's X connection, or null on another platform.
xcb_connection_t* x11Connection() {
    // nativeInterface gives null when the platform is not X11, for instance on Wayland.
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

struct FreeReply {
    // xcb hands back each reply in memory allocated with malloc, to be released with free.
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // only_if_exists is 0, so the server creates a missing atom; NONE comes back only when the
    // request fails and the reply is null.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The settings of screen 0's settings manager; nullopt when none runs.
std::optional<std::map<std::string, XSettingValue>> readXSettings(xcb_connection_t* c) {
    const xcb_atom_t selection = atom(c, "_XSETTINGS_S0");
    const xcb_atom_t property = atom(c, "_XSETTINGS_SETTINGS");
    if (selection == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    // No owner of the selection means no settings manager runs on screen 0.
    if (owner == nullptr || owner->owner == XCB_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
        c, xcb_get_property(c, 0, owner->owner, property, property, 0, 1 << 20), nullptr));
    // Format 8 means the value is a run of bytes, as the XSETTINGS layout needs.
    if (value == nullptr || value->format != 8) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(value.get()));
    const auto size = static_cast<std::size_t>(xcb_get_property_value_length(value.get()));
    return parseXSettings(std::span(bytes, size));
}

// Only the font and theme names are taken, and only when they are strings; a colour scheme or dark
// preference never comes from XSETTINGS.
DesktopSettings fromXSettings(const std::map<std::string, XSettingValue>& x) {
    DesktopSettings s;
    auto text = [&x](const char* name) -> std::optional<std::string> {
        const auto it = x.find(name);
        if (it == x.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
        return std::get<std::string>(it->second);
    };
    s.fontName = text("Gtk/FontName");
    s.themeName = text("Net/ThemeName");
    return s;
}

// org.gnome.desktop.interface, as GTK reads it without an X settings manager.
DesktopSettings readGSettings() {
    DesktopSettings s;
    // Null when no schemas are installed; the look then rests on the settings files alone.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return s;
    std::unique_ptr<GSettingsSchema, decltype(&g_settings_schema_unref)> schema(
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE),
        &g_settings_schema_unref);
    if (schema == nullptr) return s;
    glib::Object<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
    auto text = [&](const char* key) -> std::optional<std::string> {
        // GSettings treats a key missing from the schema as a programmer error, so each key is
        // checked before it is read.
        if (!g_settings_schema_has_key(schema.get(), key)) return std::nullopt;
        glib::String value(g_settings_get_string(settings.get(), key));
        return value != nullptr ? std::optional<std::string>(value.get()) : std::nullopt;
    };
    s.fontName = text("font-name");
    s.themeName = text("gtk-theme");
    s.colorScheme = text("color-scheme");
    return s;
}

// gtk-3.0/settings.ini of the system, then of the user, later files winning, as GTK reads them.
DesktopSettings readSettingsFiles() {
    DesktopSettings s;
    // The system file comes first and the user's file second, so the user's values overwrite the
    // system's.
    const std::string files[] = {
        "/etc/gtk-3.0/settings.ini",
        std::string(g_get_user_config_dir()) + "/gtk-3.0/settings.ini",
    };
    for (const std::string& path : files) {
        std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(),
                                                                   &g_key_file_free);
        if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
            continue;
        auto text = [&](const char* key) -> std::optional<std::string> {
            glib::String value(g_key_file_get_string(file.get(), "Settings", key, nullptr));
            return value != nullptr ? std::optional<std::string>(value.get()) : std::nullopt;
        };
        // Only keys present in this file overwrite what an earlier file gave.
        if (auto v = text("gtk-font-name")) s.fontName = v;
        if (auto v = text("gtk-theme-name")) s.themeName = v;
        GError* raw = nullptr;
        const gboolean dark = g_key_file_get_boolean(file.get(), "Settings",
                                                     "gtk-application-prefer-dark-theme", &raw);
        glib::Error error(raw);
        // Set only when the key reads as a boolean; an absent or malformed value leaves the
        // earlier file's answer.
        if (error == nullptr) s.preferDark = dark != FALSE;
    }
    return s;
}

bool namesDark(const std::string& name) {
    // Case-insensitive and unanchored at the end: "Adwaita-dark", "Adwaita:dark" and
    // "Adwaita-darker" match, but "Darkness" does not, because a '-' or ':' must come first.
    static const QRegularExpression dark(QStringLiteral("[:-]dark"),
                                         QRegularExpression::CaseInsensitiveOption);
    return dark.match(QString::fromStdString(name)).hasMatch();
}

}  // namespace

DesktopLook chooseDesktopLook(const DesktopSettings& desktop, const DesktopSettings& settingsFile,
                              const std::string& gtkTheme) {
    DesktopLook look;
    // Font order: the desktop's setting, then the settings files, then "Sans 10".
    look.fontName = desktop.fontName.value_or(settingsFile.fontName.value_or("Sans 10"));
    const std::optional<std::string> theme =
        desktop.themeName ? desktop.themeName : settingsFile.themeName;
    if (!gtkTheme.empty()) {
        // When set, GTK_THEME alone decides here: GTK_THEME=Adwaita with the file's dark
        // preference true gives light.
        look.dark = namesDark(gtkTheme);
    } else if (settingsFile.preferDark.value_or(false)) {
        look.dark = true;
    } else {
        look.dark = theme.has_value() && namesDark(*theme);
    }
    // Applied after the other rules, so "prefer-dark" wins even over a light GTK_THEME. An absent
    // colorScheme compares unequal.
    if (desktop.colorScheme == "prefer-dark") look.dark = true;
    return look;
}

QFont fontFromGtkName(const std::string& name) {
    const QString text = QString::fromStdString(name);
    // "Cantarell 11" splits at its last space into the family "Cantarell" and the size 11.
    const auto split = text.lastIndexOf(QLatin1Char(' '));
    const QString family = split < 0 ? text : text.left(split);
    // toFloat gives 0 for a last word that is not a number, and the cast truncates. "DejaVu Sans
    // Mono 10.5" gives size 10. "Sans Bold" gives family "Sans" at the default size.
    const int size = split < 0 ? 0 : static_cast<int>(text.mid(split + 1).toFloat());
    return size > 0 ? QFont(family, size) : QFont(family);
}

QPalette fusionPalette(bool dark) {
    // The colours Qt 6.4 gives its Fusion style for a platform theme's light or dark
    // appearance (qt_fusionPalette), which is what the GTK theme's palette was.
    const QColor windowText = dark ? QColor(240, 240, 240) : QColor(0, 0, 0);
    const QColor background = dark ? QColor(50, 50, 50) : QColor(239, 239, 239);
    // The shades are derived from the background, so the light and dark palettes differ only in
    // their base colours.
    const QColor light = background.lighter(150);
    const QColor mid = background.darker(130);
    const QColor midLight = mid.lighter(110);
    const QColor base = dark ? background.darker(140) : QColor(255, 255, 255);
    const QColor darkShade = background.darker(150);
    const QColor text = dark ? windowText : QColor(0, 0, 0);
    const QColor highlight(48, 140, 198);
    const QColor highlightedText = dark ? windowText : QColor(255, 255, 255);
    const QColor disabledText = dark ? QColor(130, 130, 130) : QColor(190, 190, 190);
    const QColor shadow = darkShade.darker(135);
    QColor placeholder = text;
    placeholder.setAlpha(128);

    // The seven-colour constructor fills every colour group; the lines after it override single
    // roles, some only in the Disabled, Active or Inactive group.
    QPalette p(windowText, background, light, darkShade, mid, text, base);
    p.setBrush(QPalette::Midlight, midLight);
    p.setBrush(QPalette::Button, background);
    p.setBrush(QPalette::Shadow, shadow);
    p.setBrush(QPalette::HighlightedText, highlightedText);
    p.setBrush(QPalette::Disabled, QPalette::Text, disabledText);
    p.setBrush(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setBrush(QPalette::Disabled, QPalette::ButtonText, disabledText);
    p.setBrush(QPalette::Disabled, QPalette::Base, background);
    p.setBrush(QPalette::Disabled, QPalette::Dark, QColor(209, 209, 209).darker(110));
    p.setBrush(QPalette::Disabled, QPalette::Shadow, shadow.lighter(150));
    p.setBrush(QPalette::Active, QPalette::Highlight, highlight);
    p.setBrush(QPalette::Inactive, QPalette::Highlight, highlight);
    p.setBrush(QPalette::Disabled, QPalette::Highlight, QColor(145, 145, 145));
    p.setBrush(QPalette::PlaceholderText, placeholder);
    // Only the dark palette changes the link colour.
    if (dark) p.setBrush(QPalette::Link, highlight);
    return p;
}

void applyDesktopLook() {
    DesktopSettings desktop;
    // When an X connection exists, only XSETTINGS is read; with no settings manager, desktop stays
    // empty and GSettings is not consulted.
    if (xcb_connection_t* x = x11Connection()) {
        // GTK on X11 reads the settings manager only; without one, its files and defaults.
        if (auto settings = readXSettings(x)) desktop = fromXSettings(*settings);
    } else {
        desktop = readGSettings();
    }
    // An unset GTK_THEME becomes an empty string, which chooseDesktopLook treats as absent, the
    // same as an empty value.
    const char* gtkTheme = std::getenv("GTK_THEME");
    const DesktopLook look =
        chooseDesktopLook(desktop, readSettingsFiles(), gtkTheme != nullptr ? gtkTheme : "");
    QApplication::setFont(fontFromGtkName(look.fontName));
    QApplication::setPalette(fusionPalette(look.dark));
}

}  // namespace quorlen
