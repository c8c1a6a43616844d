// Sealed bytes: openWithDeviceKey() takes any bytes without harm and calls only a length no
// format has invalid; whatever opens, of either format, and whatever is sealed, opens again to
// the same secret and name, and never for another user, under another name or once altered.
//
// Input: byte 0 picks the mode (low bit clear: open the payload as sealed bytes; set: seal
// it as a secret), byte 1 the account's length, byte 2 the name's, then the account, then the
// name, then the payload. The device key, the uid and the service are fixed, the ones the unit
// tests seal under.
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

// Seals `secret` as `name` and checks that the bytes open to it with that name, and only for
// this user, unaltered.
void checkSealed(std::string_view account, std::string_view name,
                 std::span<const std::uint8_t> secret) {
    const auto sealed = sealWithDeviceKey(deviceKey(), kUid, kService, account, name, secret);
    const bool sealable =
        !secret.empty() && secret.size() <= kMaximumSecretBytes && name.size() <= kMaximumNameBytes;
    if (sealed.has_value() != sealable) std::abort();
    if (!sealed) return;
    if (sealed->size() != kSealedOverhead2 + name.size() + secret.size() ||
        (*sealed)[0] != kSealedVersion2) {
        std::abort();
    }
    const Opened opened = openWithDeviceKey(deviceKey(), kUid, kService, account, *sealed);
    if (!opened.secret || !same(*opened.secret, secret) || opened.name != name) std::abort();
    if (openWithDeviceKey(deviceKey(), kUid + 1, kService, account, *sealed).secret) std::abort();
    auto altered = *sealed;
    altered[secret[0] % altered.size()] ^= 0x01;
    const Opened tampered = openWithDeviceKey(deviceKey(), kUid, kService, account, altered);
    if (tampered.secret || tampered.failure != OpenFailure::corrupt) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool sealMode = (data[0] & 1) != 0;
    std::span<const std::uint8_t> rest(data + 3, size - 3);
    const std::size_t accountSize = std::min<std::size_t>(data[1], rest.size());
    const std::string_view account(reinterpret_cast<const char*>(rest.data()), accountSize);
    rest = rest.subspan(accountSize);
    const std::size_t nameSize = std::min<std::size_t>(data[2], rest.size());
    const std::string_view name(reinterpret_cast<const char*>(rest.data()), nameSize);
    const std::span<const std::uint8_t> payload = rest.subspan(nameSize);

    if (sealMode) {
        checkSealed(account, name, payload);
        return 0;
    }
    const Opened opened = openWithDeviceKey(deviceKey(), kUid, kService, account, payload);
    const bool possible =
        payload.size() > kSealedOverhead1 && payload.size() <= kMaximumSealedBytes;
    if (!opened.secret) {
        if ((opened.failure == OpenFailure::invalid) == possible) std::abort();
        return 0;
    }
    const std::size_t overhead =
        opened.name ? kSealedOverhead2 + opened.name->size() : kSealedOverhead1;
    if (!possible || opened.secret->size() != payload.size() - overhead) std::abort();
    checkSealed(account, opened.name.value_or(std::string()), opened.secret->bytes());
    return 0;
}
