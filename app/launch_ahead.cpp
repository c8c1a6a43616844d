/*
 * Runs the launch gate and, if it says yes, the first listing on a thread of their own, started in
 * the constructor, and hands the answers to whoever asks first. take() waits for that thread once
 * and keeps its result in taken_, so gate() and the wrapping store read the same Worked. The
 * wrapping store answers its first call from that result when the call is a listing of the same
 * service. Any other call, first or later, goes to the real store, and a first call of another
 * kind waits for the thread before it does, so the two never use the store at once.
 */
#include "app/launch_ahead.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/query_shape.h"

namespace quorlen {

// Hands out the listing done ahead for the first call when that is the same listing, after
// waiting for the thread; passes everything else on.
class LaunchAhead::AheadKeychain final : public Keychain {
  public:
    AheadKeychain(Keychain& store, LaunchAhead& owner) : store_(store), owner_(owner) {}

    Status copyMatching(const Query& query, KeychainResult& result) override {
        if (!first_) return store_.copyMatching(query, result);
        first_ = false;
        Worked& worked = owner_.take();
        const std::optional<ListingRequest> listing = listingRequest(query);
        // The listing done ahead is used only when the gate said yes and this query lists the same
        // service; any other first query waits in take() and then makes a real call.
        if (worked.listed && listing && *listing->service == worked.service) {
            // Moved out; first_ is already false, so this stored listing is never handed out
            // again.
            result = std::move(worked.listing);
            return *worked.listed;
        }
        return store_.copyMatching(query, result);
    }
    Status add(const Query& query) override {
        awaitFirst();
        return store_.add(query);
    }
    Status remove(const Query& query) override {
        awaitFirst();
        return store_.remove(query);
    }
    std::shared_ptr<const AccessControl> createAccessControl(Accessibility protection,
                                                             std::uint32_t flags) override {
        return store_.createAccessControl(protection, flags);
    }
    bool keepsRemovedItems() override {
        awaitFirst();
        return store_.keepsRemovedItems();
    }

  private:
    // The store is the thread's until it is done.
    void awaitFirst() {
        if (!first_) return;
        first_ = false;
        owner_.take();
    }

    Keychain& store_;
    LaunchAhead& owner_;
    bool first_ = true;
};

LaunchAhead::LaunchAhead(std::function<bool()> gate, Keychain& keychain, Query listing)
    : gateCheck_(std::move(gate)) {
    const std::optional<ListingRequest> request = listingRequest(listing);
    std::string service = request ? *request->service : std::string();
    worked_ = std::async(std::launch::async, [this, &keychain, listing = std::move(listing),
                                              service = std::move(service)] {
        Worked worked;
        worked.gate = gateCheck_();
        if (worked.gate) {
            worked.listed = keychain.copyMatching(listing, worked.listing);
            worked.service = service;
        }
        return worked;
    });
    ahead_ = std::make_unique<AheadKeychain>(keychain, *this);
}

Keychain& LaunchAhead::keychain() { return *ahead_; }

LaunchAhead::Worked& LaunchAhead::take() {
    // A future can be read only once, so its result is kept here for every later caller.
    if (!taken_) taken_ = std::make_unique<Worked>(worked_.get());
    return *taken_;
}

LaunchAhead::~LaunchAhead() {
    if (worked_.valid()) worked_.wait();
}

bool LaunchAhead::gate() {
    // After the first call, each answer is worked out again on the calling thread.
    if (gateTaken_) return gateCheck_();
    gateTaken_ = true;
    return take().gate;
}

}  // namespace quorlen
