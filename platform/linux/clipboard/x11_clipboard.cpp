#include "platform/linux/clipboard/x11_clipboard.h"

#include <sys/uio.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>

#include <QGuiApplication>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorlen {
namespace {

// The name of process `pid` (its comm), or empty.
std::string processName(std::uint32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The value of `property` (8-bit data) on `window`, or empty; a process id (one 32-bit item)
// is answered with its process's name.
std::string windowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ANY, 0, 256),
        nullptr);
    if (reply == nullptr) return {};
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    const bool pid = reply->format == 32 && value.size() == 4;
    std::free(reply);
    if (pid) {
        std::uint32_t number = 0;
        std::memcpy(&number, value.data(), 4);
        return processName(number);
    }
    return value;
}

// The name of the local process that made `window`, as the server's resource extension tells;
// empty when the server has no such extension or the client is not local.
std::string clientProcessName(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    if (extension == nullptr || extension->present == 0) return {};
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto* reply = xcb_res_query_client_ids_reply(
        connection, xcb_res_query_client_ids(connection, 1, &spec), nullptr);
    if (reply == nullptr) return {};
    std::string name;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem != 0;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
            xcb_res_client_id_value_value_length(ids.data) != 1) {
            continue;
        }
        name = processName(*xcb_res_client_id_value_value(ids.data));
        break;
    }
    std::free(reply);
    return name;
}

// Whether `manager`, once it asks for the password-manager hint, leaves a copy marked secret
// out of its history. Measured: CopyQ asks for it only through a user's command that keeps
// keys out; xfce4-clipman asks for it as one more target to keep, and keeps the key.
bool honoursHintItAsksFor(std::string_view manager) { return manager == "copyq"; }

}  // namespace

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

// libxcb copies every request that fits into its connection's output queue and leaves the
// bytes there once they are sent, so the selection data of the last request served (the
// secret) stays in this process until later requests happen to cover its place: measured
// after a reader polled the clipboard, at the queue's 24th byte, long after the clear. The
// queue holds 16 KiB (every libxcb release to date); a NoOperation request (its body ignored
// by the server) of that size, sent into the empty queue, covers it from its start. A
// request that does not fit is sent straight from its own buffer and empties the queue, so
// of four sent in a row at least one lands in an empty queue, whatever was queued before.
void overwriteDisplayRequestQueue() {
    constexpr std::size_t kQueueBytes = 16384;
    constexpr int kRequests = 4;
    static const std::array<std::uint8_t, kQueueBytes - 4> zeros{};
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) return;
    xcb_flush(connection);
    for (int i = 0; i < kRequests; ++i) {
        std::array<std::uint8_t, 4> header{};  // opcode and length, filled in by libxcb
        // libxcb writes in front of the parts it is given: two slots are its own.
        std::array<iovec, 4> parts{};
        parts[2] = {header.data(), header.size()};
        parts[3] = {const_cast<std::uint8_t*>(zeros.data()), zeros.size()};
        const xcb_protocol_request_t request{2, nullptr, XCB_NO_OPERATION, 1};
        xcb_send_request(connection, 0, parts.data() + 2, &request);
    }
    xcb_flush(connection);
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

std::string windowProgramName(xcb_connection_t* connection, xcb_window_t window) {
    // WM_CLASS is "instance\0class\0"; the class names the program.
    const std::string wmClass = windowProperty(connection, window, XCB_ATOM_WM_CLASS);
    const std::size_t nul = wmClass.find('\0');
    if (nul != std::string::npos && nul + 1 < wmClass.size()) {
        return std::string(wmClass.c_str() + nul + 1);
    }
    if (!wmClass.empty()) return std::string(wmClass.c_str());
    const xcb_atom_t pid = atom(connection, "_NET_WM_PID");
    std::string name =
        pid == XCB_ATOM_NONE ? std::string() : windowProperty(connection, window, pid);
    return name.empty() ? clientProcessName(connection, window) : name;
}

std::string_view knownClipboardManager(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kManagers{
        "copyq",  "parcellite", "diodon",    "xfce4-clipman", "klipper",
        "gpaste", "clipit",     "greenclip", "qlipper"};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view manager : kManagers) {
        if (lower == manager) return manager;
        if (lower.size() > manager.size() && lower.starts_with(manager) &&
            lower[manager.size()] == '-') {
            return manager;
        }
    }
    return {};
}

void ClipboardReaders::reset() {
    managers_.clear();
    named_.clear();
}

std::string ClipboardReaders::keeper() const {
    for (const Manager& manager : managers_) {
        const bool leftOut = manager.askedForHint && honoursHintItAsksFor(manager.name);
        if (manager.tookText && !leftOut) return std::string(manager.name);
    }
    return {};
}

bool ClipboardReaders::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!serving_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
    if (!internAtoms() || request->selection != clipboard_) return false;
    const std::string_view name = managerBehind(request->requestor);
    if (name.empty()) return false;  // an ordinary paste reads it too
    auto known = std::find_if(managers_.begin(), managers_.end(),
                              [name](const Manager& m) { return m.name == name; });
    if (known == managers_.end()) known = managers_.insert(managers_.end(), Manager{name});
    if (request->target == hint_) known->askedForHint = true;
    if (std::find(text_.begin(), text_.end(), request->target) != text_.end()) {
        known->tookText = true;
    }
    return false;  // Qt serves it as ever
}

bool ClipboardReaders::internAtoms() {
    if (clipboard_ != XCB_ATOM_NONE) return true;
    // The targets a text is served under (MULTIPLE may carry any of them).
    static constexpr std::array<const char*, 7> kTextTargets{
        "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8",
        "MULTIPLE"};
    for (std::size_t i = 0; i < kTextTargets.size(); ++i) {
        text_[i] = atom(connection_, kTextTargets[i]);
    }
    hint_ = atom(connection_, kPasswordManagerHint);
    clipboard_ = atom(connection_, "CLIPBOARD");
    return clipboard_ != XCB_ATOM_NONE;
}

std::string_view ClipboardReaders::managerBehind(xcb_window_t window) {
    for (const auto& [seen, name] : named_) {
        if (seen == window) return name;
    }
    const std::string_view name = knownClipboardManager(windowProgramName(connection_, window));
    named_.emplace_back(window, name);
    return name;
}

}  // namespace quorlen
