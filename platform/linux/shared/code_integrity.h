#pragma once
// The code-integrity rule the program applies to itself and the key guard applies to its
// callers: all code in a process comes from files that only root can change.

#include <sys/stat.h>

#include <functional>
#include <istream>
#include <string>

namespace quorlen {

// Returns true when only root can change the file or folder: owned by root, not writable by
// its group or by others.
bool onlyRootCanChange(const struct stat& info);

// Returns true when every executable mapping in `maps` (the text of a /proc/PID/maps) is a
// regular file that only root can change, in folders up to / that only root can change,
// and the file now at that path is the one mapped. False for anonymous executable memory,
// for a mapping that cannot be checked, and when no executable file is mapped at all.
bool executableMappingsOnlyRootCanChange(std::istream& maps);

// How the rule learns what a path is: fills `info` as lstat(2) does and returns true, or
// returns false when nothing is there. Tests hand in a table.
using PathLookup = std::function<bool(const std::string& path, struct stat& info)>;

// The same rule, with `lookup` telling what each path is.
bool executableMappingsOnlyRootCanChange(std::istream& maps, const PathLookup& lookup);

}  // namespace quorlen
