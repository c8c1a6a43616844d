// Sealing on libgcrypt: HKDF-SHA256 turns the device key into one AES-256 key per user and
// format, and AES-256-GCM binds the service, the account, the user and (second format) the
// key's name to the bytes as associated data.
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
// Name what a derived key is for; a new sealing format takes a new label, so no key of one
// format ever serves another.
constexpr std::string_view kKeyLabel1 = "quorlen-safe seal v1";
constexpr std::string_view kKeyLabel2 = "quorlen-safe seal v2";

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendFramed(std::vector<std::uint8_t>& out, std::string_view text) {
    appendBigEndian(out, text.size(), 8);
    out.insert(out.end(), text.begin(), text.end());
}

// Returns the AES key of `uid` for sealed bytes of `version`, or an empty buffer when
// libgcrypt fails. One key per user: bytes sealed for one user stay closed to another even
// when everything else is forged.
SecretBytes userKey(const SecretBytes& deviceKey, std::uint8_t version, std::uint32_t uid) {
    const std::string_view label = version == kSealedVersion1 ? kKeyLabel1 : kKeyLabel2;
    std::vector<std::uint8_t> info(label.begin(), label.end());
    appendBigEndian(info, uid, 4);
    SecretBytes key(kKeyBytes);
    if (!gcrypt::hkdfSha256(deviceKey.bytes(), {}, info, std::span(key.data(), key.size()))) {
        return {};
    }
    return key;
}

// The associated data: the format version, then the service and the account, each after
// its length so that no two pairs read alike, then the uid, then (second format) the name,
// after its length.
std::vector<std::uint8_t> associatedData(std::uint8_t version, std::uint32_t uid,
                                         std::string_view service, std::string_view account,
                                         std::string_view name) {
    std::vector<std::uint8_t> data{version};
    appendFramed(data, service);
    appendFramed(data, account);
    appendBigEndian(data, uid, 4);
    if (version != kSealedVersion1) appendFramed(data, name);
    return data;
}

// Returns AES-256-GCM under the user's key with `nonce`, the associated data already taken
// in and the next call marked as the last; null when libgcrypt fails.
gcrypt::Cipher gcm(const SecretBytes& deviceKey, std::uint8_t version, std::uint32_t uid,
                   std::string_view service, std::string_view account, std::string_view name,
                   std::span<const std::uint8_t> nonce) {
    if (deviceKey.size() != kDeviceKeyBytes || !gcrypt::ready()) return {};
    const SecretBytes key = userKey(deviceKey, version, uid);
    if (key.empty()) return {};
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return {};
    gcrypt::Cipher cipher(h);
    const std::vector<std::uint8_t> associated =
        associatedData(version, uid, service, account, name);
    if (gcry_cipher_setkey(h, key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(h, nonce.data(), nonce.size()) != 0 ||
        gcry_cipher_authenticate(h, associated.data(), associated.size()) != 0 ||
        gcry_cipher_final(h) != 0) {
        return {};
    }
    return cipher;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> sealWithDeviceKey(
    const SecretBytes& deviceKey, std::uint32_t uid, std::string_view service,
    std::string_view account, std::string_view name, std::span<const std::uint8_t> secret) {
    if (secret.empty() || secret.size() > kMaximumSecretBytes || name.size() > kMaximumNameBytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> sealed{kSealedVersion2};
    appendBigEndian(sealed, name.size(), 2);
    sealed.insert(sealed.end(), name.begin(), name.end());
    const std::size_t nonceAt = sealed.size();
    sealed.resize(nonceAt + kNonceBytes + secret.size() + kTagBytes);
    const std::span<std::uint8_t> all(sealed);
    const std::span<std::uint8_t> nonce = all.subspan(nonceAt, kNonceBytes);
    const std::span<std::uint8_t> ciphertext = all.subspan(nonceAt + kNonceBytes, secret.size());
    const std::span<std::uint8_t> tag = all.last(kTagBytes);
    // A fresh random nonce for every seal: a nonce used twice under one key gives GCM away.
    if (!fillRandom(nonce)) return std::nullopt;
    const gcrypt::Cipher cipher =
        gcm(deviceKey, kSealedVersion2, uid, service, account, name, nonce);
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
    if (sealed.size() <= kSealedOverhead1 || sealed.size() > kMaximumSealedBytes) {
        return {std::nullopt, std::nullopt, OpenFailure::invalid};
    }
    const std::optional<SealedParts> parts = sealedParts(sealed);
    if (!parts) return {std::nullopt, std::nullopt, OpenFailure::corrupt};
    const gcrypt::Cipher cipher =
        gcm(deviceKey, parts->version, uid, service, account, parts->name, parts->nonce);
    if (!cipher) return {std::nullopt, std::nullopt, OpenFailure::corrupt};
    // GCM hands out the plaintext before the tag is checked: it goes straight into locked
    // memory, which is zeroed at once when the tag does not match.
    SecretBytes secret(parts->ciphertext.size());
    if (gcry_cipher_decrypt(cipher.get(), secret.data(), secret.size(), parts->ciphertext.data(),
                            parts->ciphertext.size()) != 0 ||
        gcry_cipher_checktag(cipher.get(), parts->tag.data(), parts->tag.size()) != 0) {
        secret.release();
        return {std::nullopt, std::nullopt, OpenFailure::corrupt};
    }
    Opened opened;
    opened.secret = std::move(secret);
    if (parts->version != kSealedVersion1) opened.name = std::string(parts->name);
    return opened;
}

}  // namespace quorlen::guard
