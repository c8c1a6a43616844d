#pragma once
// Who is calling the guard, judged from outside the caller: the kernel's record of the
// connecting process and what /proc shows of it now.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorlen::guard {

// The connecting process as the kernel recorded it at connect() (SO_PEERCRED), and its start
// time then, which tells it apart from a later process that reuses its id.
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint64_t startTime = 0;
};

// What a trusted caller is: the installed program, exec'd with its group.
struct TrustedProgram {
    std::string path;  // the installed executable
    gid_t group = 0;   // the group it is setgid to
    std::string proc = "/proc";
};

enum class Verdict {
    trusted,
    wrongGroup,         // the exec was not granted the group: traced, or another program
    rootCaller,         // root is never a caller: polkit would authorize it unasked
    gone,               // the process ended, or its id now names another process
    traced,             // a tracer is attached now
    otherProgram,       // the executable is not the installed program
    untrustedCode,      // code mapped from a file that someone other than root can change
};

// Returns the start time (clock ticks since boot) of process `pid`, or nothing.
std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string& proc = "/proc");

// Judges `peer` now. Every check reads /proc afresh, so code loaded after the connection
// was made, or a tracer attached since, is seen.
Verdict judge(const Peer& peer, const TrustedProgram& program);

// A short name for a verdict, for the guard's log.
const char* describe(Verdict verdict);

}  // namespace quorlen::guard
