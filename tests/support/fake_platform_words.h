#pragma once

#include "platform/platform_words.h"

namespace quorlen::testing {

// The words of a Mac, the platform the window's texts were first written for; the unit tests
// compare them character for character.
const PlatformWords& macPlatformWords();

}  // namespace quorlen::testing
