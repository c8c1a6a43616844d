/*
 * SafeController::addKey asks for a name and a key in a modal alert, checks them, and stores the
 * key through the keychain under a fresh account with an access control needing user presence,
 * then refreshes the list or reports the failure. Every return path clears the secure field.
 */
#include <string>

#include "platform/text.h"
#include "ui/safe_controller.h"

namespace quorlen {
namespace {

constexpr std::size_t kMaximumNameCharacters = 120;
constexpr std::size_t kMaximumSecretBytes = 32768;
// Frames are bottom-left points, so in the 90-high accessory the name field at y 50 sits on top
// (Qt y 90 - 50 - 26 = 14) and the key field below it (Qt y 59).
constexpr Rect kAccessoryFrame{0, 0, 420, 90};
constexpr Rect kNameFieldFrame{0, 50, 420, 26};
constexpr Rect kSecretFieldFrame{0, 5, 420, 26};

constexpr const char* kNotStored = "Not stored";

}  // namespace

void SafeController::addKey() {
    Toolkit& toolkit = services_.toolkit;
    auto dialog = toolkit.makeAlert();
    dialog->setMessageText("Add a device-only key");
    dialog->setInformativeText(services_.words.addDialogText);
    auto nameField = toolkit.makeTextField(kNameFieldFrame);
    nameField->setPlaceholderString("Name (not a secret)");
    auto secretField = toolkit.makeSecureTextField(kSecretFieldFrame);
    secretField->setPlaceholderString("Master key or password");
    auto accessory = toolkit.makeView(kAccessoryFrame);
    accessory->addSubview(nameField);
    accessory->addSubview(secretField);
    dialog->setAccessoryView(accessory);
    dialog->setWindowSharingType(kWindowSharingNone);
    dialog->addButtonWithTitle("Cancel");
    dialog->addButtonWithTitle(services_.words.addButton);

    // Cancel was added first, so only the add button gives the second return; any other ending
    // clears the field and stops.
    if (dialog->runModal() != kAlertSecondButtonReturn) {
        secretField->clear();
        return;
    }

    const std::string name = nameField->stringValue();
    const std::size_t secretLength = secretField->utf8Length();
    // A blank or whitespace-only name, more than 120 graphemes, or a key outside 1 to 32768 UTF-8
    // bytes is refused.
    if (trimWhiteSpaceAndNewlines(name).empty() || graphemeCount(name) > kMaximumNameCharacters ||
        secretLength == 0 || secretLength > kMaximumSecretBytes) {
        secretField->clear();
        message(kNotStored, "Provide a name up to 120 characters and a key up to 32 KB.");
        return;
    }

    auto access = services_.keychain.createAccessControl(
        Accessibility::kSecAttrAccessibleWhenUnlockedThisDeviceOnly, kSecAccessControlUserPresence);
    if (!access) {
        secretField->clear();
        message(kNotStored, "The required device protection could not be created.");
        return;
    }

    SecretBytes secret = secretField->utf8Value();
    secretField->clear();
    // The account is a new UUID, unrelated to the name.
    const std::string account = makeUUIDText();

    Query query = baseQuery(account);
    query.emplace(kSecAttrLabel, name);
    query.emplace(kSecAttrAccessControl, access);
    query.emplace(kSecValueData, SecretRef{&secret});
    const Status result = services_.keychain.add(query);
    if (result == status::success) {
        refresh();
    } else {
        message(kNotStored, services_.words.addFailurePrefix + std::to_string(result) +
                                "). No file or cloud fallback was used.");
    }

    // The query holds a SecretRef to `secret`, so it is emptied before `secret` is released.
    query.clear();
    secret.release();
}

}  // namespace quorlen
