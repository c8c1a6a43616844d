/*
 * Tests SecretBytes: a move hands over the same storage and leaves the source empty, wipe zeroes
 * every byte but keeps the size, and release drops the storage and nulls the pointer. The second
 * test reads /proc/self/smaps to check that the storage's mapping is excluded from core dumps and,
 * when the lock limit allows, locked in memory.
 */
#include "platform/secret_bytes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace quorlen {
namespace {

TEST(SecretBytes, WipeZeroesTheWholeLengthAndMoveLeavesNoOwner) {
    SecretBytes secret = SecretBytes::copyOf(std::string_view("correct horse"));
    ASSERT_EQ(secret.size(), 13u);
    const std::uint8_t* storage = secret.data();

    SecretBytes moved = std::move(secret);
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    // The same address after the move shows the bytes were handed over, not copied.
    EXPECT_EQ(moved.data(), storage);

    moved.wipe();
    EXPECT_EQ(moved.size(), 13u);
    for (std::uint8_t b : moved.bytes()) EXPECT_EQ(b, 0);
    moved.release();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.data(), nullptr);
}

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string mappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        // A range line reads as hex start '-' end and decides whether the next VmFlags line
        // belongs to the mapping that holds the address.
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(SecretBytes, LiveOutsideCoreDumpsAndSwap) {
    SecretBytes secret = SecretBytes::copyOf(std::string_view("kept out of dumps"));
    const std::string flags = mappingFlags(secret.data());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    struct rlimit memlock {};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    // Locking needs a memlock limit of at least one 4096-byte page, so the lo flag is checked only
    // then.
    if (memlock.rlim_cur >= 4096) {
        EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
    }
}

}  // namespace
}  // namespace quorlen
