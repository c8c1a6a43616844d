#pragma once

#include <string_view>

namespace quorlen {

// Compiled-in, so they hold from the first instruction of every mode, probes included.
// The store's service name under which every key is kept.
inline constexpr std::string_view service = "com.quorlen.safe.v1";
// The program's reverse-DNS identifier: its desktop entry's name and its actions' prefix.
inline constexpr std::string_view identifier = "com.quorlen.safe";

// The authentication actions registered for the program, one per prompting flow.
inline constexpr std::string_view copyAction = "com.quorlen.safe.copy";
inline constexpr std::string_view deleteAction = "com.quorlen.safe.delete";
// The reasons the copy and delete flows give their authentication; a backend that prompts
// through a fixed policy checks that it is asked for one of these.
inline constexpr std::string_view copyReason = "Copy this device-only Quorlen key for 20 seconds";
inline constexpr std::string_view deleteReason = "Delete a device-only Quorlen key";

}  // namespace quorlen
