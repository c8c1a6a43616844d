// The store's session encryption, between two sessions of our own: the same code on both
// sides, so these tests pin what the service must not be able to trick it into. That it
// speaks the service's dialect is shown by the keychain tests against gnome-keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/shared/session_cipher.h"

namespace quorlen {
namespace {

// Two sessions keyed to each other. One exchange in 256 has a shared secret with a
// leading zero, which agree() refuses; a fresh pair is taken then, as the store does.
std::pair<std::unique_ptr<SessionCipher>, std::unique_ptr<SessionCipher>> agreedPair() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto ours = SessionCipher::begin();
        auto theirs = SessionCipher::begin();
        if (!ours || !theirs) break;
        if (ours->agree(theirs->publicKey()) && theirs->agree(ours->publicKey())) {
            return {std::move(ours), std::move(theirs)};
        }
    }
    ADD_FAILURE() << "no pair of sessions agreed";
    return {};
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(SessionCipher, WhatOneSideEncryptsOnlyTheOtherDecrypts) {
    auto [ours, theirs] = agreedPair();
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->publicKey().size(), 128u);
    // Around the block size, and the longest key the program takes (120 characters, up to
    // four bytes each).
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 480u}) {
        std::vector<std::uint8_t> secret(size);
        for (std::size_t i = 0; i < size; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const auto encrypted = ours->encrypt(secret);
        ASSERT_TRUE(encrypted) << size;
        EXPECT_EQ(encrypted->iv.size(), 16u);
        EXPECT_EQ(encrypted->ciphertext.size(), (size / 16 + 1) * 16) << size;
        const auto decrypted = theirs->decrypt(encrypted->iv, encrypted->ciphertext);
        ASSERT_TRUE(decrypted) << size;
        EXPECT_EQ(std::vector<std::uint8_t>(decrypted->bytes().begin(), decrypted->bytes().end()),
                  secret)
            << size;
    }
    // Each seal has an IV of its own, so equal secrets do not look equal on the bus.
    const auto secret = bytesOf("the same key twice");
    EXPECT_NE(ours->encrypt(secret)->ciphertext, ours->encrypt(secret)->ciphertext);
}

TEST(SessionCipher, RefusesWhatIsNotAWellFormedEncryption) {
    auto [ours, theirs] = agreedPair();
    ASSERT_TRUE(ours && theirs);
    const auto encrypted = ours->encrypt(bytesOf("a master key"));
    ASSERT_TRUE(encrypted);
    std::vector<std::uint8_t> shortIv(encrypted->iv.begin(), encrypted->iv.end() - 1);
    std::vector<std::uint8_t> cut(encrypted->ciphertext.begin(), encrypted->ciphertext.end() - 1);
    EXPECT_FALSE(theirs->decrypt(shortIv, encrypted->ciphertext));
    EXPECT_FALSE(theirs->decrypt(encrypted->iv, cut));
    EXPECT_FALSE(theirs->decrypt(encrypted->iv, {}));

    // A last block whose padding is not PKCS#7 (too long, zero, bytes that disagree): seal
    // 16 bytes that end so, and ask the other side to open the first block alone.
    for (int last : {17, 0, 3}) {
        std::vector<std::uint8_t> block(16, 'x');
        block[15] = static_cast<std::uint8_t>(last);
        const auto tricked = ours->encrypt(block);
        ASSERT_TRUE(tricked);
        const std::vector<std::uint8_t> first(tricked->ciphertext.begin(),
                                              tricked->ciphertext.begin() + 16);
        EXPECT_FALSE(theirs->decrypt(tricked->iv, first)) << last;
    }

    // Before an agreement there is no key to seal or open with.
    auto fresh = SessionCipher::begin();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->encrypt(bytesOf("x")));
    EXPECT_FALSE(fresh->decrypt(encrypted->iv, encrypted->ciphertext));
}

TEST(SessionCipher, RefusesPeerKeysThatGiveAGuessableSecret) {
    // 0, 1, p - 1 and p, and an empty key; p is the group's prime.
    std::vector<std::uint8_t> prime(128, 0xFF);
    const std::vector<std::uint8_t> middle = {
        0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC,
        0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6,
        0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95,
        0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
        0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E,
        0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6,
        0xF4, 0x06, 0xB7, 0xED, 0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F,
        0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81};
    std::copy(middle.begin(), middle.end(), prime.begin() + 8);
    std::vector<std::uint8_t> primeMinusOne = prime;
    primeMinusOne.back() = 0xFE;
    const std::vector<std::vector<std::uint8_t>> keys = {{},
                                                         {0},
                                                         {1},
                                                         std::vector<std::uint8_t>(128, 0),
                                                         primeMinusOne,
                                                         prime,
                                                         std::vector<std::uint8_t>(129, 0xFF)};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto session = SessionCipher::begin();
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->agree(keys[i])) << "key " << i;
        EXPECT_FALSE(session->encrypt(bytesOf("x"))) << "key " << i;
    }
}

}  // namespace
}  // namespace quorlen
