// The windowed application: built as a module that the entry point loads only in
// windowed mode.

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "app/launch_ahead.h"
#include "app/probes.h"
#include "platform/factory.h"
#include "platform/module.h"
#include "platform/platform_words.h"
#include "platform/process.h"
#include "ui/safe_controller.h"

namespace quorlen {

// The one controller, kept for the life of the process.
std::shared_ptr<SafeController> controller;

namespace {

int runWindowed(int argc, char** argv, KeyServiceLink& link) {
    // Without a display the toolkit would end the process with an abort and no word of why.
    if (!systemDisplayFound()) {
        std::fputs("quorlen-safe: no display found; start it from a graphical session.\n", stderr);
        return kNoDisplayStatus;
    }
    const PlatformWords words = makeSystemPlatformWords();
    auto keychain = makeSystemKeychain(link);
    auto authentication = makeSystemAuthentication(link);
    Authentication& auth = *authentication;
    // The gate's answer and the first listing wait on the key guard and the keyring: they are
    // worked out while the toolkit starts, and the controller still asks for them in order.
    LaunchAhead ahead([&auth] { return protectionAvailable(auth); }, *keychain,
                      SafeController::listingQuery());
    auto toolkit = makeSystemToolkit(argc, argv);
    auto pasteboard = makeSystemPasteboard();
    auto scheduler = makeSystemScheduler();
    // A closed safe says why, once, in one line on standard error, beside its fixed alert.
    bool causeTold = false;
    const auto gate = [&ahead, &link, &causeTold] {
        const bool open = ahead.gate();
        if (!open && !causeTold) {
            causeTold = true;
            const std::string line = unavailabilityCause(link) + "\n";
            std::fputs(line.c_str(), stderr);
        }
        return open;
    };
    controller = std::make_shared<SafeController>(
        Services{ahead.keychain(), auth, *toolkit, *pasteboard, *scheduler, words, gate});
    toolkit->setActivationPolicy(kActivationPolicyRegular);
    toolkit->setDelegate(controller.get());
    toolkit->run();
    // The loop has ended the application; the controller's widgets go before the toolkit.
    controller.reset();
    return 0;
}

}  // namespace
}  // namespace quorlen

extern "C" __attribute__((visibility("default"))) int quorlen_run_windowed(
    int argc, char** argv, quorlen::KeyServiceLink& link, bool groupGranted) {
    static_assert(std::is_same_v<decltype(&quorlen_run_windowed), quorlen::WindowedEntry>);
    // This module's copy of the process state never saw the exec: the entry point's answer.
    quorlen::adoptGroupGrantedAtExec(groupGranted);
    return quorlen::runWindowed(argc, argv, link);
}
