// Sealed bytes: openWithDeviceKey() takes any bytes without harm and calls only an impossible
// length invalid; whatever opens, and whatever is sealed, opens again to the same secret and never
// for another user or once altered.
//
// Input: byte 0 picks the mode (low bit clear: open the payload as sealed bytes; set: seal
// it as a secret), byte 1 the account's length, then the account, then the payload. The
// device key, the uid and the service are fixed, the ones the unit tests seal under.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "guard/sealing.h"
#include "platform/linux/shared/guard_protocol.h"

namespace {

using namespace quorlen;
using namespace quorlen::guard;

constexpr std::uint32_t kUid = 1000;
constexpr std::string_view kService = "com.quorlen.safe";

const SecretBytes& deviceKey() {
    static const SecretBytes key = [] {
        SecretBytes bytes(32);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes.data()[i] = static_cast<std::uint8_t>(i);
        return bytes;
    }();
    return key;
}

bool same(const SecretBytes& opened, std::span<const std::uint8_t> secret) {
    return std::equal(opened.bytes().begin(), opened.bytes().end(), secret.begin(), secret.end());
}

// Seals `secret` and checks that the bytes open to it, and only for this user, unaltered.
void checkSealed(std::string_view account, std::span<const std::uint8_t> secret) {
    const auto sealed = sealWithDeviceKey(deviceKey(), kUid, kService, account, secret);
    const bool sealable = !secret.empty() && secret.size() <= kMaximumSecretBytes;
    if (sealed.has_value() != sealable) std::abort();
    if (!sealed) return;
    if (sealed->size() != kSealedOverhead + secret.size() || (*sealed)[0] != kSealedVersion) {
        std::abort();
    }
    const Opened opened = openWithDeviceKey(deviceKey(), kUid, kService, account, *sealed);
    if (!opened.secret || !same(*opened.secret, secret)) std::abort();
    if (openWithDeviceKey(deviceKey(), kUid + 1, kService, account, *sealed).secret) std::abort();
    auto altered = *sealed;
    altered[secret[0] % altered.size()] ^= 0x01;
    const Opened tampered = openWithDeviceKey(deviceKey(), kUid, kService, account, altered);
    if (tampered.secret || tampered.failure != OpenFailure::corrupt) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool sealMode = (data[0] & 1) != 0;
    const std::size_t accountSize = std::min<std::size_t>(data[1], size - 2);
    const std::string_view account(reinterpret_cast<const char*>(data + 2), accountSize);
    const std::span<const std::uint8_t> payload(data + 2 + accountSize, size - 2 - accountSize);

    if (sealMode) {
        checkSealed(account, payload);
        return 0;
    }
    const Opened opened = openWithDeviceKey(deviceKey(), kUid, kService, account, payload);
    const bool possible =
        payload.size() > kSealedOverhead && payload.size() <= kSealedOverhead + kMaximumSecretBytes;
    if (!opened.secret) {
        if ((opened.failure == OpenFailure::invalid) == possible) std::abort();
        return 0;
    }
    if (!possible || opened.secret->size() != payload.size() - kSealedOverhead) std::abort();
    checkSealed(account, opened.secret->bytes());
    return 0;
}
