/*
 * Every interface call passes enter, which rejects calls from any thread other than the one that
 * constructed the fake and logs the rest, then acts on an in-memory item list. Writes by this
 * program mark the content as its own, and clearContents removes only such content. Only
 * externalWrite increments the change count.
 */
#include "tests/support/fake_pasteboard.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorlen::testing {

// The constructing thread is taken as the main thread that enter checks against.
FakePasteboard::FakePasteboard() : mainThread_(std::this_thread::get_id()) {}

bool FakePasteboard::enter(const char* name) {
    if (std::this_thread::get_id() != mainThread_) {
        ++offThreadCalls;
        ADD_FAILURE() << "pasteboard call " << name << " off the main thread";
        return false;
    }
    ++calls_;
    if (log_ != nullptr) log_->emplace_back(name);
    return true;
}

std::int64_t FakePasteboard::clearContents() {
    // An off-thread call returns the current count and changes nothing.
    if (!enter("clearContents")) return count_;
    ++clearCount;
    // Content that is not this program's own write stays, which also makes a second clear do
    // nothing.
    if (!holdsOwnWrite) return count_;
    // The text to restore is captured before the clear and skipped while holdEmpty holds the
    // clipboard. The restore goes through externalWrite, so it increments the change count and no
    // longer counts as this program's write.
    const std::optional<std::string> restored = managerRestores && !held_ ? text() : std::nullopt;
    contents_.clear();
    holdsOwnWrite = false;
    if (restored) externalWrite(*restored);
    return count_;
}

bool FakePasteboard::writeObjects(std::vector<PasteboardItem> items) {
    if (!enter("writeObjects")) return false;
    if (!acceptWrites) return false;
    std::vector<RecordedItem> recorded;
    for (const auto& item : items) {
        RecordedItem copy;
        for (const auto& r : item.representations()) {
            // A plain copy of each representation is kept before the items are moved into the
            // contents.
            copy.push_back({r.type, r.isText, std::string(r.data.view())});
        }
        recorded.push_back(std::move(copy));
    }
    writes.push_back(std::move(recorded));
    contents_.clear();
    for (auto& item : items) contents_.push_back(std::move(item));
    holdsOwnWrite = true;
    // Any new write by this program releases a hold.
    held_ = false;
    return true;
}

std::int64_t FakePasteboard::changeCount() {
    if (!enter("changeCount")) return count_;
    ++changeCountReads;
    return count_;
}

void FakePasteboard::externalWrite(std::string_view value) {
    if (log_ != nullptr) log_->emplace_back("externalWrite");
    PasteboardItem item;
    item.setString(value, NSPasteboardTypeString);
    contents_.clear();
    contents_.push_back(std::move(item));
    ++count_;
    holdsOwnWrite = false;
    held_ = false;
}

std::optional<SecretBytes> FakePasteboard::copyText() {
    if (!enter("copyText")) return std::nullopt;
    if (auto current = text()) return SecretBytes::copyOf(*current);
    return std::nullopt;
}

bool FakePasteboard::holdEmpty() {
    if (!enter("holdEmpty")) return false;
    ++holdEmptyCount;
    contents_.clear();
    holdsOwnWrite = false;
    held_ = true;
    return true;
}

std::vector<std::string> FakePasteboard::refusedReaders() {
    if (!enter("refusedReaders")) return {};
    // Before any accepted write, the refused list stays hidden and an empty list is returned.
    return writes.empty() ? std::vector<std::string>() : refused;
}

std::optional<std::string> FakePasteboard::text() const {
    for (const auto& item : contents_) {
        for (const auto& r : item.representations()) {
            if (r.isText) return std::string(r.data.view());
        }
    }
    return std::nullopt;
}

}  // namespace quorlen::testing
