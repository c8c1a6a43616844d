#pragma once
// How many connections the guard serves, whose, and what it lets them cost: the bounds
// that keep the guard up for its owner whoever else knocks. Pure decisions, no I/O.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorlen::guard {

// Open files the guard allows itself: what the unit's LimitNOFILE sets, and what the guard
// sets itself when started by hand. Room for kMaximumCallers plus kReservedDescriptors.
inline constexpr std::size_t kOpenFiles = 1024;
// Descriptors never given to callers: the guard's own (the system bus, the TPM, /proc
// reads, GLib's wakeups), so that a call into GLib never finds none left and aborts.
inline constexpr std::size_t kReservedDescriptors = 64;
// Connections served at once, all accounts together.
inline constexpr std::size_t kMaximumCallers = 512;
// Connections one account holds at once: each running program holds one, a probe one for
// the moment it runs; this leaves room for several windows and fifty probes at once.
inline constexpr std::size_t kCallersPerAccount = 64;

// Connections the kernel queues before the guard accepts them; the kernel caps it at
// net.core.somaxconn (4096 by default). Others knocking fast cannot fill it between two
// turns of the guard's loop, so the owner's connect() is not refused with EAGAIN. The
// socket unit's Backlog is the same.
inline constexpr int kListenBacklog = 4096;

// The handshake before BEGIN (a few short lines from a real client): its bytes and time.
inline constexpr std::size_t kMaximumHandshakeBytes = 1024;
inline constexpr unsigned kHandshakeSeconds = 5;
// The largest D-Bus message the guard reads: Seal or Open with a sealed 32 KiB key, its
// transport framing, and room for an account and a name of a few KiB; D-Bus would allow
// 128 MiB.
inline constexpr std::size_t kMaximumMessageBytes = std::size_t{64} * 1024;

// The number of callers served at once when the guard may open `openFiles` descriptors.
constexpr std::size_t callerCapacity(std::size_t openFiles) {
    const std::size_t room =
        openFiles > kReservedDescriptors ? openFiles - kReservedDescriptors : 0;
    return room < kMaximumCallers ? room : kMaximumCallers;
}

// One connection the guard holds, as the admission sees it.
struct HeldConnection {
    std::uint64_t id = 0;
    uid_t account = 0;
    bool waiting = false;       // a call of it is being answered (the owner may be asked)
    std::uint64_t lastUse = 0;  // when it connected or last called; larger is later
};

struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> closeFirst;  // the connection to close to make room
};

// Whether a new connection of `account` is served, given those held now, at most
// `perAccount` for one account and `total` in all. Over a bound, the connection that has
// waited longest without a call in progress gives way: the account's own when the account
// is at its bound; else, with every place taken, one of the account that holds the most.
// Refused only when no such connection exists.
Admission admit(std::span<const HeldConnection> held, uid_t account, std::size_t perAccount,
                std::size_t total);

// Lets through a few log lines per period and counts the rest, so that a flood of
// refusals cannot flood the log.
class LogAllowance {
  public:
    // At most `lines` lines in each `periodSeconds`.
    LogAllowance(unsigned lines, std::uint64_t periodSeconds);

    // Whether a line may be written at `nowSeconds`; counts it as left out when not.
    bool allow(std::uint64_t nowSeconds);

    // The lines left out since the last call.
    std::uint64_t takeLeftOut();

  private:
    unsigned lines_;
    std::uint64_t period_;
    std::uint64_t periodStart_ = 0;
    unsigned written_ = 0;
    std::uint64_t leftOut_ = 0;
};

}  // namespace quorlen::guard
