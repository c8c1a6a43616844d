/*
 * Holds a secret text as UTF-32 code points in one SecretBytes buffer: UTF-16 from Qt goes in,
 * UTF-8 comes out. insert decodes its text twice, once to count and once to write, growing the
 * buffer through reserve in between; erase shifts the tail down and zeroes what it vacates.
 * utf8Size and utf8 share utf8Width, so the output is sized exactly.
 */
#include "platform/linux/window/secret_code_points.h"

#include <QChar>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorlen {

namespace {

constexpr std::size_t kFirstCapacity = 1024;  // code points: one page

// UTF-8 byte length by range: U+0041 takes 1, U+00E9 takes 2, U+FFFD takes 3, U+1F600 takes 4.
std::size_t utf8Width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

// Needs `i` below text.size(). A high surrogate followed by a low one joins into one code point
// and steps `i` by 2, as D83D DE00 gives U+1F600; any other unit steps by 1.
char32_t codePointAt(QStringView text, qsizetype& i) {
    const char16_t unit = text[i].unicode();
    if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
        QChar::isLowSurrogate(text[i + 1].unicode())) {
        const char32_t c = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
        i += 2;
        return c;
    }
    ++i;
    return QChar::isSurrogate(unit) ? char32_t{0xFFFD} : char32_t{unit};
}

char32_t* SecretCodePoints::points() { return reinterpret_cast<char32_t*>(buffer_.data()); }

const char32_t* SecretCodePoints::points() const {
    return reinterpret_cast<const char32_t*>(buffer_.data());
}

// Doubles from the larger of twice the capacity and 1024 until `count` fits: from 1024 places, a
// request for 3000 gets 2048, then 4096.
void SecretCodePoints::reserve(std::size_t count) {
    const std::size_t capacity = buffer_.size() / sizeof(char32_t);
    if (count <= capacity) return;
    std::size_t grown = std::max(capacity * 2, kFirstCapacity);
    while (grown < count) grown *= 2;
    SecretBytes larger(grown * sizeof(char32_t));
    if (size_ > 0) std::memcpy(larger.data(), buffer_.data(), size_ * sizeof(char32_t));
    buffer_ = std::move(larger);  // the old buffer is zeroed as it goes
}

std::size_t SecretCodePoints::insert(std::size_t position, QStringView text) {
    position = std::min(position, size_);
    std::size_t count = 0;
    for (qsizetype i = 0; i < text.size();) {
        codePointAt(text, i);
        ++count;
    }
    // Empty text returns before reserve, so it allocates nothing.
    if (count == 0) return 0;
    reserve(size_ + count);
    char32_t* p = points();
    std::memmove(p + position + count, p + position, (size_ - position) * sizeof(char32_t));
    std::size_t at = position;
    for (qsizetype i = 0; i < text.size();) p[at++] = codePointAt(text, i);
    size_ += count;
    return count;
}

// With 5 places, erase(3, 10) cuts `count` to 2, moves nothing, and zeroes places 3 and 4.
void SecretCodePoints::erase(std::size_t position, std::size_t count) {
    if (position >= size_) return;
    count = std::min(count, size_ - position);
    char32_t* p = points();
    std::memmove(p + position, p + position + count, (size_ - position - count) * sizeof(char32_t));
    size_ -= count;
    // The places past the new end still hold moved or removed code points.
    secureZero(p + size_, count * sizeof(char32_t));
}

void SecretCodePoints::clear() {
    buffer_.release();
    size_ = 0;
}

std::size_t SecretCodePoints::utf8Size() const {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < size_; ++i) bytes += utf8Width(points()[i]);
    return bytes;
}

// No surrogate reaches this switch: insert stored U+FFFD in place of each one.
SecretBytes SecretCodePoints::utf8() const {
    SecretBytes out(utf8Size());
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < size_; ++i) {
        const char32_t c = points()[i];
        switch (utf8Width(c)) {
            case 1:
                *o++ = static_cast<std::uint8_t>(c);
                break;
            case 2:
                *o++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
                *o++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
                break;
            case 3:
                *o++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
                *o++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
                *o++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
                break;
            default:
                *o++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
                *o++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
                *o++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
                *o++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
                break;
        }
    }
    return out;
}

}  // namespace quorlen
