#pragma once

#include <memory>
#include <string>

#include "platform/authentication.h"
#include "platform/keychain.h"
#include "platform/pasteboard.h"
#include "platform/scheduler.h"
#include "platform/toolkit.h"

namespace quorlen {

// The link to the service that protects the keys outside this process, made first thing at
// start. Opaque here: each platform's backends know what it holds.
class KeyServiceLink {
  public:
    virtual ~KeyServiceLink() = default;
};

// Connects to the key service; call while the privileges this exec was granted still hold
// (see dropGrantedGroup), since the service judges the process by them. Never null: a link
// that could not connect makes every later store and authentication call answer -25291,
// and the availability test false.
std::unique_ptr<KeyServiceLink> connectKeyService();

// As connectKeyService, for the availability probe alone: a link that can answer only
// whether the service is available (every other call through it fails with -25291), and
// costs the probe none of what a running window needs. Never null.
std::unique_ptr<KeyServiceLink> connectKeyServiceForProbe();

// The real backends of the running operating system (in the windowed module, but
// makeSystemAuthentication, which the probes use too). Each returns a usable object, never
// null; an unreachable service shows up later as the status of its calls. `link` outlives
// them.

std::unique_ptr<Authentication> makeSystemAuthentication(KeyServiceLink& link);
// Why the safe cannot open here, as one line for standard error (no line feed): the
// self-check's finding, the key service not reachable (and how to start it), or the owner's
// authentication not to be had; a general line when none of these shows. Asks the platform's
// services, changes nothing.
std::string unavailabilityCause(KeyServiceLink& link);
std::unique_ptr<Keychain> makeSystemKeychain(KeyServiceLink& link);
// Returns whether the session offers a display that makeSystemToolkit can start on.
bool systemDisplayFound();
// Creates the toolkit's application object; call once, on the main thread, and only when
// systemDisplayFound() holds.
std::unique_ptr<Toolkit> makeSystemToolkit(int& argc, char** argv);
// Needs the toolkit made first.
std::unique_ptr<Pasteboard> makeSystemPasteboard();
// Needs the toolkit made first.
std::unique_ptr<Scheduler> makeSystemScheduler();

}  // namespace quorlen
