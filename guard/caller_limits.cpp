/*
 * Decides whether a new connection is served under a per-account and a total bound, and
 * rate-limits log lines. admit counts the held connections by account, then asks idlest for one to
 * close, skipping any with a call in progress. LogAllowance keeps a window start plus counts of
 * lines written and left out.
 */
#include "guard/caller_limits.h"

#include <functional>
#include <map>
#include <utility>

namespace quorlen::guard {
namespace {

// The connection of `account` that has gone longest without a call and has none in
// progress.
std::optional<std::uint64_t> idlest(std::span<const HeldConnection> held, uid_t account) {
    const HeldConnection* found = nullptr;
    for (const HeldConnection& connection : held) {
        if (connection.account != account || connection.waiting) continue;
        // Strict less-than keeps the earliest in `held` among equal lastUse values.
        if (found == nullptr || connection.lastUse < found->lastUse) found = &connection;
    }
    if (found == nullptr) return std::nullopt;
    return found->id;
}

}  // namespace

Admission admit(std::span<const HeldConnection> held, uid_t account, std::size_t perAccount,
                std::size_t total) {
    std::map<uid_t, std::size_t> counts;
    for (const HeldConnection& connection : held) ++counts[connection.account];
    const std::size_t own = counts[account];

    std::optional<std::uint64_t> victim;
    // Checked first, so an account at its own bound only displaces its own connection, even when
    // every place is taken.
    if (own >= perAccount) {
        victim = idlest(held, account);
    } else if (held.size() >= total) {
        // The accounts that hold more than this one, the largest first, then this one.
        std::multimap<std::size_t, uid_t, std::greater<>> larger;
        for (const auto& [other, count] : counts) {
            // Only strictly larger accounts; with own 3 and others holding 5 and 3, only the 5 is
            // tried before the account's own.
            if (count > own) larger.emplace(count, other);
        }
        for (const auto& entry : larger) {
            victim = idlest(held, entry.second);
            if (victim) break;
        }
        if (!victim) victim = idlest(held, account);
    } else {
        return Admission{true, std::nullopt};
    }
    // Every candidate has a call in progress.
    if (!victim) return Admission{false, std::nullopt};
    return Admission{true, victim};
}

LogAllowance::LogAllowance(unsigned lines, std::uint64_t periodSeconds)
    : lines_(lines), period_(periodSeconds) {}

bool LogAllowance::allow(std::uint64_t nowSeconds) {
    // A clock that goes back also starts a new period.
    if (nowSeconds >= periodStart_ + period_ || nowSeconds < periodStart_) {
        periodStart_ = nowSeconds;
        written_ = 0;
    }
    if (written_ < lines_) {
        ++written_;
        return true;
    }
    ++leftOut_;
    return false;
}

// Zeroes the count, so each left-out line is reported once.
std::uint64_t LogAllowance::takeLeftOut() { return std::exchange(leftOut_, 0); }

}  // namespace quorlen::guard
