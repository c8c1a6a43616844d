#pragma once
// The polkit authority on the system bus, asked about the guard's callers.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "guard/peer.h"
#include "guard/prompt.h"
#include "platform/linux/shared/glib_handles.h"

namespace quorlen::guard {

enum class Answer {
    authorized,
    challenge,    // the owner could be asked; after an interactive check: no agent could ask
    dismissed,    // the owner dismissed the prompt
    denied,       // not authorized: a failed password, or the policy says no
    unavailable,  // no bus, no authority, the action not registered, or the check cancelled
};

class Authority {
  public:
    // The system bus at its fixed path, so no environment can point the guard elsewhere.
    static constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

    explicit Authority(std::string busAddress = kSystemBusAddress);

    using Done = std::function<void(std::uint64_t id, Answer answer)>;

    // Asks whether `subject` may do `action`, with `details` for the prompt's message; `done`
    // runs once, on the main context, with this check's id and the answer. Interactive checks
    // wait as long as the owner takes. Returns the id, for cancel().
    std::uint64_t check(const Peer& subject, std::string_view action, bool interactive,
                        const std::vector<Detail>& details, Done done);

    // Withdraws a pending check: polkit closes its prompt, and the check answers unavailable.
    void cancel(std::uint64_t id);

  private:
    GDBusConnection* bus();

    std::string address_;
    glib::Object<GDBusConnection> bus_;
    std::uint64_t next_ = 1;
};

}  // namespace quorlen::guard
