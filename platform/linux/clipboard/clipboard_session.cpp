/*
 * Gathers facts about the desktop session and decides from them which Qt platform to prefer,
 * whether any display exists and how the clipboard gets cleared. readSessionFacts fills
 * SessionFacts from environment variables, a probe of the local X socket and a PATH search for
 * wl-copy; chooseToolkitPlatform, displayFound and chooseClipboardClearing read only those facts,
 * with gnomeSession and swaySession as shared tests. preferSessionToolkitPlatform links the two,
 * setting QT_QPA_PLATFORM only when the chooser returns "xcb;wayland", so it matters only before
 * Qt reads that variable.
 */
#include "platform/linux/clipboard/clipboard_session.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorlen {

namespace {

// Unset and empty variables both come back empty and are treated alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// ASCII only: A-Z gain 32, other bytes compare unchanged.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True when one entry of the colon-separated `list` is `name`, in any case.
bool listContains(std::string_view list, std::string_view name) {
    // For "ubuntu:GNOME" and "GNOME", the first pass fails on "ubuntu" and the second matches; an
    // empty list is one empty entry.
    while (true) {
        const std::size_t colon = list.find(':');
        if (equalsIgnoringCase(list.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        list.remove_prefix(colon + 1);
    }
}

bool connects(const sockaddr_un& address, socklen_t length) {
    // A throwaway socket, closed at once, only tests whether connect succeeds.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// DISPLAY is [host]:number[.screen]; only an empty host or "unix" names the local socket.
bool xDisplayReachable(const std::string& display) {
    // The last colon splits host from number: ":1.0" gives an empty host and number "1", so
    // /tmp/.X11-unix/X1 is probed; a remote host counts as reachable unprobed.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!host.empty() && host != "unix") return true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 >= sizeof address.sun_path) return false;
    // The abstract name first, as the X libraries try it; then the file.
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    // sun_path[0] stays zero from value-initialisation, marking the abstract name, whose length
    // counts no terminator.
    const auto base = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
    if (connects(address, static_cast<socklen_t>(base + 1 + path.size()))) return true;
    // Reset so nothing of the abstract attempt remains; the file form's length counts its
    // terminating nul.
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return connects(address, static_cast<socklen_t>(base + path.size() + 1));
}

}  // namespace

bool gnomeSession(const SessionFacts& facts) {
    // XDG_CURRENT_DESKTOP decides alone when set; the session name is only the fallback.
    if (!facts.currentDesktop.empty()) return listContains(facts.currentDesktop, "GNOME");
    // The session's own name: "gnome", "gnome-wayland", "gnome-classic", ...
    const std::string_view session = facts.sessionDesktop;
    // Accepts "gnome" or "gnome-..." in any case but not "gnomeish"; substr keeps short names in
    // bounds.
    return equalsIgnoringCase(session.substr(0, 5), "gnome") &&
           (session.size() == 5 || session[5] == '-');
}

bool swaySession(const SessionFacts& facts) {
    return !facts.swaySocket.empty() || listContains(facts.currentDesktop, "sway");
}

std::string chooseToolkitPlatform(const SessionFacts& facts) {
    // An explicit QT_QPA_PLATFORM is never overridden; empty means leave it.
    if (!facts.toolkitPlatform.empty()) return {};
    const bool wayland =
        !facts.waylandDisplay.empty() || equalsIgnoringCase(facts.sessionType, "wayland");
    if (!wayland || !(gnomeSession(facts) || swaySession(facts))) return {};
    if (facts.display.empty() || !facts.xDisplayReachable) return {};
    // Reached only by a GNOME or sway Wayland session with a reachable X display; Qt tries xcb
    // first, then wayland.
    return "xcb;wayland";
}

bool displayFound(const SessionFacts& facts) {
    // With neither display variable set, only a named platform other than xcb or wayland* counts:
    // "offscreen" gives true, "xcb;wayland" false, and empty names are skipped.
    if (!facts.display.empty() || !facts.waylandDisplay.empty()) return true;
    // Qt's list: "name[:options]" entries separated by ";", tried in order.
    std::string_view list = facts.toolkitPlatform;
    while (!list.empty()) {
        const std::size_t semicolon = list.find(';');
        const std::string_view entry = list.substr(0, semicolon);
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (!name.empty() && name != "xcb" && name.substr(0, 7) != "wayland") return true;
        if (semicolon == std::string_view::npos) break;
        list.remove_prefix(semicolon + 1);
    }
    return false;
}

ClipboardClearing chooseClipboardClearing(const SessionFacts& facts, std::string_view platform) {
    // Qt names its Wayland platforms "wayland", "wayland-egl", "wayland-xcomposite-...".
    if (platform.substr(0, 7) != "wayland" || !gnomeSession(facts)) {
        return ClipboardClearing::toolkit;
    }
    return facts.wlCopyFound ? ClipboardClearing::wlCopy : ClipboardClearing::none;
}

SessionFacts readSessionFacts() {
    SessionFacts facts;
    facts.waylandDisplay = environment("WAYLAND_DISPLAY");
    facts.display = environment("DISPLAY");
    facts.sessionType = environment("XDG_SESSION_TYPE");
    facts.currentDesktop = environment("XDG_CURRENT_DESKTOP");
    facts.sessionDesktop = environment("XDG_SESSION_DESKTOP");
    facts.toolkitPlatform = environment("QT_QPA_PLATFORM");
    // The socket probe runs only when DISPLAY is set.
    facts.xDisplayReachable = !facts.display.empty() && xDisplayReachable(facts.display);
    facts.wlCopyFound = executableOnPath("wl-copy");
    facts.swaySocket = environment("SWAYSOCK");
    return facts;
}

void preferSessionToolkitPlatform() {
    const std::string platform = chooseToolkitPlatform(readSessionFacts());
    if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

bool executableOnPath(std::string_view name) {
    // Empty PATH entries are skipped, not read as the current folder; a name counts when access
    // grants execute permission.
    std::string_view path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    while (!path.empty()) {
        const std::size_t colon = path.find(':');
        const std::string_view folder = path.substr(0, colon);
        if (!folder.empty()) {
            const std::string candidate = std::string(folder) + "/" + std::string(name);
            if (::access(candidate.c_str(), X_OK) == 0) return true;
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace quorlen
