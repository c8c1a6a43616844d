#include "guard/sealing.h"

namespace quorlen::guard {
std::optional<std::vector<std::uint8_t>> seal(const SecretBytes&, std::uint32_t, std::string_view,
                                              std::string_view, std::span<const std::uint8_t>) {
    return std::nullopt;
}
Opened open(const SecretBytes&, std::uint32_t, std::string_view, std::string_view,
            std::span<const std::uint8_t>) {
    return {};
}
}  // namespace quorlen::guard
