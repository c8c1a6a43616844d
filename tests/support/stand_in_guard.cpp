#include "tests/support/stand_in_guard.h"

#include <algorithm>

#include "platform/linux/shared/guard_protocol.h"

namespace quorlen {

Status StandInGuard::seal(std::string_view, const SecretBytes& secret,
                          std::vector<std::uint8_t>& sealed) {
    if (secret.empty() || secret.size() > guard::kMaximumSecretBytes) return status::badParameter;
    sealed.assign(guard::kSealedOverhead + secret.size(), 0);
    sealed[0] = guard::kSealedVersion;
    std::copy(secret.bytes().begin(), secret.bytes().end(),
              sealed.begin() + 1 + guard::kNonceBytes);
    return status::success;
}

Status StandInGuard::open(std::string_view account, std::span<const std::uint8_t> sealed,
                          AnswerWait&, SecretBytes& secret) {
    asked.emplace_back(account);
    if (ownerAnswer != status::success) return ownerAnswer;
    if (!guard::hasSealedFraming(sealed)) return status::decodeFailed;
    secret = SecretBytes::copyOf(
        sealed.subspan(1 + guard::kNonceBytes, sealed.size() - guard::kSealedOverhead));
    return status::success;
}

void StandInGuard::authorizeDelete(std::string_view account, std::function<void(Status)> done) {
    asked.emplace_back(account);
    done(ownerAnswer);
}

}  // namespace quorlen
