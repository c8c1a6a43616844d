#pragma once
// Calls to the desktop's Secret Service over GDBus: its names, batches of calls that cost
// about one round trip, and what a failed call means for the store.

#include <gio/gio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/linux/shared/glib_handles.h"
#include "platform/status.h"

namespace quorlen::secret_service {

inline constexpr const char* kBusName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// A private main context made the thread default for one store call, so the replies of
// the calls issued during it are dispatched here and nowhere else.
class CallContext {
  public:
    CallContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~CallContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    // Runs the context until `done` turns true.
    template <class Done>
    void runUntil(Done done) {
        while (!done()) g_main_context_iteration(context_, TRUE);
    }

  private:
    GMainContext* context_;
};

class Batch;

// One method call of a batch: what to send and, once it has come back, its reply or error.
struct Pending {
    Batch* batch = nullptr;
    std::string path;
    const char* interface = nullptr;
    const char* method = nullptr;
    glib::Variant parameters;
    const char* replyType = nullptr;
    glib::Variant reply;
    glib::Error error;
};

// Issues calls on one connection without waiting for each reply, then waits for all of them,
// so n calls cost about one round trip instead of n. At most kWindow calls are out at once:
// a bus refuses a connection too many pending replies (128 by default), and a refused call
// would otherwise look like a missing item.
class Batch {
  public:
    static constexpr std::size_t kWindow = 64;
    // None of these calls waits for a person, so a provider that has not answered one within
    // this time is stopped or hung: the call fails as unavailable instead of holding the
    // window for the bus's own 25 seconds. Prompts are waited for apart (runPrompt).
    static constexpr gint kTimeoutMs = 3000;

    Batch(GDBusConnection* connection, std::size_t capacity);

    // Queues a call; `parameters` may be null or floating, and is consumed. Returns its index.
    std::size_t call(std::string path, const char* interface, const char* method,
                     GVariant* parameters, const char* replyType);

    // Sends the queued calls and returns once every reply or error is in.
    void wait();

    Pending& operator[](std::size_t index) { return calls_[index]; }
    std::size_t size() const { return calls_.size(); }

  private:
    void send();
    static void finished(GObject* source, GAsyncResult* result, gpointer data);

    GDBusConnection* connection_;
    CallContext context_;
    std::vector<Pending> calls_;
    std::size_t sent_ = 0;
    std::size_t done_ = 0;
};

// Maps a failed call to the store's statuses. Anything that means nobody serves the store
// here (no session bus, no daemon, the daemon gone or not answering) is "not available".
Status statusOf(const GError* error);

// True when a failure only says that the object is gone (deleted since it was found).
bool vanished(const GError* error);

// The status of a failed call, -25300 when it failed only because the object is gone.
Status statusOfGone(const GError* error);

// True when a call failed because the service does not know the session it named (it was
// restarted, or closed the session): nothing was done.
bool sessionUnknown(const GError* error);

// The name of the program that owns the service's name (its process's name, else its
// executable's), or empty when the bus does not say or /proc does not show it.
std::string providerProgram(GDBusConnection* bus);

}  // namespace quorlen::secret_service
