#pragma once
// The guard's D-Bus object, served peer to peer on each accepted connection.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "guard/authority.h"
#include "guard/key_store.h"
#include "guard/peer.h"

namespace quorlen::guard {

class GuardService {
  public:
    // Serves `program` with `deviceKey` and `authority`, both of which must outlive it.
    GuardService(TrustedProgram program, DeviceKey& deviceKey, Authority& authority);
    ~GuardService();
    GuardService(const GuardService&) = delete;
    GuardService& operator=(const GuardService&) = delete;

    // Takes one accepted socket connection: records who connected, then speaks D-Bus on it.
    void accept(GSocketConnection* connection);

    // The number of callers connected now.
    std::size_t callers() const { return callers_.size(); }

    struct Caller;

  private:
    static void handshaken(GObject* source, GAsyncResult* result, gpointer data);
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
                  std::function<void(Caller&)> authorized);
    void drop(Caller* caller);
    // The device key for `method`; null when its store has closed it, which is logged and
    // fails `invocation` as unavailable.
    const SecretBytes* usableDeviceKey(std::string_view method, GDBusMethodInvocation* invocation);

    TrustedProgram program_;
    DeviceKey& deviceKey_;
    Authority& authority_;
    std::string guid_;
    GDBusNodeInfo* introspection_ = nullptr;
    std::map<Caller*, std::shared_ptr<Caller>> callers_;
};

}  // namespace quorlen::guard
