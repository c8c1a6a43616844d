#include "platform/linux/shared/gcrypt.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::gcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

using quorlen::testing::fromHex;

// The SHA-256 cases of RFC 5869: with salt and info, and with neither (as the store's
// session encryption derives its key), each longer than one hash.
TEST(Hkdf, MatchesTheRfcCases) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        const char* okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    ASSERT_TRUE(ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.okm);
        const Bytes expected = fromHex(c.okm);
        Bytes okm(expected.size());
        ASSERT_TRUE(hkdfSha256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), okm));
        EXPECT_EQ(okm, expected);
    }
    Bytes tooLong(255 * kSha256Bytes + 1);
    EXPECT_FALSE(hkdfSha256(fromHex("0b"), {}, {}, tooLong));
}

}  // namespace
}  // namespace quorlen::gcrypt
