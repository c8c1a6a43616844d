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
    // Returns 0 with the secret sealed for `account` and the key's `name` in `sealed`; -50
    // for a secret or name the guard will not seal (an empty secret, one over 32,768 bytes, a
    // name over 4,096 bytes); -25291 when the guard is unreachable or refuses this process.
    virtual Status seal(std::string_view account, std::string_view name, const SecretBytes& secret,
                        std::vector<std::uint8_t>& sealed) = 0;

    // Asks the guard to open `sealed` for `account`, as the key `name` (the name the window
    // shows), which asks the owner first, naming the key; `wait` runs meanwhile. Returns 0 with
    // the secret; -128 dismissed, -25293 failed, -25308 no agent, -26275 bytes that do not open
    // here, -25304 bytes sealed for a key of another name (nobody was asked), -25291 guard
    // unreachable or refusing this process, or the wait ended because the application is
    // quitting.
    virtual Status open(std::string_view account, std::string_view name,
                        std::span<const std::uint8_t> sealed, AnswerWait& wait,
                        SecretBytes& secret) = 0;

    // Asks the guard to ask the owner about deleting `account`'s key, `name` in the window;
    // the prompt names the key when its sealed bytes, read through the reader the store set,
    // bind that name. `done` runs once, from the event loop, with 0 or the statuses of open().
    virtual void authorizeDelete(std::string_view account, std::string_view name,
                                 std::function<void(Status)> done) = 0;

    // Where authorizeDelete reads an item's sealed bytes: the store sets it (and clears it with
    // an empty function); it returns the bytes, or none when it cannot read them without asking
    // anyone.
    using SealedBytesReader = std::function<std::vector<std::uint8_t>(std::string_view account)>;
    virtual void setSealedBytesReader(SealedBytesReader reader) = 0;

    // Returns true when the guard answers and can ask the owner (the authority answers and
    // the program's actions are registered); false otherwise.
    virtual bool available() = 0;

    // Returns true while the connection made at start to the guard stands.
    virtual bool reachable() const = 0;
};

// Connects to a guard listening at `socketPath`. The program itself always uses the fixed
// path (connectKeyService); tests of the guard use their own. Never null.
std::unique_ptr<GuardLink> connectGuardAt(const std::string& socketPath);

}  // namespace quorlen
