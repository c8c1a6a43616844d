#pragma once
// What the program and the key guard agree on: where the guard listens, its object, its
// interface, its errors and its size limits. The guard is a system service running as root;
// the program reaches it peer to peer over a Unix socket (no bus in between).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorlen::guard {

// Where the guard listens when started by hand, and where systemd's socket unit puts it.
// Fixed at build time: a caller that could choose it could hand a secret to a guard of its
// own choosing.
inline constexpr std::string_view kSocketPath = "/run/quorlen-safe/guard.socket";
// The guard's root-only state: the device key.
inline constexpr std::string_view kStateDirectory = "/var/lib/quorlen-safe";
// The group the installed program is setgid to; only an untraced exec of it holds it.
inline constexpr std::string_view kProgramGroup = "quorlen-safe";

inline constexpr std::string_view kObjectPath = "/com/quorlen/safe/Guard";
inline constexpr std::string_view kInterface = "com.quorlen.safe.Guard1";

// Methods (D-Bus signatures):
//   OpenSession(ay publicKey) -> (ay guardPublicKey)
//       Agrees a transport key with the guard for this connection, so that a secret never
//       sits in clear in either side's message buffers. Must come before Seal and Open.
//   Seal(s account, ay transported) -> (ay sealed)
//       `transported` is the secret under the transport key (IV then ciphertext). No prompt.
//   Open(s account, ay sealed) -> (ay transported)
//       Asks the owner through polkit (the copy action) with the caller as subject; answers
//       the secret under the transport key only on an authorized answer.
//   AuthorizeDelete(s account) -> ()
//       Asks the owner through polkit (the delete action) with the caller as subject.
//   Available() -> (b)
//       True when the polkit authority answers and both actions are registered.
inline constexpr std::string_view kOpenSession = "OpenSession";
inline constexpr std::string_view kSeal = "Seal";
inline constexpr std::string_view kOpen = "Open";
inline constexpr std::string_view kAuthorizeDelete = "AuthorizeDelete";
inline constexpr std::string_view kAvailable = "Available";

// Errors, each sent as the D-Bus error name.
inline constexpr std::string_view kErrorNotPermitted = "com.quorlen.safe.Guard1.Error.NotPermitted";
inline constexpr std::string_view kErrorCancelled = "com.quorlen.safe.Guard1.Error.Cancelled";
inline constexpr std::string_view kErrorFailed = "com.quorlen.safe.Guard1.Error.Failed";
inline constexpr std::string_view kErrorNoAgent = "com.quorlen.safe.Guard1.Error.NoAgent";
inline constexpr std::string_view kErrorUnavailable = "com.quorlen.safe.Guard1.Error.Unavailable";
inline constexpr std::string_view kErrorCorrupt = "com.quorlen.safe.Guard1.Error.Corrupt";
inline constexpr std::string_view kErrorInvalid = "com.quorlen.safe.Guard1.Error.Invalid";

// The largest secret the guard seals, and the framing of sealed bytes: a version byte, a
// 12-byte nonce, the ciphertext (as long as the secret) and a 16-byte tag.
inline constexpr std::size_t kMaximumSecretBytes = 32768;
inline constexpr std::uint8_t kSealedVersion = 1;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealedOverhead = 1 + kNonceBytes + kTagBytes;

// True when `bytes` have the framing of sealed bytes; bytes without it never open.
constexpr bool hasSealedFraming(std::span<const std::uint8_t> bytes) {
    return bytes.size() > kSealedOverhead &&
           bytes.size() <= kSealedOverhead + kMaximumSecretBytes && bytes[0] == kSealedVersion;
}

}  // namespace quorlen::guard
