#pragma once
// The state folder's files: the root-only device key, and private files such as a sealed
// key. A file is written whole under a partial name, synced, and linked into place, so a
// crash leaves either no file or a whole one, and a file already in place is never replaced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/secret_bytes.h"

namespace quorlen::guard {

inline constexpr std::size_t kDeviceKeyBytes = 32;

// Makes `directory` (root only) when it is missing; false when it cannot be made, or is not
// a folder that only this process's user can change.
bool prepareStateDirectory(const std::string& directory);

enum class Presence { absent, present, unknown };

// Whether something exists at `path` (not following a link); unknown when it cannot be told.
Presence presenceOf(const std::string& path);

// Returns the device key in the file at `path`; nothing when it cannot be read or is not one
// the guard made (not 32 bytes, not this user's, open to others).
std::optional<SecretBytes> readKeyFile(const std::string& path);

// Returns the bytes of the private file at `path`; nothing when it cannot be read, is not a
// plain file of this user closed to others, or is longer than `limit`.
std::optional<std::vector<std::uint8_t>> readPrivateFile(const std::string& path,
                                                         std::size_t limit);

// Writes `bytes` to a new file at `partial` (mode 0600, synced), replacing a leftover of an
// earlier attempt; false when it fails, and then nothing is left there.
bool writePartialFile(const std::string& partial, std::span<const std::uint8_t> bytes);

enum class Commit { done, exists, failed };

// Puts the file written at `partial` in place at `path` and removes `partial`, durably;
// `exists` when a file is already at `path` (that one is kept), `failed` otherwise.
Commit commitFile(const std::string& partial, const std::string& path);

// Removes the file at `path` and syncs its folder; true when it is gone.
bool removeFile(const std::string& path);

// Returns a new random device key, written at `path`; when a key appeared there meanwhile,
// that one. Nothing when neither can be had.
std::optional<SecretBytes> createKeyFile(const std::string& path);

}  // namespace quorlen::guard
