#pragma once

#include <string>

namespace quorlen {

// The window's texts that name the platform the program runs on: what the device is called,
// where the keys are kept, what approves a copy. The program shows each exactly as given; the
// texts around them are its own.
struct PlatformWords {
    // The window's bold heading.
    std::string heading;
    // The wrapping explanation under the heading.
    std::string explanation;
    // The text of the alert shown when the safe is unavailable at launch.
    std::string unavailableText;
    // The add dialog's informative text.
    std::string addDialogText;
    // The title of the add dialog's button that stores the key.
    std::string addButton;
    // The status line's start when the listing fails; the status and "). Nothing was read."
    // follow.
    std::string listingFailurePrefix;
    // The "Not stored" alert's start when the store refuses a key; the status and "). No file
    // or cloud fallback was used." follow.
    std::string addFailurePrefix;
    // The "Not deleted" alert's start when the store refuses a deletion; the status and ")."
    // follow.
    std::string deleteFailurePrefix;
    // The status line after a deletion the store kept a copy of (see
    // Keychain::keepsRemovedItems); shown whole.
    std::string deleteKeptText;
};

// Returns the words of the platform this program was built for; cannot fail.
PlatformWords makeSystemPlatformWords();

}  // namespace quorlen
