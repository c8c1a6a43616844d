#include "platform/linux/clipboard/x11_clipboard.h"

#include <sys/uio.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/linux/clipboard/selection_gate.h"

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
    std::string name = clientProcessName(connection, window);
    if (!name.empty()) return name;
    if (const xcb_atom_t pid = atom(connection, "_NET_WM_PID"); pid != XCB_ATOM_NONE) {
        name = windowProperty(connection, window, pid);
        if (!name.empty()) return name;
    }
    // WM_CLASS is "instance\0class\0"; the class names the program.
    const std::string wmClass = windowProperty(connection, window, XCB_ATOM_WM_CLASS);
    const std::size_t nul = wmClass.find('\0');
    if (nul != std::string::npos && nul + 1 < wmClass.size()) {
        return std::string(wmClass.c_str() + nul + 1);
    }
    return std::string(wmClass.c_str());
}

SelectionGate::SelectionGate(xcb_connection_t* connection, const bool& serving)
    : connection_(connection), serving_(serving) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    idMask_ = setup->resource_id_mask;
    root_ = xcb_setup_roots_iterator(setup).data->root;
    // An id this connection may use carries its own client's base.
    ownClient_ = clientOf(xcb_generate_id(connection));
    // Xwayland names itself by an extension from release 23.1, and by its outputs' names
    // (XWAYLAND0, ...) before.
    const char* name = "XWAYLAND";
    auto* extension = xcb_query_extension_reply(
        connection,
        xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    xwayland_ = extension != nullptr && extension->present != 0;
    std::free(extension);
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->name().startsWith(QLatin1String("XWAYLAND"))) xwayland_ = true;
    }
}

void SelectionGate::reset() { refused_.clear(); }

std::vector<std::string> SelectionGate::refusedNames() const {
    std::vector<std::string> names;
    for (const auto& entry : refused_) {
        if (std::find(names.begin(), names.end(), entry.second) == names.end()) {
            names.push_back(entry.second);
        }
    }
    return names;
}

bool SelectionGate::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!serving_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
    if (!internAtoms()) {
        // Without the atoms no request can be told apart: none is served.
        refuse(*request);
        return true;
    }
    if (request->selection != clipboard_) return false;  // PRIMARY never holds a copy
    SelectionRequestFacts facts;
    facts.namesOnly = request->target == targets_ || request->target == timestamp_;
    facts.requestorClient = clientOf(request->requestor);
    facts.ownClient = ownClient_;
    if (!facts.namesOnly && facts.requestorClient != ownClient_) {
        facts.focusedClient = focusedClient(facts.focusNone);
        // Only then can the bridge be pasting for a native client: one more round trip.
        if (facts.focusNone && xwayland_) facts.bridgeClient = compositorClient();
    }
    if (answerSelectionRequest(facts) == SelectionAnswer::serve) return false;
    // Named before the answer: a refused reader may end at once, and its window with it.
    std::optional<std::uint32_t> bridge = facts.bridgeClient;
    if (!bridge && xwayland_) bridge = compositorClient();
    if (!bridge || *bridge != facts.requestorClient) noteRefused(request->requestor);
    refuse(*request);
    return true;
}

bool SelectionGate::internAtoms() {
    if (clipboard_ != XCB_ATOM_NONE) return true;
    targets_ = atom(connection_, "TARGETS");
    timestamp_ = atom(connection_, "TIMESTAMP");
    windowManager_ = atom(connection_, "WM_S0");
    clipboard_ = atom(connection_, "CLIPBOARD");
    return clipboard_ != XCB_ATOM_NONE && targets_ != XCB_ATOM_NONE && timestamp_ != XCB_ATOM_NONE;
}

std::optional<std::uint32_t> SelectionGate::focusedClient(bool& focusNone) {
    auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (reply == nullptr) return std::nullopt;
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    focusNone = focus == XCB_WINDOW_NONE;
    if (focusNone) return std::nullopt;
    if (focus != XCB_INPUT_FOCUS_POINTER_ROOT && focus != root_) return clientOf(focus);
    // Without a window manager the focus may follow the pointer: key presses then go to the
    // deepest window under it.
    xcb_window_t under = root_;
    constexpr int kMaxDepth = 16;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        auto* pointer =
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, under), nullptr);
        if (pointer == nullptr) break;
        const xcb_window_t child = pointer->child;
        std::free(pointer);
        if (child == XCB_WINDOW_NONE) break;
        under = child;
    }
    if (under == root_) return std::nullopt;
    return clientOf(under);
}

std::optional<std::uint32_t> SelectionGate::compositorClient() {
    if (windowManager_ == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, windowManager_), nullptr);
    if (reply == nullptr) return std::nullopt;
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    if (owner == XCB_WINDOW_NONE) return std::nullopt;
    return clientOf(owner);
}

void SelectionGate::refuse(const xcb_selection_request_event_t& request) {
    // The answer to a conversion that failed: the property None.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_ATOM_NONE;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
}

void SelectionGate::noteRefused(xcb_window_t requestor) {
    // Each name costs round trips; a reader making windows without end is named no further.
    constexpr std::size_t kMaxNamedWindows = 16;
    if (refused_.size() >= kMaxNamedWindows) return;
    for (const auto& entry : refused_) {
        if (entry.first == requestor) return;
    }
    std::string name = shownProgramName(windowProgramName(connection_, requestor));
    refused_.emplace_back(requestor, name.empty() ? std::string("unnamed") : std::move(name));
}

}  // namespace quorlen
