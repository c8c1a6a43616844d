#pragma once
// The guard's side of the D-Bus wire, bounded: the authentication handshake that comes
// before BEGIN, spoken by the guard itself so that its bytes and time are the guard's to
// bound, and the framing of the messages after it, followed so that a message declaring
// more than the guard ever reads fails the connection before any room is made for it.
// Pure: bytes in, bytes out.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlen::guard {

// The server's side of the D-Bus authentication for one connection: the EXTERNAL mechanism
// only, for the identity the kernel gave for the peer; no descriptor passing.
class HandshakeServer {
  public:
    enum class State { talking, finished, failed };

    // For a peer the kernel says is `peer`, answering OK with `guid`; fails once the peer
    // has sent `maximumBytes` without finishing.
    HandshakeServer(uid_t peer, std::string guid, std::size_t maximumBytes);

    // Takes the next bytes from the peer; returns the answer to send (possibly empty).
    std::string take(std::span<const std::uint8_t> bytes);

    State state() const { return state_; }

    // Once finished: the bytes that came after BEGIN, the start of the first message.
    const std::vector<std::uint8_t>& rest() const { return rest_; }

  private:
    enum class Step { nulByte, auth, data, begin };
    std::string answer(const std::string& line);
    std::string identify(const std::string& hex);

    std::string peer_;  // the peer's uid in decimal, as EXTERNAL names it
    std::string guid_;
    std::size_t maximumBytes_;
    std::size_t taken_ = 0;
    Step step_ = Step::nulByte;
    State state_ = State::talking;
    std::string line_;
    std::vector<std::uint8_t> rest_;
};

// Follows the messages of one connection as their bytes go by.
class MessageFraming {
  public:
    explicit MessageFraming(std::size_t maximumMessageBytes);

    // Takes the next bytes of the stream; false, for good, once a message among them
    // declares more than the maximum or does not start as a message does.
    bool follow(std::span<const std::uint8_t> bytes);

  private:
    std::size_t maximum_;
    std::array<std::uint8_t, 16> header_{};
    std::size_t headerBytes_ = 0;
    std::uint64_t remaining_ = 0;  // bytes of the current message after its fixed header
    bool failed_ = false;
};

}  // namespace quorlen::guard
