#pragma once
// The program's side of the key guard: the one connection made at start, and the four
// things the store and the authentication backends ask of the guard through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/factory.h"
#include "platform/linux/guard_client/answer_wait.h"
#include "platform/secret_bytes.h"
#include "platform/status.h"

namespace quorlen {

class GuardLink : public KeyServiceLink {
  public:
    // Returns 0 with the secret sealed for `account` in `sealed`; -50 for a secret the guard
    // will not seal (empty, or over 32,768 bytes); -25291 when the guard is unreachable or
    // refuses this process.
    virtual Status seal(std::string_view account, const SecretBytes& secret,
                        std::vector<std::uint8_t>& sealed) = 0;

    // Asks the guard to open `sealed` for `account`, which asks the owner first; `wait` runs
    // meanwhile. Returns 0 with the secret; -128 dismissed, -25293 failed, -25308 no agent,
    // -26275 bytes that do not open here, -25291 guard unreachable or refusing this process,
    // or the wait ended because the application is quitting.
    virtual Status open(std::string_view account, std::span<const std::uint8_t> sealed,
                        AnswerWait& wait, SecretBytes& secret) = 0;

    // Asks the guard to ask the owner about deleting `account`'s key. `done` runs once, from
    // the event loop, with 0 or the statuses of open().
    virtual void authorizeDelete(std::string_view account, std::function<void(Status)> done) = 0;

    // Returns true when the guard answers and can ask the owner (the authority answers and
    // the program's actions are registered); false otherwise.
    virtual bool available() = 0;
};

// Connects to a guard listening at `socketPath`. The program itself always uses the fixed
// path (connectKeyService); tests of the guard use their own. Never null.
std::unique_ptr<GuardLink> connectGuardAt(const std::string& socketPath);

}  // namespace quorlen
