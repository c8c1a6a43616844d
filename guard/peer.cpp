#include "guard/peer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/shared/code_integrity.h"

namespace quorlen::guard {
namespace {

std::string procPath(const std::string& proc, pid_t pid, const char* leaf) {
    return proc + "/" + std::to_string(pid) + "/" + leaf;
}

// The value of a "Name:\tvalue..." line of /proc/PID/status, or nothing.
std::optional<std::string> statusField(const std::string& proc, pid_t pid, std::string_view name) {
    std::ifstream status(procPath(proc, pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            return line.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// True when any of the ids of a Uid: or Gid: line (real, effective, saved, file system) is `id`.
bool anyIdIs(const std::string& ids, unsigned long id) {
    std::istringstream fields(ids);
    unsigned long value = 0;
    while (fields >> value) {
        if (value == id) return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string& proc) {
    std::ifstream stat(procPath(proc, pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may hold spaces and parentheses; fields resume after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // After the name come state (field 3) ... starttime (field 22).
    for (int index = 3; index < 22; ++index) fields >> field;
    std::uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

Verdict judge(const Peer& peer, const TrustedProgram& program) {
    // The kernel grants the group only to an exec of the setgid file that nobody traces; the
    // credentials were taken at connect() and do not change when the process drops it.
    if (peer.gid != program.group) return Verdict::wrongGroup;
    if (peer.uid == 0) return Verdict::rootCaller;
    if (processStartTime(peer.pid, program.proc) != peer.startTime) return Verdict::gone;

    // The group must have come from the setgid bit, not be the user's own.
    const auto gids = statusField(program.proc, peer.pid, "Gid");
    if (!gids || std::strtoul(gids->c_str(), nullptr, 10) == program.group) {
        return Verdict::wrongGroup;
    }
    const auto uids = statusField(program.proc, peer.pid, "Uid");
    if (!uids || anyIdIs(*uids, 0)) return Verdict::rootCaller;
    const auto tracer = statusField(program.proc, peer.pid, "TracerPid");
    if (!tracer || std::strtol(tracer->c_str(), nullptr, 10) != 0) return Verdict::traced;

    struct stat running {};
    struct stat installed {};
    if (::stat(procPath(program.proc, peer.pid, "exe").c_str(), &running) != 0 ||
        ::stat(program.path.c_str(), &installed) != 0 || running.st_dev != installed.st_dev ||
        running.st_ino != installed.st_ino) {
        return Verdict::otherProgram;
    }

    std::ifstream maps(procPath(program.proc, peer.pid, "maps"));
    if (!maps || !executableMappingsOnlyRootCanChange(maps)) return Verdict::untrustedCode;

    // The process may have ended and its id been reused while we read: the start time tells.
    if (processStartTime(peer.pid, program.proc) != peer.startTime) return Verdict::gone;
    return Verdict::trusted;
}

const char* describe(Verdict verdict) {
    switch (verdict) {
        case Verdict::trusted:
            return "trusted";
        case Verdict::wrongGroup:
            return "not started with the program's group (traced at exec, or another program)";
        case Verdict::rootCaller:
            return "runs as root";
        case Verdict::gone:
            return "process gone";
        case Verdict::traced:
            return "traced";
        case Verdict::otherProgram:
            return "not the installed program";
        case Verdict::untrustedCode:
            return "runs code from a file that someone other than root can change";
    }
    return "unknown";
}

}  // namespace quorlen::guard
