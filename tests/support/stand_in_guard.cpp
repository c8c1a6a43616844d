#include "tests/support/stand_in_guard.h"

#include <algorithm>

#include "platform/linux/shared/guard_protocol.h"

namespace quorlen {

Status StandInGuard::seal(std::string_view, std::string_view name, const SecretBytes& secret,
                          std::vector<std::uint8_t>& sealed) {
    if (secret.empty() || secret.size() > guard::kMaximumSecretBytes ||
        name.size() > guard::kMaximumNameBytes) {
        return status::badParameter;
    }
    // The header is the version byte, then the name's length in two bytes, high byte first; a
    // 300-byte name gives 0x01 then 0x2C.
    sealed = {guard::kSealedVersion2, static_cast<std::uint8_t>(name.size() >> 8),
              static_cast<std::uint8_t>(name.size() & 0xff)};
    sealed.insert(sealed.end(), name.begin(), name.end());
    sealed.insert(sealed.end(), guard::kNonceBytes, 0);
    sealed.insert(sealed.end(), secret.bytes().begin(), secret.bytes().end());
    sealed.insert(sealed.end(), guard::kTagBytes, 0);
    return status::success;
}

Status StandInGuard::open(std::string_view account, std::string_view name,
                          std::span<const std::uint8_t> sealed, AnswerWait&, SecretBytes& secret) {
    const std::optional<guard::SealedParts> parts = guard::sealedParts(sealed);
    if (!parts) return status::decodeFailed;
    // Only second-format bytes carry a name to compare; other versions skip this check.
    if (parts->version == guard::kSealedVersion2 && parts->name != name) {
        return status::nameChanged;
    }
    // Recorded before the scripted answer is consulted, so refused opens are counted too.
    asked.emplace_back(account);
    if (ownerAnswer != status::success) return ownerAnswer;
    secret = SecretBytes::copyOf(parts->ciphertext);
    return status::success;
}

void StandInGuard::authorizeDelete(std::string_view account, std::string_view,
                                   std::function<void(Status)> done) {
    asked.emplace_back(account);
    // Without a reader an empty entry is still pushed, so each delete adds exactly one entry; done
    // runs before this returns.
    deleteBytes.push_back(reader_ ? reader_(account) : std::vector<std::uint8_t>());
    done(ownerAnswer);
}

}  // namespace quorlen
