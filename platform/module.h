#pragma once

#include <string_view>

namespace quorlen {

class KeyServiceLink;

// The entry the windowed module exports: runs the application over the link made at start,
// told whether the exec was granted the program's group (see groupGrantedAtExec); returns
// its exit status.
using WindowedEntry = int (*)(int argc, char** argv, KeyServiceLink& link, bool groupGranted);
inline constexpr const char* kWindowedEntryName = "quorlen_run_windowed";

// The exit status when the windowed module cannot be loaded.
inline constexpr int kModuleMissingStatus = 70;

// The windowed entry's status when the session offers no display to show the window on.
inline constexpr int kNoDisplayStatus = 1;

// Loads the module at `relativePath`, taken from the folder of the running executable,
// while the system's font configuration, without the user's, is read on a thread of its own,
// and runs its windowed entry with `link` and `groupGranted`; returns the entry's status, or
// kModuleMissingStatus when the module, its entry or the font library cannot be loaded.
int runWindowedModule(std::string_view relativePath, int argc, char** argv, KeyServiceLink& link,
                      bool groupGranted);

}  // namespace quorlen
