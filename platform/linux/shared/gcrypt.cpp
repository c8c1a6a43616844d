#include "platform/linux/shared/gcrypt.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "platform/secret_bytes.h"

namespace quorlen::gcrypt {
namespace {

// HMAC-SHA256 under `key` of the concatenation of `parts` (at most three) into `out`.
bool hmacOfParts(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, kSha256Bytes> out) {
    // The first buffer is the key when the HMAC flag is set.
    std::array<gcry_buffer_t, 4> buffers{};
    if (parts.size() + 1 > buffers.size()) return false;
    const auto describe = [](gcry_buffer_t& buffer, std::span<const std::uint8_t> bytes) {
        buffer.data = const_cast<std::uint8_t*>(bytes.data());
        buffer.len = bytes.size();
        buffer.size = bytes.size();
    };
    describe(buffers[0], key);
    int count = 1;
    for (const auto& part : parts) describe(buffers[static_cast<std::size_t>(count++)], part);
    return gcry_md_hash_buffers(GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC, out.data(), buffers.data(),
                                count) == 0;
}

}  // namespace

// libgcrypt must be told once, before any use, that nothing else is to be set up. Its own
// secure memory stays off: secrets live in our locked buffers, and libgcrypt wipes the
// big numbers and cipher contexts it frees.
bool ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            ok = true;  // another part of the process has set it up
            return;
        }
        if (gcry_check_version("1.8.0") == nullptr) return;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ok = true;
    });
    return ok;
}

bool hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::span<std::uint8_t, kSha256Bytes> out) {
    return hmacOfParts(key, {data}, out);
}

bool hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.empty() || out.size() > 255 * kSha256Bytes) return false;
    // Extract. A missing salt is a hash length of zeros.
    const std::array<std::uint8_t, kSha256Bytes> zeros{};
    SecretBytes prk(kSha256Bytes);
    if (!hmacOfParts(salt.empty() ? std::span<const std::uint8_t>(zeros) : salt, {ikm},
                     std::span<std::uint8_t, kSha256Bytes>(prk.data(), kSha256Bytes))) {
        return false;
    }
    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), with T(0) empty.
    SecretBytes previous(kSha256Bytes);
    SecretBytes block(kSha256Bytes);
    std::size_t done = 0;
    for (std::uint8_t i = 1; done < out.size(); ++i) {
        const std::array<std::uint8_t, 1> counter{i};
        const std::span<const std::uint8_t> chained(previous.data(), i == 1 ? 0 : kSha256Bytes);
        if (!hmacOfParts(prk.bytes(), {chained, info, counter},
                         std::span<std::uint8_t, kSha256Bytes>(block.data(), kSha256Bytes))) {
            secureZero(out.data(), out.size());
            return false;
        }
        const std::size_t take = std::min(kSha256Bytes, out.size() - done);
        std::copy_n(block.data(), take, out.data() + done);
        done += take;
        std::swap(previous, block);
    }
    return true;
}

}  // namespace quorlen::gcrypt
