#pragma once
// Waiting for the owner's answer on the toolkit's event loop, as a modal dialog waits.

#include <memory>

#include "platform/linux/guard_client/answer_wait.h"

namespace quorlen {

// Returns a wait on the toolkit's event loop when the application runs one (the windows take
// no input meanwhile, their timers fire), else on GLib's default main context (tests without
// a window). Never null.
std::unique_ptr<AnswerWait> makeAnswerWait();

}  // namespace quorlen
