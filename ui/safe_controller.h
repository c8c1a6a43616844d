#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/authentication.h"
#include "platform/keychain.h"
#include "platform/pasteboard.h"
#include "platform/platform_words.h"
#include "platform/scheduler.h"
#include "platform/text_fingerprint.h"
#include "platform/toolkit.h"

namespace quorlen {

// The platform services the controller works through. Not owned; they outlive it.
struct Services {
    Keychain& keychain;
    Authentication& authentication;
    Toolkit& toolkit;
    Pasteboard& pasteboard;
    Scheduler& scheduler;
    // The texts that name the platform.
    const PlatformWords& words;
    // The launch gate's availability test.
    std::function<bool()> protectionAvailable;
};

// The application delegate and sole owner of the program's state. Everything runs on the
// main thread; the delete flow's authentication reply hops there first.
class SafeController : public ApplicationDelegate,
                       public std::enable_shared_from_this<SafeController> {
  public:
    // Sets the six properties to their initial values; builds no window and touches
    // neither the store nor the clipboard.
    explicit SafeController(Services services);

    // The launch gate, then the window.
    void applicationDidFinishLaunching() override;
    // Button actions.
    void addKey();
    void copyKey();
    void deleteKey();
    // Always true: closing the window ends the application.
    bool applicationShouldTerminateAfterLastWindowClosed() override;
    // Clears a pending copy.
    void applicationWillTerminate() override;

    // Returns a new query dictionary holding the four fixed entries, and the account when
    // one is passed.
    static Query baseQuery(std::optional<std::string> account);
    // Returns the query of the listing: every stored key's attributes, never a secret.
    static Query listingQuery();
    // Reloads the pop-up, `identifiers`, `names` and the status line from the store.
    void refresh();
    // Stops the clipboard timer and clears the clipboard if it still holds this copy; then,
    // where any program could read the copy, watches for a clipboard manager putting it back
    // (watchForRestoredCopy). Names the programs refused the copy on the status line.
    void clearClipboard();
    // Takes the clipboard back when it holds the copied key again, now and `checksLeft` more
    // times a quarter of a second apart; then forgets the copy's fingerprint.
    void watchForRestoredCopy(int checksLeft);

    // Returns a new push button that runs `action` on this controller.
    std::shared_ptr<Button> button(const std::string& title, const std::string& selector,
                                   void (SafeController::*action)());
    // Shows a modal alert with one "OK" button and returns once it is dismissed.
    void message(const std::string& title, const std::string& text);
    // Returns the account identifier of the selected entry, or empty.
    std::optional<std::string> selectedID() const;
    // Returns the stored name of the selected entry (empty for an item stored without one),
    // or nothing when no entry is selected.
    std::optional<std::string> selectedName() const;

    // State, in declaration order.
    std::shared_ptr<Window> window;
    const std::shared_ptr<PopUpButton> items;
    const std::shared_ptr<Label> status;
    std::vector<std::string> identifiers;
    // The items' names as the store keeps them, position for position with `identifiers`:
    // a copy asks for the key under the name the window shows, and the store hands out only
    // a key stored under it.
    std::vector<std::string> names;
    std::optional<std::int64_t> clipboardGeneration;
    std::shared_ptr<Timer> clipboardTimer;
    // The copied key's keyed hash, from the copy until the watch after its clear ends; only
    // where any program can read the clipboard.
    std::optional<TextFingerprint> clipboardFingerprint;
    std::shared_ptr<Timer> restoreWatch;
    // True once the status line has said that a clipboard manager restored this copy.
    bool managerReported = false;

  private:
    Services services_;
};

}  // namespace quorlen
