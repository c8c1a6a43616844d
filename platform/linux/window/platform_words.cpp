#include "platform/platform_words.h"

namespace quorlen {

// A Linux desktop: the keys live in the session's keyring and the owner authenticates to the
// system. U+2019 is part of the texts.
PlatformWords makeSystemPlatformWords() {
    return PlatformWords{
        .heading = "Your most powerful keys stay on this computer.",
        .explanation =
            "Stored in this device\u2019s protected keyring, not Quorlen\u2019s servers. Each copy "
            "requires system authentication. There is no agent access, cloud sync, or recovery "
            "on a replacement device. Keep an independent recovery copy.",
        .unavailableText =
            "This feature requires the correctly installed app and local device "
            "authentication. It will not fall back to a file or a cloud vault.",
        .addDialogText =
            "This key stays in this computer\u2019s protected keyring. Nothing is "
            "uploaded. Keep your own recovery copy before continuing.",
        .addButton = "Store on this computer",
        .listingFailurePrefix = "Protected keyring is unavailable (",
        .addFailurePrefix = "The keyring refused the required protection (",
        .deleteFailurePrefix = "The keyring refused the deletion (",
        // The one keyring recognised as keeping deleted items is KeePassXC's.
        .deleteKeptText =
            "Removed from this list, but perhaps not deleted for good: KeePassXC moves a deleted "
            "entry, its sealed key inside, to its database\u2019s Recycle Bin unless that is "
            "turned off; that sealed key opens only through this computer\u2019s key guard. "
            "Empty the Recycle Bin in KeePassXC.",
    };
}

}  // namespace quorlen
