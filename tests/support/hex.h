#pragma once

// Test vectors written as hexadecimal text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::testing {

// The bytes of a text of hexadecimal digit pairs; a trailing odd digit is ignored.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace quorlen::testing
