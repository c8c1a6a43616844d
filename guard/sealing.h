#pragma once
// Sealed bytes: a key as the Secret Service keeps it, readable only by the guard of this
// device, for this user, this account and, in the second format, this key's name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

namespace quorlen::guard {

enum class OpenFailure { invalid, corrupt };

// Returns `secret` sealed in the second format under `deviceKey` (32 bytes) for `uid`,
// `service`, `account` and the key's `name`; nothing when the secret is empty or longer than
// kMaximumSecretBytes, the name longer than kMaximumNameBytes, or the cipher fails.
std::optional<std::vector<std::uint8_t>> sealWithDeviceKey(
    const SecretBytes& deviceKey, std::uint32_t uid, std::string_view service,
    std::string_view account, std::string_view name, std::span<const std::uint8_t> secret);

struct Opened {
    std::optional<SecretBytes> secret;
    // The name the bytes were sealed with (second format); none for the first format.
    std::optional<std::string> name;
    OpenFailure failure = OpenFailure::corrupt;
};

// Returns the secret of sealed bytes of either format made with the same key, uid, service
// and account, with the name they bind; `invalid` for bytes of a length no format has,
// `corrupt` for anything else that does not open (another version, another key, uid, service
// or account, altered bytes or name).
Opened openWithDeviceKey(const SecretBytes& deviceKey, std::uint32_t uid, std::string_view service,
                         std::string_view account, std::span<const std::uint8_t> sealed);

}  // namespace quorlen::guard
