#pragma once
// What the program and the key guard agree on: where the guard listens, its object, its
// interface (each method's arguments, reply and size bounds, written once here: the guard's
// introspection and its check of every call's arguments, and the client's calls, are built
// from it), its errors and the framing of the bytes it passes. The guard is a system service
// running as root; the program reaches it peer to peer over a Unix socket (no bus in between).

#include <gio/gio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/shared/session_cipher.h"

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

// Errors, each sent as the D-Bus error name.
inline constexpr std::string_view kErrorNotPermitted = "com.quorlen.safe.Guard1.Error.NotPermitted";
inline constexpr std::string_view kErrorCancelled = "com.quorlen.safe.Guard1.Error.Cancelled";
inline constexpr std::string_view kErrorFailed = "com.quorlen.safe.Guard1.Error.Failed";
inline constexpr std::string_view kErrorNoAgent = "com.quorlen.safe.Guard1.Error.NoAgent";
inline constexpr std::string_view kErrorUnavailable = "com.quorlen.safe.Guard1.Error.Unavailable";
inline constexpr std::string_view kErrorCorrupt = "com.quorlen.safe.Guard1.Error.Corrupt";
inline constexpr std::string_view kErrorInvalid = "com.quorlen.safe.Guard1.Error.Invalid";
// The sealed bytes open, but for a key of another name than the one the caller gave.
inline constexpr std::string_view kErrorNameChanged = "com.quorlen.safe.Guard1.Error.NameChanged";

// The largest secret the guard seals, and the largest name it binds to one.
inline constexpr std::size_t kMaximumSecretBytes = 32768;
inline constexpr std::size_t kMaximumNameBytes = 4096;
// An account is the item's UUID text; anything far longer is not one of ours.
inline constexpr std::size_t kMaximumAccountBytes = 256;

// Sealed bytes, in two formats. The first: a version byte (1), a 12-byte nonce, the
// ciphertext (as long as the secret) and a 16-byte tag. The second, which every seal makes
// now, binds the key's name too: a version byte (2), the name's length (2 bytes, big-endian),
// the name (UTF-8), then nonce, ciphertext and tag as in the first.
inline constexpr std::uint8_t kSealedVersion1 = 1;
inline constexpr std::uint8_t kSealedVersion2 = 2;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealedOverhead1 = 1 + kNonceBytes + kTagBytes;
// Besides the name's own bytes.
inline constexpr std::size_t kSealedOverhead2 = 1 + 2 + kNonceBytes + kTagBytes;
inline constexpr std::size_t kMaximumSealedBytes =
    kSealedOverhead2 + kMaximumNameBytes + kMaximumSecretBytes;

// A secret on the connection travels under the connection's session cipher, framed as one
// byte array: the 16-byte IV, then the ciphertext (the secret padded to whole 16-byte blocks).
inline constexpr std::size_t kTransportIvBytes = 16;
inline constexpr std::size_t kTransportBlockBytes = 16;
inline constexpr std::size_t kMaximumTransportedBytes =
    kTransportIvBytes + kMaximumSecretBytes + kTransportBlockBytes;

// The sizes the guard takes in one argument: bytes of a text ('s'), items of a byte array.
struct Bounds {
    std::size_t minimum = 0;
    std::size_t maximum = 0;
};

// One method of the interface: its name, the D-Bus types of its arguments and of its reply,
// and the bounds of each argument, in order.
struct Method {
    std::string_view name;
    std::string_view arguments;  // a tuple type, "(ssay)"
    std::string_view reply;      // a tuple type, "(ay)"
    std::array<Bounds, 3> bounds;
};

// Agrees a transport key with the guard for this connection, so that a secret never sits in
// clear in either side's message buffers. Must come before Seal and Open. The argument is
// the program's public key (1024 bits), the reply the guard's.
inline constexpr Method kOpenSession{"OpenSession", "(ay)", "(ay)", {{{1, 1024}}}};
// Seals a secret for an account and the key's name under the device key; no prompt. The bytes
// are the secret under the transport key; the reply is the sealed bytes.
inline constexpr Method kSeal{
    "Seal",
    "(ssay)",
    "(ay)",
    {{{1, kMaximumAccountBytes},
      {0, kMaximumNameBytes},
      {kTransportIvBytes + kTransportBlockBytes, kMaximumTransportedBytes}}}};
// Opens an account's sealed bytes for the key of the given name (the one the window shows);
// bytes sealed for another name are refused without asking anyone. Then asks the owner
// through polkit (the copy action, naming the key) with the caller as subject, and answers the
// secret under the transport key only on an authorized answer.
inline constexpr Method kOpen{"Open",
                              "(ssay)",
                              "(ay)",
                              {{{1, kMaximumAccountBytes},
                                {0, kMaximumNameBytes},
                                {kSealedOverhead1 + 1, kMaximumSealedBytes}}}};
// Asks the owner through polkit (the delete action) with the caller as subject, naming the
// key when the item's sealed bytes (may be empty) open for the account and the name given.
inline constexpr Method kAuthorizeDelete{
    "AuthorizeDelete",
    "(ssay)",
    "()",
    {{{0, kMaximumAccountBytes}, {0, kMaximumNameBytes}, {0, kMaximumSealedBytes}}}};
// True when the polkit authority answers and both actions are registered.
inline constexpr Method kAvailable{"Available", "()", "(b)", {}};

inline constexpr std::array<const Method*, 5> kMethods{&kOpenSession, &kSeal, &kOpen,
                                                       &kAuthorizeDelete, &kAvailable};

// The method called `name`, or null.
const Method* findMethod(std::string_view name);

// The interface's D-Bus introspection, made from kMethods.
std::string introspectionXml();

// True when `arguments` are of the method's argument type and every text and byte array in
// them is within its bounds.
bool argumentsFit(const Method& method, GVariant* arguments);

// The parts of sealed bytes of either format; the name is empty in the first.
struct SealedParts {
    std::uint8_t version = 0;
    std::string_view name;
    std::span<const std::uint8_t> nonce;
    std::span<const std::uint8_t> ciphertext;
    std::span<const std::uint8_t> tag;
};

// The parts of `bytes` when they have the framing of sealed bytes (a known version, a secret
// of 1 to kMaximumSecretBytes, a name of up to kMaximumNameBytes); nothing otherwise, and
// bytes without it never open.
std::optional<SealedParts> sealedParts(std::span<const std::uint8_t> bytes);
inline bool hasSealedFraming(std::span<const std::uint8_t> bytes) {
    return sealedParts(bytes).has_value();
}

// A secret under the transport key, as one byte array: the IV, then the ciphertext.
std::vector<std::uint8_t> frameTransported(const EncryptedValue& value);

// The IV and ciphertext of a framed byte array; nothing when it is too short to hold both.
struct TransportedParts {
    std::span<const std::uint8_t> iv;
    std::span<const std::uint8_t> ciphertext;
};
std::optional<TransportedParts> unframeTransported(std::span<const std::uint8_t> framed);

// The length a D-Bus message declares in its fixed 16-byte header (its header fields and
// its body, with the padding between them); nothing for bytes that do not start a message
// (another byte order mark, message type or protocol version).
std::optional<std::uint64_t> declaredMessageBytes(std::span<const std::uint8_t, 16> header);

}  // namespace quorlen::guard
