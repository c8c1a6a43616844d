#pragma once
// The launch's waits, started ahead: the launch gate's answer (the key guard) and, once it is
// yes, the first listing (the keyring) are I/O, and run on a thread of their own while the
// toolkit starts. The controller still asks the gate first and lists afterwards, as ever: it
// gets the answers worked out ahead instead of waiting for them anew. A gate that says no
// touches no keyring.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain.h"

namespace quorlen {

class LaunchAhead {
  public:
    // Starts `gate` and, when it answers yes, the listing query `listing` on `keychain`, on a
    // thread of their own. Both objects outlive this one; nothing else may use `keychain`
    // until the first listing went through keychain() or this object is gone.
    LaunchAhead(std::function<bool()> gate, Keychain& keychain, Query listing);
    // Waits for the thread.
    ~LaunchAhead();
    LaunchAhead(const LaunchAhead&) = delete;
    LaunchAhead& operator=(const LaunchAhead&) = delete;

    // The gate's answer: the one worked out ahead the first time, a fresh one after.
    bool gate();
    // The store to hand the controller: its first call, when it is the listing query, answers
    // with the listing done ahead; every other call, and every later one, goes to the store.
    Keychain& keychain();

    // What the thread works out.
    struct Worked {
        bool gate = false;
        std::optional<Status> listed;  // the listing's status, when the gate said yes
        KeychainResult listing;
        std::string service;  // the listing's
    };
    class AheadKeychain;

  private:
    // What the thread worked out, once it is done.
    Worked& take();

    std::function<bool()> gateCheck_;
    std::future<Worked> worked_;
    std::unique_ptr<Worked> taken_;
    bool gateTaken_ = false;
    std::unique_ptr<AheadKeychain> ahead_;
};

}  // namespace quorlen
