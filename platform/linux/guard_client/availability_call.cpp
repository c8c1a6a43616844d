/*
 * Writes the probe's single D-Bus call to the guard's Available method as raw bytes, and judges a
 * received message against it. Writer appends little-endian values with the protocol's alignment,
 * counted from the message's first byte. Reader walks a received message in either byte order and
 * returns nothing for any read past the end. answerTo checks that the declared length matches the
 * bytes, reads each header field while keeping the reply serial and body signature, then reads the
 * one boolean body.
 */
#include "platform/linux/guard_client/availability_call.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/shared/guard_protocol.h"

namespace quorlen::probe {
namespace {

// D-Bus wire values: message types, and header field codes where 5 is the reply serial and 8 the
// body signature.
constexpr std::uint8_t kMethodCall = 1;
constexpr std::uint8_t kMethodReturn = 2;
constexpr std::uint8_t kError = 3;
constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::uint8_t kFieldPath = 1;
constexpr std::uint8_t kFieldInterface = 2;
constexpr std::uint8_t kFieldMember = 3;
constexpr std::uint8_t kFieldReplySerial = 5;
constexpr std::uint8_t kFieldSignature = 8;
// The guard's replies are a few dozen bytes; nothing longer is read.
constexpr std::size_t kLongestMessage = std::size_t{64} * 1024;

class Writer {
  public:
    void byte(std::uint8_t value) { out_.push_back(value); }
    void pad(std::size_t to) {
        while (out_.size() % to != 0) out_.push_back(0);
    }
    void u32(std::uint32_t value) {
        pad(4);
        for (int shift = 0; shift < 32; shift += 8) byte(static_cast<std::uint8_t>(value >> shift));
    }
    // A D-Bus string is a 32-bit length, the bytes and a NUL the length leaves out: "ab" written
    // at offset 16 gives 02 00 00 00 'a' 'b' 00.
    void string(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        out_.insert(out_.end(), text.begin(), text.end());
        byte(0);
    }
    // A header field holding a string-like value of the one-letter type `type`.
    void field(std::uint8_t code, char type, std::string_view value) {
        // Each header field is a struct, so it starts on an 8-byte boundary; after the code comes
        // its variant signature, a one-byte length (1), the type letter and a NUL.
        pad(8);
        byte(code);
        byte(1);
        byte(static_cast<std::uint8_t>(type));
        byte(0);
        string(value);
    }
    std::vector<std::uint8_t>& bytes() { return out_; }

  private:
    std::vector<std::uint8_t> out_;
};

class Reader {
  public:
    Reader(std::span<const std::uint8_t> data, bool little) : data_(data), little_(little) {}

    std::size_t at() const { return at_; }
    void seek(std::size_t at) { at_ = at; }
    // Rounds up, e.g. 13 to 8 gives 16; false when that passes the end, so no later read starts
    // beyond the data.
    bool align(std::size_t to) {
        at_ = (at_ + to - 1) / to * to;
        return at_ <= data_.size();
    }
    std::optional<std::uint8_t> byte() {
        if (at_ >= data_.size()) return std::nullopt;
        return data_[at_++];
    }
    std::optional<std::uint32_t> u32() {
        if (!align(4) || data_.size() - at_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint32_t part = data_[at_ + i];
            value |= little_ ? part << (8 * i) : part << (8 * (3 - i));
        }
        at_ += 4;
        return value;
    }
    // A string, object path or signature: `length` bytes and a closing NUL.
    std::optional<std::string_view> text(std::optional<std::uint32_t> length) {
        // The at_ check comes first so the subtraction cannot wrap; the strict <= leaves room for
        // the NUL after `length` bytes.
        if (!length || at_ > data_.size() || data_.size() - at_ <= *length ||
            data_[at_ + *length] != 0) {
            return std::nullopt;
        }
        const std::string_view value(reinterpret_cast<const char*>(data_.data() + at_), *length);
        at_ += *length + 1;
        return value;
    }
    std::optional<std::string_view> signature() {
        // A signature's length is a single byte, with no alignment before it.
        const std::optional<std::uint8_t> length = byte();
        return length ? text(*length) : std::nullopt;
    }

  private:
    std::span<const std::uint8_t> data_;
    bool little_;
    std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> availableCall(std::uint32_t serial) {
    Writer w;
    w.byte('l');
    w.byte(kMethodCall);
    w.byte(0);  // flags: a reply is wanted
    w.byte(kProtocolVersion);
    w.u32(0);  // no body
    w.u32(serial);
    // Patched at offset 12 once the fields are written.
    w.u32(0);  // the header fields' length, set below
    w.field(kFieldPath, 'o', guard::kObjectPath);
    w.field(kFieldInterface, 's', guard::kInterface);
    w.field(kFieldMember, 's', guard::kAvailable.name);
    std::vector<std::uint8_t>& out = w.bytes();
    // Counts from the end of the 16-byte fixed header to the last field's end, before the closing
    // padding.
    const auto fields = static_cast<std::uint32_t>(out.size() - 16);
    for (std::size_t i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(fields >> (8 * i));
    // The body is empty, but the header must still end on an 8-byte boundary.
    w.pad(8);
    return std::move(out);
}

std::size_t messageLength(std::span<const std::uint8_t, 16> header) {
    const std::optional<std::uint64_t> length = guard::declaredMessageBytes(header);
    return length && *length <= kLongestMessage ? static_cast<std::size_t>(*length) : 0;
}

Answer answerTo(std::uint32_t serial, std::span<const std::uint8_t> message) {
    if (message.size() < 16 || messageLength(message.first<16>()) != message.size()) {
        return Answer::malformed;
    }
    const std::uint8_t type = message[1];
    Reader r(message, message[0] == 'l');
    r.seek(12);
    // Read at offset 12 in the message's own byte order.
    const std::size_t fieldsEnd = 16 + r.u32().value_or(0);
    std::optional<std::uint32_t> replySerial;
    std::string_view signature;
    while (r.at() < fieldsEnd) {
        if (!r.align(8)) return Answer::malformed;
        const std::optional<std::uint8_t> code = r.byte();
        const std::optional<std::string_view> kind = r.signature();
        // Only one-letter field types are understood; anything else makes the message malformed.
        if (!code || !kind || kind->size() != 1) return Answer::malformed;
        switch ((*kind)[0]) {
            case 'u': {
                const std::optional<std::uint32_t> value = r.u32();
                if (!value) return Answer::malformed;
                if (*code == kFieldReplySerial) replySerial = value;
                break;
            }
            case 's':
            case 'o':
                if (!r.text(r.u32())) return Answer::malformed;
                break;
            case 'g': {
                const std::optional<std::string_view> value = r.signature();
                if (!value) return Answer::malformed;
                if (*code == kFieldSignature) signature = *value;
                break;
            }
            default:
                return Answer::malformed;
        }
        // A field may not run past the length the header gave for all fields.
        if (r.at() > fieldsEnd) return Answer::malformed;
    }
    // An absent reply serial compares unequal to `serial`, so such messages, like signals and
    // calls, count as unrelated.
    if (replySerial != serial || (type != kMethodReturn && type != kError)) {
        return Answer::unrelated;
    }
    if (type == kError) return Answer::refused;
    // The reply's body: one boolean, four bytes after the header's padding.
    if (!r.align(8) || signature != "b" || message.size() - r.at() != 4) return Answer::malformed;
    const std::optional<std::uint32_t> value = r.u32();
    // A D-Bus boolean is 0 or 1; any other value is malformed.
    if (value == 1U) return Answer::yes;
    if (value == 0U) return Answer::no;
    return Answer::malformed;
}

}  // namespace quorlen::probe
