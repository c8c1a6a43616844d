/*
 * Each context draws answers from its maker's shared queue under the maker's mutex. An evaluation
 * either replies at once or parks a reply closure in the maker until deliverReplies runs it on a
 * separate thread. A context remembers whether an answer granted it, and the keychain fake checks
 * that grant before deleting a user-presence item. Invalidating drops the grant and makes later
 * reads fail.
 */
#include "tests/support/fake_authentication.h"

#include <utility>

namespace quorlen::testing {

bool FakeContext::canEvaluatePolicy(int policy) {
    // Only the device-owner policy can ever be evaluated, and only while the maker's available
    // flag is set.
    return policy == LAPolicyDeviceOwnerAuthentication && maker_.available;
}

void FakeContext::setLocalizedReason(std::string text) { reason = std::move(text); }

void FakeContext::setTouchIDAuthenticationAllowableReuseDuration(double seconds) {
    reuseDuration = seconds;
}

void FakeContext::setItem(std::string account, std::string name) {
    item.emplace(std::move(account), std::move(name));
}

void FakeContext::evaluatePolicy(int policy, std::string text,
                                 std::function<void(bool, Status)> reply) {
    evaluatedReasons.push_back(text);
    // Any other policy never takes a scripted answer, so the queue stays matched to device-owner
    // evaluations.
    Status answer =
        policy == LAPolicyDeviceOwnerAuthentication ? maker_.nextAnswer() : status::notAvailable;
    // A success after invalidate still reaches the reply but does not grant the context.
    if (answer == status::success && invalidations == 0) granted_ = true;
    // The closure owns the reply, so it can outlive this call when it is held.
    auto deliver = [reply = std::move(reply), answer] { reply(answer == status::success, answer); };
    if (maker_.delivery == FakeAuthentication::Delivery::immediately) {
        deliver();
    } else {
        // held_ is guarded by the maker's mutex, which deliverReplies also takes when it swaps the
        // list out.
        std::lock_guard lock(maker_.mutex_);
        maker_.held_.emplace_back(std::move(deliver));
    }
}

void FakeContext::invalidate() {
    ++invalidations;
    granted_ = false;
}

Status FakeContext::authenticateForRead() {
    ++reads;
    // Once the context is invalidated, reads fail without taking a scripted answer.
    if (invalidations > 0) return status::authFailed;
    Status answer = maker_.nextAnswer();
    if (answer == status::success) granted_ = true;
    return answer;
}

bool FakeContext::isGranted() const { return granted_; }

std::shared_ptr<AuthenticationContext> FakeAuthentication::makeContext() {
    auto context = std::make_shared<FakeContext>(*this);
    contexts.push_back(context);
    return context;
}

void FakeAuthentication::scriptAnswers(std::vector<Status> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
}

Status FakeAuthentication::nextAnswer() {
    std::lock_guard lock(mutex_);
    // With an empty script every answer grants, so tests that script nothing see each evaluation
    // succeed.
    if (answers_.empty()) return status::success;
    Status answer = answers_.front();
    answers_.pop_front();
    return answer;
}

void FakeAuthentication::deliverReplies() {
    std::vector<std::function<void()>> replies;
    {
        std::lock_guard lock(mutex_);
        // The list is swapped out under the lock and run outside it. A reply that evaluates again
        // queues a new held reply for a later round instead of blocking on the mutex.
        replies.swap(held_);
    }
    // The lambda's reference to the local list stays valid only because of the join below, which
    // also means every reply has finished before this returns.
    std::thread platformThread([&replies] {
        for (auto& reply : replies) reply();
    });
    platformThread.join();
}

std::size_t FakeAuthentication::heldReplies() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

}  // namespace quorlen::testing
