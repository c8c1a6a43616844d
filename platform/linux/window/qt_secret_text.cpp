/*
 * Computes the UTF-8 form of UTF-16 text in two passes over the same text: one counts bytes, one
 * writes them. This lets the locked buffer be sized exactly before any byte goes in. utf8Size and
 * encodeUtf8 sort each UTF-16 unit the same way: ASCII, two bytes, a valid surrogate pair, or
 * three bytes with an unpaired surrogate counted and written as U+FFFD. That matching is what
 * keeps the writer inside the buffer.
 */
#include "platform/linux/window/qt_secret_text.h"

#include <QChar>

#include <cstdint>

namespace quorlen {

// Example: "aé€" followed by one emoji stored as a surrogate pair counts 1 + 2 + 3 + 4 = 10 bytes.
std::size_t utf8Size(QStringView text) {
    std::size_t size = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            size += 1;
        } else if (unit < 0x800) {
            size += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                   QChar::isLowSurrogate(text[i + 1].unicode())) {
            size += 4;
            // The low surrogate was counted with the pair, so it is skipped here; encodeUtf8 skips
            // it the same way.
            ++i;
        } else {
            size += 3;  // a BMP character, or U+FFFD for an unpaired surrogate
        }
    }
    return size;
}

namespace {

// Encodes `text` into `out`, which holds utf8Size(text) bytes.
void encodeUtf8(QStringView text, std::uint8_t* out) {
    // Writes one code point as 1 to 4 bytes and advances out past them; for example U+20AC becomes
    // E2 82 AC.
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            *out++ = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            put(QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            put(0xFFFD);
        } else {
            put(unit);
        }
    }
}

}  // namespace

SecretBytes utf8Secret(QStringView text) {
    SecretBytes bytes(utf8Size(text));
    // An empty text gives an empty buffer, and no encoding pass runs.
    if (!bytes.empty()) encodeUtf8(text, bytes.data());
    return bytes;
}

}  // namespace quorlen
