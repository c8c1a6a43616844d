/*
 * Opens a private connection to the session bus. The address comes from DBUS_SESSION_BUS_ADDRESS,
 * or else from the runtime directory; with neither, it returns null.
 */
#include "platform/linux/secret_service/session_bus.h"

#include <cstdlib>
#include <string>

namespace quorlen {

glib::Object<GDBusConnection> connectSessionBus() {
    std::string address;
    // An empty variable is treated as unset.
    if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && *set != 0) {
        address = set;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && *runtime == '/') {
        // The directory is escaped for D-Bus address syntax, so "/run/user/1000" gives
        // "unix:path=/run/user/1000/bus".
        glib::String escaped(g_dbus_address_escape_value(runtime));
        address = std::string("unix:path=") + escaped.get() + "/bus";
    } else {
        return nullptr;
    }
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GError* raw = nullptr;
    glib::Object<GDBusConnection> bus(
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw));
    // When the connection fails, `bus` is null and is returned as null.
    const glib::Error error(raw);
    // A bus that goes away must fail our calls, not end the program.
    if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

}  // namespace quorlen
