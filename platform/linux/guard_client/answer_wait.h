#pragma once
// Waiting for a person's answer (the owner's, to polkit's or the keyring's prompt) while the
// program's event loop goes on, so that its timers keep firing. The guard client and the
// Secret Service's prompts wait this way.

#include <memory>

namespace quorlen {

class AnswerWait {
  public:
    virtual ~AnswerWait() = default;
    // Runs the event loop, without the user's input, until wake() or until the application
    // is quitting.
    virtual void run() = 0;
    // Ends run() (or makes the next run() return at once).
    virtual void wake() = 0;
};

// Returns a wait on GLib's default main context, where the guard's and the keyring's answers
// are dispatched, for programs without a toolkit. Never null.
std::unique_ptr<AnswerWait> makeMainContextWait();

}  // namespace quorlen
