#pragma once

// An in-memory clipboard that records what was written and can be changed by "another
// program" (externalWrite), standing in for the system pasteboard.
//
// Follows the Pasteboard contract: clearContents removes only this program's own write, and
// only externalWrite (another program) moves the change count. Calls are expected on the thread
// that made it; a call from another thread fails the running test.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pasteboard.h"

namespace quorlen::testing {

// A plain copy of one representation, kept for the test (secrets included: test data).
struct RecordedRepresentation {
    std::string type;
    bool isText = false;
    std::string data;
    bool operator==(const RecordedRepresentation&) const = default;
};
using RecordedItem = std::vector<RecordedRepresentation>;

class FakePasteboard : public Pasteboard {
  public:
    FakePasteboard();
    // Appends "clearContents", "writeObjects", "changeCount" and "externalWrite" to `log`,
    // for example the fake toolkit's `events`. Not owned.
    void setEventLog(std::vector<std::string>* log) { log_ = log; }

    // Every accepted write, in order, each as the list of its items.
    std::vector<std::vector<RecordedItem>> writes;
    std::size_t clearCount = 0;
    std::size_t changeCountReads = 0;
    // When false, writeObjects refuses (returns false) and changes nothing.
    bool acceptWrites = true;
    // True when the current content was written by this program (writeObjects), false after
    // a clear or an externalWrite.
    bool holdsOwnWrite = false;
    // What canClear answers.
    bool clearable = true;
    // A clipboard manager: after every clearContents that removes this program's write, it
    // writes that write's text back as another program, unless holdEmpty holds the clipboard
    // (until the next write by anyone).
    bool managerRestores = false;
    std::size_t holdEmptyCount = 0;
    // What servesFocusedOnly answers: true as on X11, false as on native Wayland.
    bool focusedOnly = true;
    // What refusedReaders answers once anything has been written.
    std::vector<std::string> refused;

    // Another program writes `text` as the clipboard's only content.
    void externalWrite(std::string_view text);
    // The current content.
    const std::vector<PasteboardItem>& contents() const { return contents_; }
    // The first text representation of the current content, or empty.
    std::optional<std::string> text() const;
    // Every call of this fake's Pasteboard interface, any kind, counted.
    std::size_t callCount() const { return calls_; }

    std::atomic<std::size_t> offThreadCalls{0};

    std::int64_t clearContents() override;
    bool writeObjects(std::vector<PasteboardItem> items) override;
    std::int64_t changeCount() override;
    bool canClear() const override { return clearable; }
    std::optional<SecretBytes> copyText() override;
    bool holdEmpty() override;
    bool servesFocusedOnly() const override { return focusedOnly; }
    std::vector<std::string> refusedReaders() override;

  private:
    bool enter(const char* name);

    std::int64_t count_ = 0;
    std::vector<PasteboardItem> contents_;
    std::size_t calls_ = 0;
    std::vector<std::string>* log_ = nullptr;
    bool held_ = false;
    std::thread::id mainThread_;
};

}  // namespace quorlen::testing
