#pragma once
// A text held as Unicode code points in locked memory, for the key field.

#include <QStringView>

#include <cstddef>

#include "platform/secret_bytes.h"

namespace quorlen {

// The code point at `i` in `text`, with `i` stepped past it; an unpaired surrogate (only a
// paste can bring one) reads as U+FFFD.
char32_t codePointAt(QStringView text, qsizetype& i);

// Unicode code points in locked memory. Growing moves them into a larger locked buffer and
// zeroes the old one, so no copy stays behind in freed memory.
class SecretCodePoints {
  public:
    std::size_t size() const { return size_; }
    // Inserts `text` at `position` (clamped to the end), decoded from UTF-16: an unpaired
    // surrogate becomes U+FFFD. Returns how many code points went in.
    std::size_t insert(std::size_t position, QStringView text);
    // Removes up to `count` code points from `position`, zeroing the freed places.
    void erase(std::size_t position, std::size_t count);
    // Zeroes and frees everything.
    void clear();
    // The number of bytes utf8() returns.
    std::size_t utf8Size() const;
    // The UTF-8 encoding in locked memory, the only copy made.
    SecretBytes utf8() const;

  private:
    char32_t* points();
    const char32_t* points() const;
    void reserve(std::size_t count);

    SecretBytes buffer_;
    std::size_t size_ = 0;
};

}  // namespace quorlen
