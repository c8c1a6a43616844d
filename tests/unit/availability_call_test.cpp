// The availability probe's call and its reading of the guard's answer, checked against GIO's
// own reading and writing of D-Bus messages.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/guard_client/availability_call.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/linux/shared/guard_protocol.h"

namespace quorlen::probe {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Serial the probe's call carries; a reply counts as this call's only through its reply-serial
// field, so other calls' replies are built with kSerial + 1.
constexpr std::uint32_t kSerial = 7;

// Serializes with GIO's own writer, the reference the probe's reader is checked against; EXPECT
// rather than ASSERT because a gtest ASSERT cannot sit in a function that returns a value.
Bytes blobOf(GDBusMessage* message) {
    gsize size = 0;
    GError* raw = nullptr;
    guchar* data = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &raw);
    const glib::Error error(raw);
    EXPECT_NE(data, nullptr);
    Bytes blob(data, data + size);
    g_free(data);
    return blob;
}

// A reply to `serial` as the guard's GDBus would send it: a return holding `body` (null for
// none), or an error.
Bytes reply(std::uint32_t serial, GVariant* body, bool error = false,
            GDBusMessageByteOrder order = G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN) {
    // GIO takes NUL-terminated strings, so the protocol constants are copied into std::string
    // first.
    const std::string path(guard::kObjectPath);
    const std::string interface(guard::kInterface);
    glib::Object<GDBusMessage> call(
        g_dbus_message_new_method_call(nullptr, path.c_str(), interface.c_str(), "Available"));
    // GIO copies the call's serial into the reply's reply-serial field, so this is how a case
    // picks which call it answers.
    g_dbus_message_set_serial(call.get(), serial);
    glib::Object<GDBusMessage> answer(error ? g_dbus_message_new_method_error_literal(
                                                  call.get(), "com.quorlen.safe.Error.X", "refused")
                                            : g_dbus_message_new_method_reply(call.get()));
    if (body != nullptr) g_dbus_message_set_body(answer.get(), body);
    // The answer's own serial is fixed and differs from kSerial, so a match can only come through
    // the reply-serial field.
    g_dbus_message_set_serial(answer.get(), 40);
    // Little-endian by default; one case passes big-endian to check that the reader honours the
    // order byte.
    g_dbus_message_set_byte_order(answer.get(), order);
    return blobOf(answer.get());
}

// The call is decoded by GIO rather than compared with fixed bytes, so any valid encoding of the
// same method call passes.
TEST(AvailabilityCall, IsTheGuardsAvailableMethodAsGioReadsIt) {
    const Bytes call = availableCall(kSerial);
    GError* raw = nullptr;
    glib::Object<GDBusMessage> read(g_dbus_message_new_from_blob(
        const_cast<guchar*>(call.data()), call.size(), G_DBUS_CAPABILITY_FLAGS_NONE, &raw));
    const glib::Error error(raw);
    ASSERT_NE(read.get(), nullptr) << (error ? error->message : "");
    EXPECT_EQ(g_dbus_message_get_message_type(read.get()), G_DBUS_MESSAGE_TYPE_METHOD_CALL);
    EXPECT_EQ(g_dbus_message_get_serial(read.get()), kSerial);
    EXPECT_EQ(std::string(g_dbus_message_get_path(read.get())), guard::kObjectPath);
    EXPECT_EQ(std::string(g_dbus_message_get_interface(read.get())), guard::kInterface);
    EXPECT_EQ(std::string(g_dbus_message_get_member(read.get())), "Available");
    EXPECT_EQ(g_dbus_message_get_body(read.get()), nullptr);
    EXPECT_EQ(g_dbus_message_get_flags(read.get()), G_DBUS_MESSAGE_FLAGS_NONE);
    // Whole, as the guard frames what it reads.
    EXPECT_EQ(guard::declaredMessageBytes(std::span(call).first<16>()), call.size());
    // The first 16 bytes are the fixed D-Bus header plus the header-field array length; both the
    // guard's framing and the probe's messageLength must derive the full size from them alone.
    EXPECT_EQ(messageLength(std::span(call).first<16>()), call.size());
}

TEST(AvailabilityCall, ReadsTheAnswer) {
    struct Case {
        const char* name;
        Bytes message;
        Answer answer;
    };
    const Case cases[] = {
        {"true", reply(kSerial, g_variant_new("(b)", TRUE)), Answer::yes},
        {"false", reply(kSerial, g_variant_new("(b)", FALSE)), Answer::no},
        {"true, big-endian",
         reply(kSerial, g_variant_new("(b)", TRUE), false, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN),
         Answer::yes},
        {"an error", reply(kSerial, nullptr, true), Answer::refused},
        {"another call's reply", reply(kSerial + 1, g_variant_new("(b)", TRUE)), Answer::unrelated},
        {"another call's error", reply(kSerial + 1, nullptr, true), Answer::unrelated},
        {"a reply without a body", reply(kSerial, nullptr), Answer::malformed},
        {"a reply of a string", reply(kSerial, g_variant_new("(s)", "true")), Answer::malformed},
        {"a reply of two booleans", reply(kSerial, g_variant_new("(bb)", TRUE, TRUE)),
         Answer::malformed},
        {"nothing", {}, Answer::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answerTo(kSerial, c.message), c.answer);
        // messageLength needs the 16-byte header, so only the empty "nothing" case skips the
        // framing check.
        if (c.message.size() >= 16) {
            EXPECT_EQ(messageLength(std::span(c.message).first<16>()), c.message.size());
        }
    }
}

TEST(AvailabilityCall, ABrokenAnswerIsNeverAYes) {
    const Bytes good = reply(kSerial, g_variant_new("(b)", TRUE));
    // Every shorter or longer run of bytes.
    for (std::size_t size = 0; size < good.size(); ++size) {
        // Each proper prefix, from size 0 (the same as the "nothing" case) up to one byte short,
        // must be malformed.
        EXPECT_EQ(answerTo(kSerial, std::span(good).first(size)), Answer::malformed) << size;
    }
    Bytes longer = good;
    // One trailing byte beyond the declared length is refused too.
    longer.push_back(0);
    EXPECT_EQ(answerTo(kSerial, longer), Answer::malformed);
    // A boolean other than 0 or 1.
    Bytes two = good;
    // The body is one D-Bus boolean, a 32-bit value ending the message; in this little-endian
    // reply its low byte sits four bytes from the end.
    two[two.size() - 4] = 2;
    EXPECT_EQ(answerTo(kSerial, two), Answer::malformed);
    // The same bytes as a signal: not a reply at all.
    Bytes signal = good;
    // Byte 1 of a D-Bus header is the message type, and 4 is a signal, so this is unrelated rather
    // than malformed.
    signal[1] = 4;
    EXPECT_EQ(answerTo(kSerial, signal), Answer::unrelated);
}

TEST(AvailabilityCall, TakesNoMessageItCannotHold) {
    Bytes header = reply(kSerial, g_variant_new("(b)", TRUE));
    // Only the fixed header is kept, since messageLength reads nothing more.
    header.resize(16);
    Bytes huge = header;
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;  // header fields of 4 GiB
    // Zero is how messageLength refuses a header; here the field-array length alone is more than
    // can be held.
    EXPECT_EQ(messageLength(std::span(huge).first<16>()), 0U);
    Bytes order = header;
    // Byte 0 is the byte-order mark, which D-Bus allows only as 'l' or 'B'.
    order[0] = 'X';
    EXPECT_EQ(messageLength(std::span(order).first<16>()), 0U);
    Bytes version = header;
    // Byte 3 is the protocol version, which D-Bus fixes at 1.
    version[3] = 2;
    EXPECT_EQ(messageLength(std::span(version).first<16>()), 0U);
}

}  // namespace
}  // namespace quorlen::probe
