#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/identity.h"
#include "platform/text.h"
#include "ui/safe_controller.h"

namespace quorlen {
namespace {

constexpr double kClipboardLifetimeSeconds = 20.0;
// Clipboard managers measured put a cleared copy back within a few hundred milliseconds
// (parcellite looks twice a second: up to 0.52 s measured); two seconds leave room for a
// busy machine.
constexpr double kRestoreCheckSeconds = 0.25;
constexpr int kRestoreChecks = 8;

std::string notCopied(Status result) {
    return "Not copied. Local authentication or protected access was declined (" +
           std::to_string(result) + ").";
}

// Where any program can read the clipboard, a manager that kept the key put it back after the
// clear, or took the copy over at once and still served it when the 20 seconds ended.
constexpr const char* kManagerRestored =
    "A clipboard manager served the key again after its 20 seconds, and keeps copies in its "
    "history. The key was cleared again, but the manager may serve it again once this program "
    "quits. Turn off that manager's history or exclude this program from it, and clear the "
    "history it already has.";

// Programs that asked for the key while the owner was not pasting into them, and got nothing.
std::string readersRefused(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    const bool one = names.size() == 1;
    return std::to_string(names.size()) + (one ? " other program" : " other programs") +
           " asked for the key and " + (one ? "was" : "were") + " refused (" + list + ").";
}

// The status line after a copy, by what the session lets other programs do with it.
std::string copied(const Pasteboard& pasteboard) {
    // Still armed, as a clear takes there if this window has the focus at the time; but where
    // no clear can be relied on, 20 seconds is no promise.
    if (!pasteboard.canClear()) {
        return "Copied. This session cannot clear the clipboard: clear it yourself after "
               "pasting.";
    }
    if (!pasteboard.servesFocusedOnly()) {
        return "Copied for 20 seconds. Other programs on this desktop can read the clipboard "
               "meanwhile: paste only into the intended trusted app.";
    }
    return "Copied for 20 seconds. Paste only into the intended trusted app.";
}

}  // namespace

void SafeController::copyKey() {
    auto account = selectedID();
    if (!account) return;
    const std::string name = selectedName().value_or(std::string());

    auto context = services_.authentication.makeContext();
    context->setLocalizedReason(std::string(copyReason));
    context->setTouchIDAuthenticationAllowableReuseDuration(0);
    context->setItem(*account, name);

    Query query = baseQuery(*account);
    // The key stored under the name the owner chose: one relabelled since, or planted under
    // another key's name, is not handed out.
    query.emplace(kSecAttrLabel, name);
    query.emplace(kSecReturnData, true);
    query.emplace(kSecMatchLimit, KeychainConstant::kSecMatchLimitOne);
    query.emplace(kSecUseAuthenticationContext, context);
    KeychainResult result;
    const Status read = services_.keychain.copyMatching(query, result);

    auto* secret = std::get_if<SecretBytes>(&result);
    if (read != status::success || secret == nullptr) {
        // Status 0 without bytes shows as 0, which `read` then is.
        status->setStringValue(notCopied(read));
    } else {
        if (auto text = decodeUTF8(secret->bytes())) {
            clearClipboard();
            // A new copy replaces the last; its watch ends here.
            if (restoreWatch) restoreWatch->invalidate();
            restoreWatch.reset();
            clipboardFingerprint.reset();
            Pasteboard& pasteboard = services_.pasteboard;
            pasteboard.clearContents();
            PasteboardItem item;
            item.setString(*text, NSPasteboardTypeString);
            item.setData({}, kConcealedType);
            item.setData({}, kTransientType);
            std::vector<PasteboardItem> written;
            written.push_back(std::move(item));
            // A clipboard that refused the write holds nothing of ours: saying "Copied" then
            // would promise a copy, and a clear, that do not exist.
            if (pasteboard.writeObjects(std::move(written))) {
                clipboardGeneration = pasteboard.changeCount();
                // Kept only where a manager may have the key to put back after the clear.
                if (!pasteboard.servesFocusedOnly()) {
                    clipboardFingerprint = TextFingerprint::of(secret->bytes());
                }
                managerReported = false;
                std::weak_ptr<SafeController> weakSelf = weak_from_this();
                clipboardTimer =
                    services_.scheduler.scheduledTimer(kClipboardLifetimeSeconds, [weakSelf] {
                        if (auto self = weakSelf.lock()) self->clearClipboard();
                    });
                status->setStringValue(copied(pasteboard));
            } else {
                status->setStringValue(notCopied(status::success));
            }
        } else {
            // Saying nothing would leave an earlier copy's "Copied" text standing, and the
            // owner would paste that earlier key for this one. The earlier copy keeps its
            // own timer, as after any copy that failed.
            status->setStringValue(notCopied(status::decodeFailed));
        }
        secret->release();
    }

    result = std::monostate{};
    query.clear();
    context->invalidate();
}

void SafeController::clearClipboard() {
    if (clipboardTimer) clipboardTimer->invalidate();
    clipboardTimer.reset();
    if (clipboardGeneration) {
        Pasteboard& pasteboard = services_.pasteboard;
        if (pasteboard.changeCount() == *clipboardGeneration) pasteboard.clearContents();
        clipboardGeneration.reset();
        // Also when the count moved: a manager that took the copy over serves it still. Where
        // only the focused program was served, no manager has the key to put back.
        if (clipboardFingerprint) watchForRestoredCopy(kRestoreChecks);
        // The owner learns who tried: nothing else would tell.
        const std::vector<std::string> refused = pasteboard.refusedReaders();
        if (!refused.empty()) status->setStringValue(readersRefused(refused));
    }
}

void SafeController::watchForRestoredCopy(int checksLeft) {
    if (!clipboardFingerprint) return;
    Pasteboard& pasteboard = services_.pasteboard;
    const std::optional<SecretBytes> text = pasteboard.copyText();
    if (text && clipboardFingerprint->matches(text->bytes())) {
        pasteboard.holdEmpty();
        if (!managerReported) status->setStringValue(kManagerRestored);
        managerReported = true;
    }
    if (checksLeft <= 0) {
        restoreWatch.reset();
        clipboardFingerprint.reset();
        return;
    }
    std::weak_ptr<SafeController> weakSelf = weak_from_this();
    restoreWatch = services_.scheduler.scheduledTimer(kRestoreCheckSeconds, [weakSelf, checksLeft] {
        if (auto self = weakSelf.lock()) self->watchForRestoredCopy(checksLeft - 1);
    });
}

void SafeController::applicationWillTerminate() {
    clearClipboard();
    // One look only: no timer fires once the application has ended.
    if (restoreWatch) restoreWatch->invalidate();
    restoreWatch.reset();
    clipboardFingerprint.reset();
}

}  // namespace quorlen
