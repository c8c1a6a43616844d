// Sealing on libgcrypt: HKDF-SHA256 turns the device key into one AES-256 key per user, and
// AES-256-GCM binds the service, the account and the user to the bytes as associated data.
#include "guard/sealing.h"

#include <array>
#include <utility>

#include "platform/linux/shared/gcrypt.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/random.h"

namespace quorlen::guard {
namespace {

constexpr std::size_t kDeviceKeyBytes = 32;
constexpr std::size_t kKeyBytes = 32;  // AES-256
// Names what the derived key is for; a new sealing format takes a new label, so no key of
// one format ever serves another.
constexpr std::string_view kKeyLabel = "quorlen-safe seal v1";

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendFramed(std::vector<std::uint8_t>& out, std::string_view text) {
    appendBigEndian(out, text.size(), 8);
    out.insert(out.end(), text.begin(), text.end());
}

// Returns the AES key of `uid`, or an empty buffer when libgcrypt fails. One key per user:
// bytes sealed for one user stay closed to another even when everything else is forged.
SecretBytes userKey(const SecretBytes& deviceKey, std::uint32_t uid) {
    std::vector<std::uint8_t> info(kKeyLabel.begin(), kKeyLabel.end());
    appendBigEndian(info, uid, 4);
    SecretBytes key(kKeyBytes);
    if (!gcrypt::hkdfSha256(deviceKey.bytes(), {}, info, std::span(key.data(), key.size()))) {
        return {};
    }
    return key;
}

// The associated data: the format version, then the service and the account, each after
// its length so that no two pairs read alike, then the uid.
std::vector<std::uint8_t> associatedData(std::uint32_t uid, std::string_view service,
                                         std::string_view account) {
    std::vector<std::uint8_t> data{kSealedVersion};
    appendFramed(data, service);
    appendFramed(data, account);
    appendBigEndian(data, uid, 4);
    return data;
}

// Returns AES-256-GCM under the user's key with `nonce`, the associated data already taken
// in and the next call marked as the last; null when libgcrypt fails.
gcrypt::Cipher gcm(const SecretBytes& deviceKey, std::uint32_t uid, std::string_view service,
                   std::string_view account, std::span<const std::uint8_t> nonce) {
    if (deviceKey.size() != kDeviceKeyBytes || !gcrypt::ready()) return {};
    const SecretBytes key = userKey(deviceKey, uid);
    if (key.empty()) return {};
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return {};
    gcrypt::Cipher cipher(h);
    const std::vector<std::uint8_t> associated = associatedData(uid, service, account);
    if (gcry_cipher_setkey(h, key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(h, nonce.data(), nonce.size()) != 0 ||
        gcry_cipher_authenticate(h, associated.data(), associated.size()) != 0 ||
        gcry_cipher_final(h) != 0) {
        return {};
    }
    return cipher;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> sealWithDeviceKey(const SecretBytes& deviceKey,
                                                           std::uint32_t uid,
                                                           std::string_view service,
                                                           std::string_view account,
                                                           std::span<const std::uint8_t> secret) {
    if (secret.empty() || secret.size() > kMaximumSecretBytes) return std::nullopt;
    std::vector<std::uint8_t> sealed(kSealedOverhead + secret.size());
    const std::span<std::uint8_t> all(sealed);
    const std::span<std::uint8_t> nonce = all.subspan(1, kNonceBytes);
    const std::span<std::uint8_t> ciphertext = all.subspan(1 + kNonceBytes, secret.size());
    const std::span<std::uint8_t> tag = all.last(kTagBytes);
    sealed[0] = kSealedVersion;
    // A fresh random nonce for every seal: a nonce used twice under one key gives GCM away.
    if (!fillRandom(nonce)) return std::nullopt;
    const gcrypt::Cipher cipher = gcm(deviceKey, uid, service, account, nonce);
    if (!cipher ||
        gcry_cipher_encrypt(cipher.get(), ciphertext.data(), ciphertext.size(), secret.data(),
                            secret.size()) != 0 ||
        gcry_cipher_gettag(cipher.get(), tag.data(), tag.size()) != 0) {
        return std::nullopt;
    }
    return sealed;
}

Opened openWithDeviceKey(const SecretBytes& deviceKey, std::uint32_t uid, std::string_view service,
                         std::string_view account, std::span<const std::uint8_t> sealed) {
    if (sealed.size() <= kSealedOverhead || sealed.size() > kSealedOverhead + kMaximumSecretBytes) {
        return {std::nullopt, OpenFailure::invalid};
    }
    if (sealed[0] != kSealedVersion) return {std::nullopt, OpenFailure::corrupt};
    const std::span<const std::uint8_t> nonce = sealed.subspan(1, kNonceBytes);
    const std::span<const std::uint8_t> ciphertext =
        sealed.subspan(1 + kNonceBytes, sealed.size() - kSealedOverhead);
    const std::span<const std::uint8_t> tag = sealed.last(kTagBytes);
    const gcrypt::Cipher cipher = gcm(deviceKey, uid, service, account, nonce);
    if (!cipher) return {std::nullopt, OpenFailure::corrupt};
    // GCM hands out the plaintext before the tag is checked: it goes straight into locked
    // memory, which is zeroed at once when the tag does not match.
    SecretBytes secret(ciphertext.size());
    if (gcry_cipher_decrypt(cipher.get(), secret.data(), secret.size(), ciphertext.data(),
                            ciphertext.size()) != 0 ||
        gcry_cipher_checktag(cipher.get(), tag.data(), tag.size()) != 0) {
        secret.release();
        return {std::nullopt, OpenFailure::corrupt};
    }
    Opened opened;
    opened.secret = std::move(secret);
    return opened;
}

}  // namespace quorlen::guard
