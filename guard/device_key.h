#pragma once
// The device key: 32 random bytes made at the guard's first start, kept in its root-only
// state folder. Every sealed key of this machine opens only with it.

#include <optional>
#include <string>

#include "platform/secret_bytes.h"

namespace quorlen::guard {

inline constexpr std::size_t kDeviceKeyBytes = 32;

// Returns the device key kept in `directory`, making the folder (root only) and the key at
// the first start. Nothing when it cannot be read or made, or when the file found there is
// not one the guard made (wrong size, owner or mode): an existing key is never replaced,
// since every stored key would be lost with it.
std::optional<SecretBytes> loadOrCreateDeviceKey(const std::string& directory);

}  // namespace quorlen::guard
