/*
 * Table tests for the session classification that picks a Qt platform list, decides whether any
 * display is available and chooses how a copied key is cleared. Each case is a SessionFacts
 * aggregate, given positionally as Wayland display, X display, session type, current desktop,
 * caller-chosen platform, X display reachable, session desktop, a wl-copy flag and one last
 * string. gnomeWayland is the baseline, and with() changes some facts of a copy of it, so each
 * case differs from the baseline only in what its lambda sets.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/clipboard/clipboard_session.h"

namespace quorlen {
namespace {

// expected is the list chooseToolkitPlatform returns; an empty string means it offers no platform
// of its own.
struct PlatformCase {
    const char* name;
    SessionFacts facts;
    std::string expected;
};

// GNOME on Wayland with XWayland reachable at :0, the baseline whose answer "xcb;wayland" lists
// X11 first with Wayland as Qt's fallback.
SessionFacts gnomeWayland() {
    return SessionFacts{"wayland-0", ":0", "wayland", "GNOME", "", true, "", false, ""};
}

// facts is taken by value, so the change touches only this case's copy; the table's captureless
// lambdas convert to the function pointer.
SessionFacts with(SessionFacts facts, void (*change)(SessionFacts&)) {
    change(facts);
    return facts;
}

TEST(ClipboardSession, ToolkitPlatform) {
    // "xcb;wayland" comes out only when a Wayland session is known (by socket or by session type),
    // an X display is set and reachable, the caller chose no platform, and the desktop is GNOME or
    // Sway. GNOME is matched as a whole entry of the colon list in any letter case, so
    // "ubuntu:GNOME" counts and "GNOME-Flashback" does not. The session name counts when no
    // current desktop is named, and Sway may be found by its socket alone.
    const PlatformCase cases[] = {
        {"GnomeWaylandWithXwayland", gnomeWayland(), "xcb;wayland"},
        {"DesktopListNamingGnome",
         with(gnomeWayland(), [](SessionFacts& f) { f.currentDesktop = "ubuntu:GNOME"; }),
         "xcb;wayland"},
        {"DesktopInOtherCase",
         with(gnomeWayland(), [](SessionFacts& f) { f.currentDesktop = "gnome"; }), "xcb;wayland"},
        {"SessionTypeUnsetButWaylandDisplay",
         with(gnomeWayland(), [](SessionFacts& f) { f.sessionType = ""; }), "xcb;wayland"},
        {"SessionTypeOnly", with(gnomeWayland(), [](SessionFacts& f) { f.waylandDisplay = ""; }),
         "xcb;wayland"},
        {"NoXDisplay", with(gnomeWayland(), [](SessionFacts& f) { f.display = ""; }), ""},
        {"XDisplayUnreachable",
         with(gnomeWayland(), [](SessionFacts& f) { f.xDisplayReachable = false; }), ""},
        {"PlatformChosenByCaller",
         with(gnomeWayland(), [](SessionFacts& f) { f.toolkitPlatform = "wayland"; }), ""},
        {"OtherDesktop", with(gnomeWayland(), [](SessionFacts& f) { f.currentDesktop = "KDE"; }),
         ""},
        {"DesktopNameMerelyContainingGnome",
         with(gnomeWayland(), [](SessionFacts& f) { f.currentDesktop = "GNOME-Flashback"; }), ""},
        {"GnomeBySessionNameOnly",
         with(gnomeWayland(),
              [](SessionFacts& f) {
                  f.currentDesktop = "";
                  f.sessionDesktop = "gnome";
              }),
         "xcb;wayland"},
        {"Sway", with(gnomeWayland(), [](SessionFacts& f) { f.currentDesktop = "sway"; }),
         "xcb;wayland"},
        {"SwayBySocketOnly",
         with(gnomeWayland(),
              [](SessionFacts& f) {
                  f.currentDesktop = "";
                  f.swaySocket = "/run/user/1000/sway-ipc.sock";
              }),
         "xcb;wayland"},
        {"SwayWithoutXwayland",
         with(gnomeWayland(),
              [](SessionFacts& f) {
                  f.currentDesktop = "sway";
                  f.display = "";
              }),
         ""},
        {"X11Session", SessionFacts{"", ":0", "x11", "GNOME", "", true, "", false, ""}, ""},
        {"NothingKnown", SessionFacts{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseToolkitPlatform(c.facts), c.expected) << c.name;
    }
}

// A display counts when either display variable is set, or when the caller's platform list has an
// entry that needs none. "offscreen" and "vnc" count, with options after ':' ignored, while "xcb",
// "wayland-egl" and nameless entries like those in ";:x;" do not. One entry that counts among
// others is enough.
TEST(ClipboardSession, DisplayFound) {
    struct Case {
        const char* name;
        SessionFacts facts;
        bool expected;
    };
    const Case cases[] = {
        {"X11Display", SessionFacts{"", ":0", "", "", "", false, "", false, ""}, true},
        {"WaylandDisplayOnly", SessionFacts{"wayland-0", "", "", "", "", false, "", false, ""},
         true},
        {"Both", gnomeWayland(), true},
        {"NothingSet", SessionFacts{}, false},
        {"WaylandSessionTypeButNoDisplay",
         SessionFacts{"", "", "wayland", "GNOME", "", false, "", false, ""}, false},
        {"X11PlatformChosen", SessionFacts{"", "", "", "", "xcb", false, "", false, ""}, false},
        {"WaylandPlatformsChosen",
         SessionFacts{"", "", "", "", "wayland-egl;xcb", false, "", false, ""}, false},
        {"PlatformWithoutDisplayChosen",
         SessionFacts{"", "", "", "", "offscreen", false, "", false, ""}, true},
        {"ItsOptionsIgnored",
         SessionFacts{"", "", "", "", "vnc:size=800x600", false, "", false, ""}, true},
        {"AsFallback", SessionFacts{"", "", "", "", "xcb;offscreen", false, "", false, ""}, true},
        {"EmptyEntries", SessionFacts{"", "", "", "", ";:x;", false, "", false, ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayFound(c.facts), c.expected) << c.name;
    }
}

// A session described by the desktop it names, with wl-copy on the PATH or not.
SessionFacts desktop(const char* current, const char* session, bool wlCopy) {
    // A Wayland session with no X display; only the desktop names and the wl-copy flag vary, and
    // the platform is passed separately.
    return SessionFacts{"wayland-0", "", "wayland", current, "", false, session, wlCopy, ""};
}

TEST(ClipboardSession, ClearingBySessionAndPlatform) {
    struct Case {
        const char* name;
        SessionFacts facts;
        const char* platform;
        ClipboardClearing expected;
    };
    // The platform in effect is passed apart from the facts, so "xcb" and "offscreen" get the
    // toolkit's clear even on GNOME. A session name such as "gnome-wayland" counts as GNOME but
    // "gnomish" does not, and only when no current desktop is named.
    const Case cases[] = {
        // X11, XWayland and the in-process clipboard: Qt's clear takes anywhere.
        {"X11", desktop("XFCE", "xfce", false), "xcb", ClipboardClearing::toolkit},
        {"GnomeThroughXwayland", desktop("GNOME", "gnome", true), "xcb",
         ClipboardClearing::toolkit},
        {"Offscreen", desktop("", "", false), "offscreen", ClipboardClearing::toolkit},
        // GNOME's compositor drops an unfocused clear: wl-copy, or nothing.
        {"GnomeNative", desktop("GNOME", "gnome", true), "wayland", ClipboardClearing::wlCopy},
        {"GnomeEgl", desktop("ubuntu:GNOME", "ubuntu", true), "wayland-egl",
         ClipboardClearing::wlCopy},
        {"GnomeWithoutWlCopy", desktop("GNOME", "gnome", false), "wayland",
         ClipboardClearing::none},
        {"GnomeBySessionNameOnly", desktop("", "gnome-wayland", false), "wayland",
         ClipboardClearing::none},
        // Every other compositor takes Qt's own clear, wl-copy or not.
        {"Sway", desktop("sway", "sway", true), "wayland", ClipboardClearing::toolkit},
        {"SwayWithoutWlCopy", desktop("sway", "sway", false), "wayland",
         ClipboardClearing::toolkit},
        {"Kde", desktop("KDE", "plasmawayland", false), "wayland", ClipboardClearing::toolkit},
        {"DesktopUnnamed", desktop("", "", true), "wayland", ClipboardClearing::toolkit},
        {"SessionNameMerelyStartingWithGnome", desktop("", "gnomish", true), "wayland",
         ClipboardClearing::toolkit},
        {"CurrentDesktopWinsOverSessionName", desktop("sway", "gnome", true), "wayland",
         ClipboardClearing::toolkit},
    };
    for (const auto& c : cases) {
        // The same facts give different answers for different platforms, which is why the platform
        // is a separate argument.
        EXPECT_EQ(chooseClipboardClearing(c.facts, c.platform), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quorlen
