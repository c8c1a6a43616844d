#pragma once
// The availability probe's one call to the key guard, written and read as bytes: the probe
// asks a single question and ends, and GDBus's threads and main contexts cost it more than
// everything else it does.

#include <cstdint>
#include <span>
#include <vector>

namespace quorlen::probe {

// The guard's Available method as a D-Bus method call with `serial`, in little-endian order.
std::vector<std::uint8_t> availableCall(std::uint32_t serial);

// What a whole message says about the call with `serial`.
enum class Answer {
    yes,        // its reply, carrying true
    no,         // its reply, carrying false
    refused,    // an error in reply to it
    unrelated,  // a well-formed message that answers something else
    malformed,  // anything else: not one whole message of the protocol, or a reply of the
                // wrong type
};
Answer answerTo(std::uint32_t serial, std::span<const std::uint8_t> message);

// The length of the message a 16-byte fixed header starts, as the guard reads it
// (guard::declaredMessageBytes); 0 when those bytes start no message, or one over 64 KiB.
std::size_t messageLength(std::span<const std::uint8_t, 16> header);

}  // namespace quorlen::probe
