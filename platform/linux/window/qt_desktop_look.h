#pragma once

// The window's platform theme, and the desktop's font and light or dark look.
//
// On a GNOME-like desktop Qt loads its GTK platform theme, which starts GTK, and GTK loads
// every module the desktop's settings name (XSETTINGS Gtk/Modules, gtk-modules in the
// user's gtk-3.0/settings.ini), by any path, also while the program runs. So the program
// takes Qt's built-in GNOME theme, which loads no code, and applies what the GTK theme gave
// it itself: the font GTK would use, and Qt's Fusion palette, light or dark as GTK's theme
// name or preference says. It reads the same settings GTK reads, as data: XSETTINGS on X11,
// GSettings (org.gnome.desktop.interface) without an X settings manager, and the user's
// gtk-3.0/settings.ini under both.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

class QFont;
class QPalette;

namespace quorlen {

// Before the application object is made: makes Qt take its built-in GNOME theme, whatever
// the environment or the desktop's name would have it take.
void chooseBuiltInPlatformTheme();

// One XSETTINGS value: a number, a text, or a colour (red, green, blue, alpha).
using XSettingValue = std::variant<std::int32_t, std::string, std::array<std::uint16_t, 4>>;

// The settings in an _XSETTINGS_SETTINGS property (laid out as XSETTINGS defines it,
// either byte order); empty for data it cannot read whole.
std::map<std::string, XSettingValue> parseXSettings(std::span<const std::uint8_t> data);

// What the desktop's settings say, each where it was found.
struct DesktopSettings {
    std::optional<std::string> fontName;     // a Pango description: "Cantarell 11"
    std::optional<std::string> themeName;    // the GTK theme: "Adwaita-dark"
    std::optional<bool> preferDark;          // gtk-application-prefer-dark-theme
    std::optional<std::string> colorScheme;  // GSettings color-scheme: "prefer-dark"
};

// The look: a font as GTK names it, and whether the palette is the dark one.
struct DesktopLook {
    std::string fontName;
    bool dark = false;
};

// Merges settings as GTK 3 ranks them (the settings manager, or GSettings, over the user's
// settings.ini) and decides the look as Qt 6.4's GTK theme does: GTK_THEME (`gtkTheme`)
// first, then the dark preference, then a theme name containing "-dark" or ":dark"; a
// GSettings color-scheme of "prefer-dark" also counts as dark. Without any font "Sans 10",
// GTK's own default.
DesktopLook chooseDesktopLook(const DesktopSettings& desktop, const DesktopSettings& settingsFile,
                              const std::string& gtkTheme);

// The font Qt's GNOME themes make of a GTK font name: the family, then a whole point size
// after the last space.
QFont fontFromGtkName(const std::string& name);

// Qt's Fusion palette, light or dark, as Qt 6.4 computes it for the platform theme's
// appearance.
QPalette fusionPalette(bool dark);

// Reads the desktop's settings (XSETTINGS on the application's X connection when a settings
// manager runs, else GSettings; and the user's settings.ini) and applies the font and the
// palette to the application.
void applyDesktopLook();

}  // namespace quorlen
