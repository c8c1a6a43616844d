#pragma once
// Sealed bytes: a key as the Secret Service keeps it, readable only by the guard of this
// device, for this user and this account.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

namespace quorlen::guard {

enum class OpenFailure { invalid, corrupt };

// Returns the secret sealed under `deviceKey` (32 bytes) for `uid`, `service` and
// `account`; nothing when the secret is empty or longer than kMaximumSecretBytes, or when
// the cipher fails.
std::optional<std::vector<std::uint8_t>> sealWithDeviceKey(const SecretBytes& deviceKey,
                                                           std::uint32_t uid,
                                                           std::string_view service,
                                                           std::string_view account,
                                                           std::span<const std::uint8_t> secret);

struct Opened {
    std::optional<SecretBytes> secret;
    OpenFailure failure = OpenFailure::corrupt;
};

// Returns the secret of sealed bytes made by sealWithDeviceKey() with the same key, uid, service
// and account; `invalid` for bytes of an impossible length, `corrupt` for anything else that does
// not open (another version, another key, uid, service or account, altered bytes).
Opened openWithDeviceKey(const SecretBytes& deviceKey, std::uint32_t uid, std::string_view service,
                         std::string_view account, std::span<const std::uint8_t> sealed);

}  // namespace quorlen::guard
