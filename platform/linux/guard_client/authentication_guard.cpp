// Device-owner authentication on Linux: the key guard asks polkit about this process, from
// outside it. The program never asks polkit itself: an answer obtained inside the process
// that wants the key protects nothing against that process.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/identity.h"
#include "platform/linux/guard_client/guard_link.h"

namespace quorlen {
namespace {

class GuardContext final : public AuthenticationContext {
  public:
    explicit GuardContext(GuardLink& guard) : guard_(guard) {}

    bool canEvaluatePolicy(int policy) override {
        return policy == LAPolicyDeviceOwnerAuthentication && guard_.available();
    }

    // A copy's prompt is the guard's, raised by the store's read of the sealed key.
    void setLocalizedReason(std::string) override {}

    // Every evaluation asks anew: the policy's defaults never keep an authorization.
    void setTouchIDAuthenticationAllowableReuseDuration(double) override {}

    // The delete's prompt names the key through the guard, which verifies the name.
    void setItem(std::string account, std::string name) override {
        account_ = std::move(account);
        name_ = std::move(name);
    }

    // Only the delete flow evaluates a context by itself. The reply comes from the event
    // loop, on the main thread, once the owner has answered.
    void evaluatePolicy(int policy, std::string reason,
                        std::function<void(bool, Status)> reply) override {
        if (invalidated_ || policy != LAPolicyDeviceOwnerAuthentication || reason != deleteReason) {
            reply(false, status::notAvailable);
            return;
        }
        guard_.authorizeDelete(account_, name_, [this, reply = std::move(reply)](Status result) {
            if (result == status::success && !invalidated_) granted_ = true;
            reply(result == status::success, result);
        });
    }

    void invalidate() override {
        invalidated_ = true;
        granted_ = false;
    }

    // Reading a key asks the owner through the guard's Open, not through the context.
    Status authenticateForRead() override { return status::success; }

    bool isGranted() const override { return granted_ && !invalidated_; }

  private:
    GuardLink& guard_;
    std::string account_;
    std::string name_;
    std::atomic<bool> granted_{false};
    std::atomic<bool> invalidated_{false};
};

class GuardAuthentication final : public Authentication {
  public:
    explicit GuardAuthentication(GuardLink& guard) : guard_(guard) {}

    std::shared_ptr<AuthenticationContext> makeContext() override {
        return std::make_shared<GuardContext>(guard_);
    }

  private:
    GuardLink& guard_;
};

}  // namespace

std::unique_ptr<Authentication> makeSystemAuthentication(KeyServiceLink& link) {
    // On Linux every link is the guard's.
    return std::make_unique<GuardAuthentication>(static_cast<GuardLink&>(link));
}

}  // namespace quorlen
