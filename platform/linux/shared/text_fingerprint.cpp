/*
 * Keeps an HMAC-SHA256 of a text under a random key made for this fingerprint alone, so a later
 * text can be checked for equality without the text itself being kept. of() makes the key and the
 * digest together; matches() recomputes the HMAC of the new text under the same key and compares
 * the two digests.
 */
#include "platform/text_fingerprint.h"

#include <utility>

#include "platform/linux/shared/gcrypt.h"
#include "platform/random.h"

namespace quorlen {

namespace {
constexpr std::size_t kBytes = gcrypt::kSha256Bytes;
}  // namespace

std::optional<TextFingerprint> TextFingerprint::of(std::span<const std::uint8_t> text) {
    SecretBytes key(kBytes);
    SecretBytes digest(kBytes);
    if (!gcrypt::ready()) return std::nullopt;
    // A failing random source gives no fingerprint, never one under an unfilled key.
    if (!fillRandom({key.data(), key.size()})) return std::nullopt;
    if (!gcrypt::hmacSha256(key.bytes(), text,
                            std::span<std::uint8_t, kBytes>(digest.data(), kBytes))) {
        return std::nullopt;
    }
    return TextFingerprint(std::move(key), std::move(digest));
}

bool TextFingerprint::matches(std::span<const std::uint8_t> text) const {
    SecretBytes other(kBytes);
    if (!gcrypt::hmacSha256(key_.bytes(), text,
                            std::span<std::uint8_t, kBytes>(other.data(), kBytes)))
        return false;
    // Constant time: the comparison tells nothing of where two texts' hashes differ.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < kBytes; ++i) {
        difference = static_cast<std::uint8_t>(difference | (other.data()[i] ^ digest_.data()[i]));
    }
    return difference == 0;
}

}  // namespace quorlen
