/*
 * Tests sealing a secret under a 32-byte device key that is bound to a uid, service, account and
 * stored name, and opening it back. Sealed bytes start with a version byte; version 2 then holds a
 * two-byte name length, the name, the nonce, the ciphertext and the tag, and version 1 carries no
 * name. The cases cover round trips across sizes, a fixed first-format sample, each binding and
 * byte whose change must stop opening, the length bounds, what sealWithDeviceKey refuses, and
 * fresh nonces. Opened holds either the secret and name or an OpenFailure telling corrupt from
 * invalid.
 */
#include "guard/sealing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/shared/guard_protocol.h"
#include "tests/support/hex.h"

namespace quorlen::guard {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kUid = 1000;
constexpr std::string_view kService = "com.quorlen.safe";
constexpr std::string_view kAccount = "0F3A8C2E-6B1D-4E7F-9A05-C4D2E1B7A390";
// The escapes are multibyte in UTF-8, so kName.size() counts bytes, not characters.
constexpr std::string_view kName = "Backup \u2014 \u201cmain\u201d key";

SecretBytes deviceKey(std::size_t size = 32, std::uint8_t first = 0) {
    SecretBytes key(size);
    // Byte i holds first + i, so first 1 gives another key of the same size, and any size other
    // than 32 gives a key that sealing refuses.
    for (std::size_t i = 0; i < size; ++i) key.data()[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

Bytes secretOf(std::size_t size) {
    Bytes secret(size);
    // i * 31 + 7 wraps in a byte, giving a varied pattern: 7, 38, 69 and so on.
    for (std::size_t i = 0; i < size; ++i) secret[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return secret;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

using quorlen::testing::fromHex;

std::optional<Bytes> sealAs(std::string_view name, std::span<const std::uint8_t> secret) {
    return sealWithDeviceKey(deviceKey(), kUid, kService, kAccount, name, secret);
}

Opened openAsSealed(std::span<const std::uint8_t> sealed) {
    return openWithDeviceKey(deviceKey(), kUid, kService, kAccount, sealed);
}

// Where the nonce of bytes sealed as kName starts: after the version, the name's length and
// the name.
constexpr std::size_t kNonceAt = 1 + 2 + kName.size();

TEST(Sealing, RoundTripsFromOneByteToTheLargestSecretWithTheName) {
    // A name of exactly kMaximumNameBytes is the largest allowed; one byte more is refused further
    // down.
    const std::string longestName(kMaximumNameBytes, 'n');
    for (std::size_t size : {std::size_t{1}, std::size_t{17}, kMaximumSecretBytes}) {
        for (std::string_view name : {kName, std::string_view(), std::string_view(longestName)}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, name of " + std::to_string(name.size()));
            const Bytes secret = secretOf(size);
            const auto sealed = sealAs(name, secret);
            ASSERT_TRUE(sealed);
            // The size is a fixed overhead plus the name and the secret: 17 bytes with an empty
            // name give kSealedOverhead2 + 17.
            EXPECT_EQ(sealed->size(), kSealedOverhead2 + name.size() + size);
            EXPECT_EQ((*sealed)[0], kSealedVersion2);
            const Opened opened = openAsSealed(*sealed);
            ASSERT_TRUE(opened.secret);
            EXPECT_EQ(Bytes(opened.secret->bytes().begin(), opened.secret->bytes().end()), secret);
            EXPECT_EQ(opened.name, std::string(name));
        }
    }
}

// Made once by an implementation of HKDF-SHA256 and AES-256-GCM apart from this one, with
// the nonce A0..AB: keys already in keyrings must keep opening, with no name.
TEST(Sealing, OpensBytesOfTheFirstFormat) {
    const Bytes sealed = fromHex(
        "01a0a1a2a3a4a5a6a7a8a9aaabc55387497c18e6ec94c83e0ca1740bd3fd949908039da2f3201011f03ba4"
        "2ea126c54b1df725e8486013f7574ab3820866");
    const Opened opened = openAsSealed(sealed);
    ASSERT_TRUE(opened.secret);
    EXPECT_EQ(opened.secret->view(), "not a real key: sealing format v1");
    // nullopt rather than an empty string, which tells a first-format item from a version-2 item
    // sealed with an empty name.
    EXPECT_EQ(opened.name, std::nullopt);
}

TEST(Sealing, OpensOnlyUnderTheSameKeyUserServiceAccountAndNameAndUnaltered) {
    const Bytes secret = secretOf(40);
    const auto sealed = sealAs(kName, secret);
    ASSERT_TRUE(sealed);
    const auto flipped = [&](std::size_t at) {
        // Flips one bit in a copy, so each case tests one alteration against the untouched
        // original.
        Bytes bytes = *sealed;
        bytes[at] ^= 0x10;
        return bytes;
    };
    const auto truncated = Bytes(sealed->begin(), sealed->end() - 1);
    auto longer = *sealed;
    longer.push_back(0);
    // Another name in the bytes (the length kept), as a program that edits them would make.
    auto renamed = *sealed;
    // Byte 3 is the name's first byte, after the version and the two length bytes; the length
    // stays right, so only authentication can catch the change.
    renamed[3] = 'b';
    // The name dropped: the bytes as the first format would frame them.
    Bytes unnamed{kSealedVersion1};
    // The version-1 byte followed by the version-2 nonce, ciphertext and tag: a well-formed
    // first-format frame whose bound data lacks the name.
    unnamed.insert(unnamed.end(), sealed->begin() + kNonceAt, sealed->end());

    struct Case {
        const char* what;
        std::function<Opened()> open;
        OpenFailure failure;
    };
    const auto asSealed = [](const Bytes& bytes) {
        // Captures by value, because flipped() and the other builders return temporaries that are
        // gone before the case runs.
        return [bytes] { return openAsSealed(bytes); };
    };
    const Case cases[] = {
        {"another account",
         [&] { return openWithDeviceKey(deviceKey(), kUid, kService, "another-account", *sealed); },
         OpenFailure::corrupt},
        {"another uid",
         [&] { return openWithDeviceKey(deviceKey(), kUid + 1, kService, kAccount, *sealed); },
         OpenFailure::corrupt},
        {"another service",
         [&] {
             return openWithDeviceKey(deviceKey(), kUid, "com.example.other", kAccount, *sealed);
         },
         OpenFailure::corrupt},
        // The service and account are framed, so moving their boundary changes the bytes.
        {"service and account split elsewhere",
         [&] {
             // "com.quorlen.saf" plus "e..." joins into the same text, so only the separate
             // framing of each field makes this fail.
             return openWithDeviceKey(deviceKey(), kUid, "com.quorlen.saf",
                                      "e" + std::string(kAccount), *sealed);
         },
         OpenFailure::corrupt},
        {"another device key",
         [&] { return openWithDeviceKey(deviceKey(32, 1), kUid, kService, kAccount, *sealed); },
         OpenFailure::corrupt},
        {"device key too short",
         [&] { return openWithDeviceKey(deviceKey(31), kUid, kService, kAccount, *sealed); },
         OpenFailure::corrupt},
        {"version bit flipped", asSealed(flipped(0)), OpenFailure::corrupt},
        {"name length bit flipped", asSealed(flipped(2)), OpenFailure::corrupt},
        {"another name", asSealed(renamed), OpenFailure::corrupt},
        {"the name dropped", asSealed(unnamed), OpenFailure::corrupt},
        {"nonce bit flipped", asSealed(flipped(kNonceAt + kNonceBytes - 1)), OpenFailure::corrupt},
        {"ciphertext bit flipped", asSealed(flipped(kNonceAt + kNonceBytes + 20)),
         OpenFailure::corrupt},
        {"tag bit flipped", asSealed(flipped(sealed->size() - 1)), OpenFailure::corrupt},
        {"one byte short", asSealed(truncated), OpenFailure::corrupt},
        {"one byte too many", asSealed(longer), OpenFailure::corrupt},
    };
    // Every case here gives no secret and a corrupt failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Opened opened = c.open();
        EXPECT_FALSE(opened.secret);
        EXPECT_EQ(opened.failure, c.failure);
    }
    ASSERT_TRUE(openAsSealed(*sealed).secret);  // the table altered only copies
}

TEST(Sealing, BytesOfALengthNoFormatHasAreInvalid) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, kSealedOverhead1, kMaximumSealedBytes + 1}) {
        SCOPED_TRACE(size);
        Bytes bytes(size, 0);
        // The version byte is set to 2, so only the length decides the failure.
        if (!bytes.empty()) bytes[0] = kSealedVersion2;
        const Opened opened = openAsSealed(bytes);
        EXPECT_FALSE(opened.secret);
        EXPECT_EQ(opened.failure, OpenFailure::invalid);
    }
    // The bounds themselves are possible lengths: such bytes are merely corrupt.
    for (std::size_t size : {kSealedOverhead1 + 1, kMaximumSealedBytes}) {
        SCOPED_TRACE(size);
        Bytes bytes(size, 0);
        bytes[0] = kSealedVersion2;
        EXPECT_EQ(openAsSealed(bytes).failure, OpenFailure::corrupt);
    }
}

TEST(Sealing, RefusesAnEmptyOrOversizedSecretAnOversizedNameAndAWrongSizedDeviceKey) {
    // An empty span is refused; one byte is the smallest secret the round trip uses.
    EXPECT_FALSE(sealAs(kName, {}));
    EXPECT_FALSE(sealAs(kName, secretOf(kMaximumSecretBytes + 1)));
    EXPECT_FALSE(sealAs(std::string(kMaximumNameBytes + 1, 'n'), secretOf(8)));
    // Only 32-byte device keys seal: 0, 31 and 33 are refused.
    for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(
            sealWithDeviceKey(deviceKey(size), kUid, kService, kAccount, kName, secretOf(8)));
    }
}

TEST(Sealing, EachSealTakesAFreshNonce) {
    const Bytes secret = bytesOf("the same secret twice");
    const auto first = sealAs(kName, secret);
    const auto second = sealAs(kName, secret);
    ASSERT_TRUE(first && second);
    // Compares the nonce slices alone: the same secret and binding must still give different
    // nonces, and so different whole outputs.
    EXPECT_NE(Bytes(first->begin() + kNonceAt, first->begin() + kNonceAt + kNonceBytes),
              Bytes(second->begin() + kNonceAt, second->begin() + kNonceAt + kNonceBytes));
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace quorlen::guard
