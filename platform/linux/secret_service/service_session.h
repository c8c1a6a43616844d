#pragma once
// One encrypted session with the Secret Service, through which a secret crosses the bus.

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/secret_service/secret_service_calls.h"
#include "platform/linux/shared/session_cipher.h"
#include "platform/status.h"

namespace quorlen::secret_service {

// One encrypted session with the service, closed when it goes. A service that offers only
// plain sessions is treated as unreachable: a secret never crosses the bus in the clear.
class ServiceSession {
  public:
    explicit ServiceSession(GDBusConnection* bus) : bus_(bus) {}
    ~ServiceSession() { close(); }
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Queues the opening on `batch`; returns false when no key pair could be made.
    bool queue(Batch& batch);

    // Reads the opening's reply from a waited batch: 0 when the session is ready, the
    // failure's status, or nothing when the keys did not agree and another session is needed.
    std::optional<Status> take(Batch& batch);

    // Opens a session on its own round trips.
    Status open();

    const std::string& path() const { return path_; }
    const SessionCipher& crypto() const { return *crypto_; }

  private:
    void close();

    GDBusConnection* bus_;
    std::unique_ptr<SessionCipher> crypto_;
    std::size_t call_ = 0;
    std::string path_;
};

}  // namespace quorlen::secret_service
