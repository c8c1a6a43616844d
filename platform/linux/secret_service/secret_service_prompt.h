#pragma once
// The Secret Service's own prompts (unlock a collection, create one, confirm a delete), shown
// by the service and answered by the owner.

#include <gio/gio.h>

#include "platform/linux/guard_client/answer_wait.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/status.h"

namespace quorlen::secret_service {

// Shows the prompt at `prompt` (none for null or "/") and waits for the owner's answer through
// `wait`, for as long as the owner takes: the window stays drawn and an earlier copy is still
// cleared on time. Returns 0 when done, -128 when dismissed, -25291 when the service went away
// meanwhile or the application is quitting. With `result`, keeps what a completed prompt
// handed back (the new collection of a CreateCollection).
Status runPrompt(GDBusConnection* bus, const gchar* prompt, AnswerWait& wait,
                 glib::Variant* result = nullptr);

}  // namespace quorlen::secret_service
