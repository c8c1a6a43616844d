#pragma once
// A key guard for tests of the store without the privileged service: it frames a secret as
// sealed bytes of the second format are framed (version byte, the name, a zero nonce, the
// bytes, a zero tag) and opens what it framed, for the name it framed, answering as the test
// scripts it.

#include <string>
#include <vector>

#include "platform/linux/guard_client/guard_link.h"

namespace quorlen {

class StandInGuard final : public GuardLink {
  public:
    Status seal(std::string_view account, std::string_view name, const SecretBytes& secret,
                std::vector<std::uint8_t>& sealed) override;
    Status open(std::string_view account, std::string_view name,
                std::span<const std::uint8_t> sealed, AnswerWait& wait,
                SecretBytes& secret) override;
    void authorizeDelete(std::string_view account, std::string_view name,
                         std::function<void(Status)> done) override;
    void setSealedBytesReader(SealedBytesReader reader) override { reader_ = std::move(reader); }
    bool available() override { return isAvailable; }
    bool reachable() const override { return true; }

    // What the owner answers when asked; every open and delete asks.
    Status ownerAnswer = status::success;
    bool isAvailable = true;
    // The accounts asked about, in order.
    std::vector<std::string> asked;
    // The sealed bytes each delete read through the store's reader, in order.
    std::vector<std::vector<std::uint8_t>> deleteBytes;

  private:
    SealedBytesReader reader_;
};

}  // namespace quorlen
