#pragma once
// The polkit authority on the system bus, asked about the guard's callers.

#include <gio/gio.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "guard/peer.h"
#include "guard/prompt.h"
#include "platform/linux/shared/glib_handles.h"

namespace quorlen::guard {

enum class Answer {
    authorized,
    challenge,    // the owner could be asked; after an interactive check: no agent could ask
    dismissed,    // the owner's prompt ended without the owner's authorization
    denied,       // not authorized without a prompt: the policy says no
    unavailable,  // no bus, no authority, the action not registered, or the check cancelled
};

class Authority {
  public:
    // The system bus at its fixed path, so no environment can point the guard elsewhere.
    static constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

    explicit Authority(std::string busAddress = kSystemBusAddress);
    ~Authority();
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    using Done = std::function<void(std::uint64_t id, Answer answer)>;

    // Asks whether `subject` may do `action`, with `details` for the prompt's message; `done`
    // runs once, on the main context, with this check's id and the answer. Interactive checks
    // wait as long as the owner takes. Returns the id, for cancel().
    std::uint64_t check(const Peer& subject, std::string_view action, bool interactive,
                        const std::vector<Detail>& details, Done done);

    // Withdraws a pending check: polkit closes its prompt, and the check answers unavailable.
    void cancel(std::uint64_t id);

    // Answers whether the owner of `subject` could be asked about every one of `actions`,
    // from what the guard keeps: whether polkit owns its name on the system bus, and the
    // last answer for the subject's user. Only when it knows nothing yet for that user does it
    // ask polkit (a check without interaction per action: "authorized" or "challenge" for
    // each means yes). polkit's Changed signal (actions or rules changed) and a new owner of
    // its name make it forget every answer. `done` runs once, on the main context.
    void available(const Peer& subject, std::span<const std::string_view> actions,
                   std::function<void(bool)> done);

    // Connects to the system bus now, so that the first probe finds polkit's state known.
    void watch() { bus(); }

  private:
    // One CheckAuthorization call for check `id`; `done` runs once with its answer.
    void ask(std::uint64_t id, const Peer& subject, std::string_view action, bool interactive,
             const std::vector<Detail>& details, Done done);
    GDBusConnection* bus();
    void unsubscribe();
    // Forgets every kept answer, and learns again whether polkit owns its name.
    void forget(bool ownerPresent);
    static void nameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data);
    static void authorityChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer data);

    std::string address_;
    glib::Object<GDBusConnection> bus_;
    guint ownerWatch_ = 0;
    guint changeWatch_ = 0;
    std::uint64_t next_ = 1;
    // Interactive checks withdrawn by cancel() until they have answered.
    std::set<std::uint64_t> withdrawn_;
    bool ownerPresent_ = false;
    // The last answer of available() for each user; empty once polkit changed.
    std::map<uid_t, bool> known_;
    // Bumped by forget(), so that an answer polkit gave before it changed is not kept.
    std::uint64_t generation_ = 0;
};

}  // namespace quorlen::guard
