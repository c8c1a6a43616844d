#pragma once

// A keyed hash of a text, kept to recognise that text again later without keeping the text:
// HMAC-SHA256 under a random key made for this one fingerprint. Key and hash live in locked,
// zeroed memory and go with the object.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/secret_bytes.h"

namespace quorlen {

class TextFingerprint {
  public:
    // Returns the fingerprint of `text` under a fresh random key; empty when no random key
    // or hash can be had.
    static std::optional<TextFingerprint> of(std::span<const std::uint8_t> text);
    // True when `text` is the text this fingerprint was made of.
    bool matches(std::span<const std::uint8_t> text) const;

  private:
    TextFingerprint(SecretBytes key, SecretBytes digest)
        : key_(std::move(key)), digest_(std::move(digest)) {}
    SecretBytes key_;
    SecretBytes digest_;
};

}  // namespace quorlen
