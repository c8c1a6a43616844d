// A caller of the key guard for the guard's adapter tests: connects to the guard at the
// socket it is given while it still holds the group its exec was granted, drops the group as
// the program does, and then serves one command per line on standard input:
//
//   name HEX            ->  ok               the key's name (UTF-8 in HEX) that seal, open and
//                                            delete give from now on; empty at start
//   seal ACCOUNT HEX    ->  ok SEALED_HEX    seals the secret HEX for ACCOUNT and the name
//   open ACCOUNT HEX    ->  ok SECRET_HEX    opens the sealed bytes HEX as the key of the name
//                                            (asks the owner)
//   delete ACCOUNT [HEX] -> ok               asks the owner about deleting ACCOUNT's key of the
//                                            name, its sealed bytes HEX (none when left out)
//   available           ->  ok true|false
//   load PATH           ->  ok               maps a library into this process after start
//   arm PATH            ->  ok               maps that library when SIGUSR1 arrives, also
//                                            while the owner is being asked
//
// Any command that fails answers "error STATUS" with the link's status. Test secrets pass
// only through the pipes; nothing is written elsewhere.
//
//   quorlen-guard-caller SOCKET_PATH

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/guard_client/guard_link.h"
#include "platform/process.h"
#include "platform/secret_bytes.h"

namespace {

using quorlen::SecretBytes;
using quorlen::Status;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes that `hex` spells, or nothing for text that is not an even run of hex digits.
std::optional<SecretBytes> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    SecretBytes bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(hex[2 * i]);
        const int low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.data()[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

void answer(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answerBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string line = "ok ";
    line.reserve(3 + 2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        line.push_back(kDigits[byte >> 4]);
        line.push_back(kDigits[byte & 0x0f]);
    }
    answer(line);
    quorlen::secureZero(line.data(), line.size());
}

void answerStatus(Status status) {
    answer(status == quorlen::status::success ? "ok" : "error " + std::to_string(status));
}

// The library `arm` names, mapped on SIGUSR1 from the main context that runs while the
// owner is asked.
std::string armedLibrary;
// The key's name seal, open and delete give (the name command sets it).
std::string keyName;

gboolean mapArmedLibrary(gpointer) {
    if (!armedLibrary.empty()) ::dlopen(armedLibrary.c_str(), RTLD_NOW | RTLD_GLOBAL);
    return G_SOURCE_CONTINUE;
}

void serve(quorlen::GuardLink& guard, const std::string& line) {
    std::istringstream words(line);
    std::string command, account, hex;
    words >> command;
    if (command == "available") {
        answer(guard.available() ? "ok true" : "ok false");
    } else if (command == "seal" || command == "open") {
        words >> account >> hex;  // an absent HEX is the empty secret
        const std::optional<SecretBytes> bytes = fromHex(hex);
        quorlen::secureZero(hex.data(), hex.size());
        if (account.empty() || !bytes) return answer("error usage");
        if (command == "seal") {
            std::vector<std::uint8_t> sealed;
            const Status rc = guard.seal(account, keyName, *bytes, sealed);
            if (rc != quorlen::status::success) return answerStatus(rc);
            return answerBytes(sealed);
        }
        const std::unique_ptr<quorlen::AnswerWait> wait = quorlen::makeMainContextWait();
        SecretBytes secret;
        const Status rc = guard.open(account, keyName, bytes->bytes(), *wait, secret);
        if (rc != quorlen::status::success) return answerStatus(rc);
        answerBytes(secret.bytes());
    } else if (command == "name") {
        words >> hex;
        const std::optional<SecretBytes> name = fromHex(hex);
        if (!name) return answer("error usage");
        keyName.assign(name->view());
        answer("ok");
    } else if (command == "delete") {
        words >> account >> hex;
        const std::optional<SecretBytes> sealed = fromHex(hex);
        if (!sealed) return answer("error usage");
        const std::vector<std::uint8_t> given(sealed->bytes().begin(), sealed->bytes().end());
        guard.setSealedBytesReader(
            [&given](std::string_view) { return std::vector<std::uint8_t>(given); });
        const std::unique_ptr<quorlen::AnswerWait> wait = quorlen::makeMainContextWait();
        Status result = quorlen::status::notAvailable;
        guard.authorizeDelete(account, keyName, [&](Status rc) {
            result = rc;
            wait->wake();
        });
        wait->run();
        guard.setSealedBytesReader({});
        answerStatus(result);
    } else if (command == "load") {
        std::string path;
        words >> path;
        if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) return answer("error load");
        answer("ok");
    } else if (command == "arm") {
        words >> armedLibrary;
        answer("ok");
    } else {
        answer("error usage");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 64;
    }
    // As the program does: connect while the exec's group holds, then give the group up.
    const std::unique_ptr<quorlen::GuardLink> guard = quorlen::connectGuardAt(argv[1]);
    if (!quorlen::dropGrantedGroup()) {
        std::fprintf(stderr, "cannot drop the group\n");
        return 1;
    }
    g_unix_signal_add(SIGUSR1, mapArmedLibrary, nullptr);
    answer("ready " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line)) {
        serve(*guard, line);
        quorlen::secureZero(line.data(), line.size());
    }
    return 0;
}
