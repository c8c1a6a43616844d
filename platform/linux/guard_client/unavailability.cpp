// Why the safe stays closed, for the line a windowed start writes to standard error. Asks the
// process, the key guard's link and polkit on the system bus; a diagnosis only: the gate
// itself is the self-check and the guard's answer.
#include <gio/gio.h>

#include <string>

#include "app/identity.h"
#include "platform/factory.h"
#include "platform/linux/guard_client/guard_link.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/process.h"

namespace quorlen {
namespace {

// The system bus is reached at this fixed address, not at one named by the environment.
constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
// Bounds the EnumerateActions call; connecting to the bus has no timeout of its own here.
constexpr gint kTimeoutMs = 2000;

// polkit on the system bus: whether it answers, and whether it knows the program's actions.
enum class Authority { absent, withoutActions, present };

// Connects, lists every action polkit knows (an empty locale string), and scans their ids; present
// needs both copyAction and deleteAction, and any failure to connect or call reads as absent.
Authority askAuthority() {
    GError* raw = nullptr;
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    const glib::Object<GDBusConnection> bus(
        g_dbus_connection_new_for_address_sync(kSystemBus, flags, nullptr, nullptr, &raw));
    // Owns the first call's GError so it is freed; reset below releases it before taking the
    // second.
    glib::Error error(raw);
    if (!bus) return Authority::absent;
    // NO_AUTO_START keeps the bus from starting polkit, so a stopped authority reads as absent; a
    // reply of another type also fails and reads as absent.
    const glib::Variant actions(g_dbus_connection_call_sync(
        bus.get(), kAuthorityName, "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "EnumerateActions", g_variant_new("(s)", ""),
        G_VARIANT_TYPE("(a(ssssssuuua{ss}))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr,
        &raw));
    error.reset(raw);
    if (!actions) return Authority::absent;
    // Child 0 of the reply tuple is the array of action descriptions.
    const glib::Variant list(g_variant_get_child_value(actions.get(), 0));
    bool copy = false;
    bool remove = false;
    for (std::size_t i = 0; i < g_variant_n_children(list.get()); ++i) {
        const glib::Variant action(g_variant_get_child_value(list.get(), i));
        const gchar* id = nullptr;
        // "&s" borrows the id from `action`, so it is used only while `action` lives.
        g_variant_get_child(action.get(), 0, "&s", &id);
        // Once set, a flag stays set, so the order of actions and any duplicates do not matter.
        copy = copy || copyAction == id;
        remove = remove || deleteAction == id;
    }
    return copy && remove ? Authority::present : Authority::withoutActions;
}

}  // namespace

// `link` must be a GuardLink, as the probe's link is. The checks run in order and the first that
// fails names the cause.
std::string unavailabilityCause(KeyServiceLink& link) {
    const std::string closed = "quorlen-safe: the safe stays closed: ";
    if (const std::string problem = codeIntegrityProblem(); !problem.empty()) {
        return closed + problem + ".";
    }
    if (!static_cast<GuardLink&>(link).reachable()) {
        return closed + "the key guard does not answer at " + std::string(guard::kSocketPath) +
               "; start it as root: systemctl start quorlen-guard.socket (without systemd: "
               "service quorlen-guard start).";
    }
    // Runs synchronously, so it can hold the caller for the connect plus up to two seconds.
    switch (askAuthority()) {
        case Authority::absent:
            return closed +
                   "the polkit authority does not answer on the system bus; start it as root: "
                   "systemctl start polkit (without systemd: service polkit start).";
        case Authority::withoutActions:
            return closed + "polkit does not know the program's actions (" +
                   std::string(copyAction) + ", " + std::string(deleteAction) +
                   "); reinstall the program, whose policy goes to /usr/share/polkit-1/actions.";
        case Authority::present:
            break;
    }
    // Reached only when all three checks pass.
    return closed +
           "polkit will not authenticate you for the program's actions here (a local "
           "polkit rule?), or the key guard refused this program; see the guard's log.";
}

}  // namespace quorlen
