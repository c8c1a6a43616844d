#pragma once

// UTF-8 from a Qt text field's UTF-16 buffer, written straight into locked memory: Qt's own
// toUtf8 would leave a copy of the key in an ordinary heap buffer.

#include <QStringView>

#include <cstddef>

#include "platform/secret_bytes.h"

namespace quorlen {

// The number of UTF-8 bytes of `text`; an unpaired surrogate counts as U+FFFD.
std::size_t utf8Size(QStringView text);

// The UTF-8 encoding of `text` in locked memory, with no other copy made; empty for an empty
// text. An unpaired surrogate (only a paste can bring one) becomes U+FFFD, the replacement
// character, where Qt's toUtf8 writes '?'.
SecretBytes utf8Secret(QStringView text);

}  // namespace quorlen
