#include <memory>
#include <string>

#include "app/identity.h"
#include "ui/safe_controller.h"

namespace quorlen {

void SafeController::deleteKey() {
    // The key selected now is the one deleted, whatever is selected when the owner answers.
    auto account = selectedID();
    if (!account) return;
    const std::string name = selectedName().value_or(std::string());

    auto confirmation = services_.toolkit.makeAlert();
    confirmation->setMessageText("Permanently delete this device-only key?");
    confirmation->setInformativeText(
        "This app cannot recover it. Confirm you have another recovery copy.");
    confirmation->addButtonWithTitle("Cancel");
    confirmation->addButtonWithTitle("Delete");
    if (confirmation->runModal() != kAlertSecondButtonReturn) return;

    auto context = services_.authentication.makeContext();
    context->setItem(*account, name);
    Scheduler& scheduler = services_.scheduler;
    // The reply may come on any thread: it only hands its values to the main queue, which
    // holds the controller, the context and the identifier until the rest has run.
    context->evaluatePolicy(
        LAPolicyDeviceOwnerAuthentication, std::string(deleteReason),
        [&scheduler, self = shared_from_this(), context, deletedAccount = *account](bool granted,
                                                                                    Status) {
            scheduler.submitToMainQueue([self, context, deletedAccount, granted] {
                if (!granted) {
                    self->status->setStringValue("Deletion cancelled.");
                    context->invalidate();
                    return;
                }
                Query query = self->baseQuery(deletedAccount);
                query.emplace(kSecUseAuthenticationContext, context);
                const Status removed = self->services_.keychain.remove(query);
                self->clearClipboard();
                if (removed != status::success) {
                    self->message("Not deleted", self->services_.words.deleteFailurePrefix +
                                                     std::to_string(removed) + ").");
                }
                self->refresh();
                // Said after the reload, which would otherwise put the count in its place.
                if (removed == status::success && self->services_.keychain.keepsRemovedItems()) {
                    self->status->setStringValue(self->services_.words.deleteKeptText);
                }
                context->invalidate();
            });
        });
}

}  // namespace quorlen
