/*
 * Tests the guard's limits on its callers and their traffic: which held connection admit() closes
 * so a newcomer fits within 2 per account and 4 in all, how many callers a descriptor limit leaves
 * room for, and how LogAllowance rations log lines per period. It then drives HandshakeServer
 * through the authentication talk, whole or a few bytes at a time, checking its answers, its final
 * state and the bytes left after BEGIN. Last, declaredMessageBytes reads a message's full length
 * from its 16-byte header, and MessageFraming follows a stream of messages until a header declares
 * more than its bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guard/caller_limits.h"
#include "guard/wire_bounds.h"
#include "platform/linux/shared/guard_protocol.h"

namespace quorlen::guard {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- Which connection gives way ------------------------------------------------------

constexpr uid_t kOwner = 1000;
constexpr uid_t kOther = 1001;
constexpr uid_t kThird = 1002;

// One admission scenario: the connections already held, the newcomer's account, whether admit lets
// it in, and the id of the connection to close first, empty when nothing has to close.
struct AdmissionCase {
    const char* name;
    std::vector<HeldConnection> held;
    uid_t newcomer;
    bool admitted;
    std::optional<std::uint64_t> closeFirst;
};

TEST(CallerLimits, TheConnectionThatGivesWay) {
    // At most 2 per account and 4 in all. {id, account, waiting, lastUse}.
    const std::vector<AdmissionCase> cases = {
        {"room for it", {{1, kOwner, false, 1}, {2, kOther, false, 2}}, kOwner, true, {}},
        {"its account's idlest goes, not another's nor one in a call",
         {{1, kOther, false, 1}, {2, kOwner, true, 2}, {3, kOwner, false, 3}},
         kOwner,
         true,
         3},
        {"its account's connections all in calls",
         {{1, kOther, false, 1}, {2, kOwner, true, 2}, {3, kOwner, true, 3}},
         kOwner,
         false,
         {}},
        {"all places taken: the largest holder's idlest goes",
         {{1, kOwner, false, 1},
          {2, kOther, false, 2},
          {3, kOther, false, 3},
          {4, kThird, false, 4}},
         kOwner,
         true,
         2},
        {"the largest holder all in calls: the next larger's idlest",
         {{1, kOther, true, 1}, {2, kOther, true, 2}, {3, kThird, false, 3}, {4, kThird, false, 4}},
         kOwner,
         true,
         3},
        {"all places taken, none holds more: its own idlest",
         {{1, kOwner, false, 5},
          {2, kOther, false, 1},
          {3, kThird, false, 2},
          {4, kThird + 1, false, 3}},
         kOwner,
         true,
         1},
        {"all places taken, nothing idle",
         {{1, kOther, true, 1}, {2, kOther, true, 2}, {3, kThird, true, 3}, {4, kThird, true, 4}},
         kOwner,
         false,
         {}},
        {"a new account when others each hold one more",
         {{1, kOther, true, 1},
          {2, kOther, false, 2},
          {3, kThird, false, 3},
          {4, kOwner, false, 4}},
         kOwner + 10,
         true,
         2},
    };
    for (const AdmissionCase& c : cases) {
        // The idlest is the smallest lastUse among connections not waiting in a call. In "all
        // places taken", kOther holds 2 of the 4 places, so its idle connection 2 (lastUse 2) goes
        // before 3 (lastUse 3); in "a new account", kOther's connection 1 is in a call, so 2 goes.
        const Admission admission = admit(c.held, c.newcomer, 2, 4);
        EXPECT_EQ(admission.admitted, c.admitted) << c.name;
        EXPECT_EQ(admission.closeFirst, c.closeFirst) << c.name;
    }
}

// The caller count is the open-file limit less kReservedDescriptors: 256 leaves 256 -
// kReservedDescriptors callers, a limit at or below the reserve leaves 0, and the kOpenFiles limit
// gives exactly kMaximumCallers.
TEST(CallerLimits, CapacityLeavesTheGuardItsOwnDescriptors) {
    EXPECT_EQ(callerCapacity(kOpenFiles), kMaximumCallers);
    EXPECT_EQ(callerCapacity(256), 256 - kReservedDescriptors);
    EXPECT_EQ(callerCapacity(kReservedDescriptors), 0U);
    EXPECT_EQ(callerCapacity(0), 0U);
}

// With 2 lines per period of 60, the period that starts at 100 lets 100 and 110 through and
// refuses 120 and 159. takeLeftOut reports those 2 and resets its count, and 160, a full 60 after
// 100, falls in a new period.
TEST(CallerLimits, LogAllowanceCountsWhatItLeavesOut) {
    LogAllowance allowance(2, 60);
    EXPECT_TRUE(allowance.allow(100));
    EXPECT_TRUE(allowance.allow(110));
    EXPECT_FALSE(allowance.allow(120));
    EXPECT_FALSE(allowance.allow(159));
    EXPECT_EQ(allowance.takeLeftOut(), 2U);
    EXPECT_EQ(allowance.takeLeftOut(), 0U);
    // A new period lets lines through again.
    EXPECT_TRUE(allowance.allow(160));
}

// ---- The handshake -------------------------------------------------------------------

constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";

// Feeds `sent` in pieces of `piece` bytes; returns all the answers.
std::string talk(HandshakeServer& server, std::string_view sent, std::size_t piece) {
    std::string answers;
    // The last piece may be shorter, since substr clips it; the answers of all pieces are joined,
    // so a whole run and a byte-by-byte run must produce the same text.
    for (std::size_t at = 0; at < sent.size(); at += piece) {
        answers += server.take(bytesOf(sent.substr(at, piece)));
    }
    return answers;
}

// The NUL is the credentials byte. A bare AUTH is answered with the mechanisms on offer, AUTH
// EXTERNAL with the hex identity of user 1000 gets OK and the GUID, NEGOTIATE_UNIX_FD is refused
// with an ERROR, and BEGIN gets no answer; what follows BEGIN is kept in rest().
TEST(Handshake, AClientsConversationWholeOrByteByByte) {
    // As GDBus's client speaks it, with the first message's bytes right after BEGIN.
    const std::string conversation = std::string("\0AUTH\r\n", 7) +
                                     "AUTH EXTERNAL 31303030\r\n"
                                     "NEGOTIATE_UNIX_FD\r\n"
                                     "BEGIN\r\nl\x01";
    for (const std::size_t piece : {conversation.size(), std::size_t{1}}) {
        HandshakeServer server(1000, kGuid, kMaximumHandshakeBytes);
        const std::string answers = talk(server, conversation, piece);
        EXPECT_EQ(answers, std::string("REJECTED EXTERNAL\r\nOK ") + kGuid +
                               "\r\nERROR \"no descriptor passing\"\r\n")
            << piece;
        EXPECT_EQ(server.state(), HandshakeServer::State::finished);
        EXPECT_EQ(server.rest(), bytesOf("l\x01"));
    }
}

// AUTH EXTERNAL without an identity is answered with DATA, an empty DATA line is then accepted
// with OK, and BEGIN finishes the talk without an answer.
TEST(Handshake, AnIdentityGivenInData) {
    HandshakeServer server(1000, kGuid, kMaximumHandshakeBytes);
    EXPECT_EQ(talk(server, std::string("\0AUTH EXTERNAL\r\n", 16), 64), "DATA\r\n");
    EXPECT_EQ(talk(server, "DATA\r\n", 64), std::string("OK ") + kGuid + "\r\n");
    EXPECT_EQ(talk(server, "BEGIN\r\n", 64), "");
    EXPECT_EQ(server.state(), HandshakeServer::State::finished);
}

// Protocol breaks such as a missing NUL, BEGIN before OK or an overlong line end in failed, while
// an identity or mechanism that is only refused is answered with REJECTED EXTERNAL and the server
// keeps talking, so the client may try again.
TEST(Handshake, WhatItRefuses) {
    struct Case {
        const char* name;
        std::string sent;
        std::string answers;
        HandshakeServer::State state;
    };
    using enum HandshakeServer::State;
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"no credentials byte first", "AUTH\r\n", "", failed},
        {"another user's identity", nul + "AUTH EXTERNAL 30\r\n", "REJECTED EXTERNAL\r\n", talking},
        {"an identity that is not hex", nul + "AUTH EXTERNAL 3x3030\r\n", "REJECTED EXTERNAL\r\n",
         talking},
        {"another mechanism", nul + "AUTH DBUS_COOKIE_SHA1 31\r\n", "REJECTED EXTERNAL\r\n",
         talking},
        {"BEGIN before OK", nul + "BEGIN\r\n", "ERROR\r\n", failed},
        {"a line that never ends", nul + "AUTH EXTERNAL " + std::string(2000, '3'), "", failed},
        {"short lines that never end the talk",
         nul +
             [] {
                 // With the NUL, 200 lines of 6 bytes come to 1,201 bytes, so the talk outgrows
                 // its byte bound without ever reaching BEGIN.
                 std::string lines;
                 for (int i = 0; i < 200; ++i) lines += "AUTH\r\n";
                 return lines;
             }(),
         [] {
             std::string answers;
             // 1 + 170 lines of 6 bytes fit in 1,024 bytes.
             for (int i = 0; i < 170; ++i) answers += "REJECTED EXTERNAL\r\n";
             return answers;
         }(),
         failed},
    };
    for (const Case& c : cases) {
        HandshakeServer server(1000, kGuid, kMaximumHandshakeBytes);
        // Each case is fed in 7-byte pieces, so lines are split across calls.
        EXPECT_EQ(talk(server, c.sent, 7), c.answers) << c.name;
        EXPECT_EQ(server.state(), c.state) << c.name;
    }
}

// ---- Message framing -----------------------------------------------------------------

// A message header: endianness, type, flags, version, body length, serial, fields length.
Bytes header(char endianness, std::uint32_t body, std::uint32_t fields) {
    // The 16 fixed header bytes: endianness, type 1, flags 0, version 1, then body length, serial
    // 7 and fields length as 4-byte numbers.
    Bytes out = {static_cast<std::uint8_t>(endianness), 1, 0, 1};
    const auto put = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            // 'l' writes the least significant byte first, anything else the most significant
            // first; for 'l', a body of 100 is written as 64 00 00 00.
            const int shift = endianness == 'l' ? 8 * i : 8 * (3 - i);
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    put(body);
    put(7);
    put(fields);
    return out;
}

// The declared length is the 16-byte header plus the fields, padded up to a multiple of 8, plus
// the body: fields of 13 give 16 + 13 = 29, padded to 32, plus 100 gives 132. The largest case
// needs 64-bit arithmetic, since it overflows 32 bits.
TEST(MessageFraming, DeclaredLengths) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::uint64_t> length;
    };
    const std::vector<Case> cases = {
        {"little endian, fields padded to 8", header('l', 100, 13), 32 + 100},
        {"big endian", header('B', 100, 16), 32 + 100},
        {"no fields, no body", header('l', 0, 0), 16},
        {"the largest a header can say", header('l', 0xffffffffU, 0xffffffffU),
         (16 + 0xffffffffULL + 7) / 8 * 8 + 0xffffffffULL},
        {"not a message", Bytes(16, 'x'), std::nullopt},
        {"message type 0",
         [] {
             Bytes bytes = header('l', 0, 0);
             bytes[1] = 0;
             return bytes;
         }(),
         std::nullopt},
        {"protocol version 2",
         [] {
             Bytes bytes = header('l', 0, 0);
             bytes[3] = 2;
             return bytes;
         }(),
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Only the fixed 16-byte header is passed, which is all the length needs.
        EXPECT_EQ(declaredMessageBytes(std::span<const std::uint8_t, 16>(c.bytes.data(), 16)),
                  c.length)
            << c.name;
    }
}

// Bytes of one whole message of `total` bytes (its fields empty).
Bytes message(std::uint32_t total) {
    // With empty fields, the declared length equals total, so total must be at least 16.
    Bytes out = header('l', total - 16, 0);
    out.resize(total, 0xa5);
    return out;
}

// The 16-, 100-, 1024- and 500-byte messages all fit the bound, the 1024-byte one exactly; the
// header that follows declares 1025.
TEST(MessageFraming, FailsAtTheHeaderThatDeclaresTooMuch) {
    constexpr std::size_t kBound = 1024;
    Bytes stream;
    for (const std::uint32_t total : {16U, 100U, 1024U, 500U}) {
        const Bytes one = message(total);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    const std::size_t within = stream.size();
    const Bytes over = header('l', 1025 - 16, 0);  // one byte too many; its body never sent
    stream.insert(stream.end(), over.begin(), over.end());

    for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
        MessageFraming framing(kBound);
        std::size_t failedAt = 0;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t length = std::min(piece, stream.size() - at);
            if (!framing.follow(std::span(stream).subspan(at, length))) {
                // failedAt is the end of the piece that follow() refused.
                failedAt = at + length;
                break;
            }
        }
        // It fails with the piece that completes the long message's header, not before.
        EXPECT_GT(failedAt, within) << piece;
        // When the stream is fed whole, it can fail only at its end; otherwise the failing piece
        // must end no later than one piece past the long message's 16 header bytes.
        EXPECT_LE(failedAt, piece == stream.size() ? stream.size() : within + 16 + piece) << piece;
        // And stays failed.
        EXPECT_FALSE(framing.follow(message(16))) << piece;
    }
}

TEST(MessageFraming, BytesThatDoNotStartAMessage) {
    MessageFraming framing(kMaximumMessageBytes);
    EXPECT_TRUE(framing.follow(message(64)));
    // After a whole message, text whose first byte is no endianness mark is refused as the start
    // of the next message.
    EXPECT_FALSE(framing.follow(bytesOf("AUTH EXTERNAL 31303030\r\n")));
}

}  // namespace
}  // namespace quorlen::guard
