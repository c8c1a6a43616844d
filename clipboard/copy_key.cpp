#include <optional>
#include <string>
#include <variant>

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

std::string managerRestored(const std::string& owner) {
    const std::string manager =
        owner.empty() ? "A clipboard manager" : "A clipboard manager (" + owner + ")";
    // Some managers put the key back after the clear; others took it over at the copy and
    // still served it when the 20 seconds ended.
    return manager +
           " served the key again after its 20 seconds, and keeps copies in its history. The "
           "key was cleared again, but the manager may serve it again once this program quits. "
           "Turn off that manager's history or exclude this program from it, and clear the "
           "history it already has.";
}

// A manager that read the copy as it was made and keeps it, without putting it back.
std::string managerKept(const std::string& manager) {
    std::string text = "A clipboard manager (" + manager +
                       ") took a copy of the key while it was on the clipboard, and keeps copies "
                       "in its history. Turn off that manager's history or exclude this program "
                       "from it, and clear the history it already has.";
    // The README is not installed; the command that keeps keys out of CopyQ is said whole.
    if (manager == "copyq") {
        text +=
            " In CopyQ, an automatic command keeps keys out: copyq: if "
            "(str(clipboard('x-kde-passwordManagerHint')) == 'secret') ignore()";
    }
    return text;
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
                clipboardFingerprint = TextFingerprint::of(secret->bytes());
                managerReported = false;
                std::weak_ptr<SafeController> weakSelf = weak_from_this();
                clipboardTimer =
                    services_.scheduler.scheduledTimer(kClipboardLifetimeSeconds, [weakSelf] {
                        if (auto self = weakSelf.lock()) self->clearClipboard();
                    });
                // Still armed, as a clear takes there if this window has the focus at the
                // time; but where no clear can be relied on, 20 seconds is no promise.
                status->setStringValue(
                    pasteboard.canClear()
                        ? "Copied for 20 seconds. Paste only into the intended trusted app."
                        : "Copied. This session cannot clear the clipboard: clear it yourself "
                          "after pasting.");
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
        // Also when the count moved: a manager that took the copy over serves it still.
        watchForRestoredCopy(kRestoreChecks);
        // A manager that puts the key back has been named by the watch, in stronger words; one
        // that only kept it is named here, as nothing else would tell the owner.
        const std::string keeper = pasteboard.takenByManager();
        if (!managerReported && !keeper.empty()) status->setStringValue(managerKept(keeper));
    }
}

void SafeController::watchForRestoredCopy(int checksLeft) {
    if (!clipboardFingerprint) return;
    Pasteboard& pasteboard = services_.pasteboard;
    const std::optional<SecretBytes> text = pasteboard.copyText();
    if (text && clipboardFingerprint->matches(text->bytes())) {
        // Named while it still holds the clipboard: after the hold the owner is this program.
        const std::string owner = managerReported ? std::string() : pasteboard.ownerName();
        pasteboard.holdEmpty();
        if (!managerReported) status->setStringValue(managerRestored(owner));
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
