/*
 * Provides one fixed set of platform words, built once as a function-local static and returned by
 * reference. Every caller therefore sees the same object for the rest of the program.
 */
#include "tests/support/fake_platform_words.h"

namespace quorlen::testing {

const PlatformWords& macPlatformWords() {
    // U+2019 is part of the texts.
    static const PlatformWords words{
        .heading = "Your most powerful keys stay on this Mac.",
        .explanation =
            "Stored in this device\u2019s protected Keychain, not Quorlen\u2019s servers. Each "
            "copy "
            "requires macOS approval. There is no agent access, cloud sync, or recovery on a "
            "replacement device. Keep an independent recovery copy.",
        .unavailableText =
            "This feature requires the correctly signed, sandboxed Mac app and local device "
            "authentication. It will not fall back to a file or a cloud vault.",
        .addDialogText =
            "This key stays in this Mac\u2019s protected Keychain. Nothing is "
            "uploaded. Keep your own recovery copy before continuing.",
        .addButton = "Store on this Mac",
        .listingFailurePrefix = "Protected Keychain is unavailable (",
        .addFailurePrefix = "Keychain refused the required protection (",
        .deleteFailurePrefix = "Keychain refused the deletion (",
        // A Mac's Keychain keeps nothing it removes.
        .deleteKeptText = "",
    };
    // The reference stays valid because the static object lives until the program exits.
    return words;
}

}  // namespace quorlen::testing
