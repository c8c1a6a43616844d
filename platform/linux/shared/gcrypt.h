#pragma once
// libgcrypt, as the store's session encryption and the key guard's sealing use it: its
// one-time set-up, owners for its handles, and the HMAC and HKDF built on its SHA-256.
// Needs libgcrypt only (no toolkit, no GLib), so the guard links it as well as the program.

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorlen::gcrypt {

inline constexpr std::size_t kSha256Bytes = 32;

// Sets libgcrypt up on first call, once per process; returns true when it is usable, also
// when another part of the process set it up first. Call before any other libgcrypt use.
bool ready();

struct MpiRelease {
    void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
// Owns one big number; releasing it wipes it.
using Mpi = std::unique_ptr<gcry_mpi, MpiRelease>;

struct CipherClose {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
// Owns one cipher handle; closing it wipes its key schedule.
using Cipher = std::unique_ptr<gcry_cipher_handle, CipherClose>;

// Writes HMAC-SHA256 of `data` under `key` into `out`; false when libgcrypt fails.
bool hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::span<std::uint8_t, kSha256Bytes> out);

// Fills `out` with HKDF-SHA256 (RFC 5869) of `ikm` with `salt` (empty: a hash length of
// zeros) and `info`; false when libgcrypt fails or `out` is empty or longer than 255 hash
// lengths. Every intermediate value lives in zeroed, locked memory.
bool hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace quorlen::gcrypt
