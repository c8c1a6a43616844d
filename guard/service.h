#pragma once
// The guard's D-Bus object, served peer to peer on each accepted connection.

#include <gio/gio.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "guard/authority.h"
#include "guard/caller_limits.h"
#include "guard/key_store.h"
#include "guard/peer.h"

namespace quorlen::guard {

class GuardService {
  public:
    // Serves `program` with `deviceKey` and `authority`, both of which must outlive it, to at
    // most `capacity` callers at once.
    GuardService(TrustedProgram program, DeviceKey& deviceKey, Authority& authority,
                 std::size_t capacity = kMaximumCallers);
    ~GuardService();
    GuardService(const GuardService&) = delete;
    GuardService& operator=(const GuardService&) = delete;

    // Takes one accepted connection of a process holding the program's group, as the kernel
    // recorded it at connect(): makes room for it within the bounds or closes it, then
    // speaks the handshake and D-Bus on it.
    void accept(int socket, const struct ucred& peer);

    // The number of callers connected now.
    std::size_t callers() const { return callers_.size(); }

    struct Caller;

  private:
    static gboolean handshakeReadable(gint socket, GIOCondition condition, gpointer data);
    static gboolean reportLeftOut(gpointer data);
    static void methodCall(GDBusConnection* connection, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
    static void closed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                       gpointer data);

    void dispatch(const std::shared_ptr<Caller>& caller, std::string_view method,
                  GVariant* parameters, GDBusMethodInvocation* invocation);
    void openSession(Caller& caller, GVariant* parameters, GDBusMethodInvocation* invocation);
    void seal(Caller& caller, GVariant* parameters, GDBusMethodInvocation* invocation);
    void open(const std::shared_ptr<Caller>& caller, GVariant* parameters,
              GDBusMethodInvocation* invocation);
    void authorizeDelete(const std::shared_ptr<Caller>& caller, GVariant* parameters,
                         GDBusMethodInvocation* invocation);
    void available(const std::shared_ptr<Caller>& caller, GDBusMethodInvocation* invocation);
    // Asks the owner about `action` with the caller as subject and `details` for the prompt;
    // runs `authorized` on an authorized answer while the caller is still connected, else
    // fails `invocation` with what the answer was. A caller that hangs up meanwhile withdraws
    // the question.
    void askOwner(const std::shared_ptr<Caller>& caller, std::string_view action,
                  const std::vector<Detail>& details, GDBusMethodInvocation* invocation,
                  std::function<void(const std::shared_ptr<Caller>&)> authorized);
    void serveMessages(Caller* caller);
    void drop(Caller* caller);
    // Ends the connection once the replies sent on it so far have gone out.
    void closeAfterReply(const std::shared_ptr<Caller>& caller);
    // Logs `line`, within the allowance; counts it as left out beyond.
    void logRefusal(const std::string& line);
    // The device key for `method`; null when its store has closed it, which is logged and
    // fails `invocation` as unavailable.
    const SecretBytes* usableDeviceKey(std::string_view method, GDBusMethodInvocation* invocation);

    TrustedProgram program_;
    DeviceKey& deviceKey_;
    Authority& authority_;
    std::string guid_;
    GDBusNodeInfo* introspection_ = nullptr;
    std::map<Caller*, std::shared_ptr<Caller>> callers_;
    std::size_t capacity_;
    std::uint64_t nextCaller_ = 0;
    std::uint64_t uses_ = 0;  // a clock that moves at each connection and call
    LogAllowance refusals_;
    guint leftOutReport_ = 0;
};

}  // namespace quorlen::guard
