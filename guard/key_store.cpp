// The device key's two stores, and the one way between them: from the file into the TPM.
//
// The sealed file is the commit point. Before it is in place the file key is the only key,
// and after it the TPM's is: it was unsealed and compared with the file key before it was put
// in place, and only then is the file removed. A start that finds both finishes the move.
#include "guard/key_store.h"

#include <utility>

#include "guard/device_key.h"
#include "platform/random.h"

namespace quorlen::guard {
namespace {

// Far above any sealed object a TPM makes (a few hundred bytes); a larger file is not one.
constexpr std::size_t kSealedFileLimit = 4096;

struct Paths {
    explicit Paths(const std::string& directory)
        : file(directory + "/" + std::string(kDeviceKeyFile)),
          sealed(directory + "/" + std::string(kSealedDeviceKeyFile)),
          partial(sealed + ".new") {}
    std::string file;
    std::string sealed;
    std::string partial;
};

class FileKey final : public DeviceKey {
  public:
    explicit FileKey(SecretBytes key) : key_(std::move(key)) {}
    KeyStoreKind kind() const override { return KeyStoreKind::file; }
    const SecretBytes* use() override { return &key_; }
    std::string closedReason() const override { return {}; }
    std::uint64_t unseals() const override { return 0; }

  private:
    SecretBytes key_;
};

class TpmKey final : public DeviceKey {
  public:
    // The key `chip` unsealed.
    TpmKey(std::unique_ptr<SealingChip> chip, SecretBytes key)
        : chip_(std::move(chip)), key_(std::move(key)) {}
    // A key that stays closed for `reason`; `chip` may be null.
    TpmKey(std::unique_ptr<SealingChip> chip, std::string reason)
        : chip_(std::move(chip)), closed_(std::move(reason)) {}

    KeyStoreKind kind() const override { return KeyStoreKind::tpm; }

    const SecretBytes* use() override {
        if (!closed_.empty()) return nullptr;
        // Asked at every use, since the key in memory would go on working without the TPM:
        // a TPM that has gone away closes the key until the TPM unseals it again at a start.
        if (!chip_->answers()) {
            key_.release();
            closed_ = "the TPM stopped answering (" + chip_->lastFailure() + ")";
            return nullptr;
        }
        return &key_;
    }

    std::string closedReason() const override { return closed_; }
    std::uint64_t unseals() const override { return chip_ ? chip_->unseals() : 0; }

  private:
    std::unique_ptr<SealingChip> chip_;
    SecretBytes key_;
    std::string closed_;
};

// Compares in time that does not depend on where the keys differ.
bool sameKey(const SecretBytes& a, const SecretBytes& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<std::uint8_t>(difference | (a.data()[i] ^ b.data()[i]));
    }
    return difference == 0;
}

std::string unsealCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " unseal" : " unseals") + " since start";
}

DeviceKeyStart fileStart(SecretBytes key, const Paths& paths, const std::string& note) {
    return {std::make_unique<FileKey>(std::move(key)),
            "device key: file " + paths.file + (note.empty() ? "" : " (" + note + ")")};
}

DeviceKeyStart tpmStart(std::unique_ptr<TpmKey> key, const Paths& paths, const std::string& note) {
    std::string report = "device key: TPM " + paths.sealed + " (" + note;
    if (!key->closedReason().empty()) report += "; closed: " + key->closedReason();
    report += "; " + unsealCount(key->unseals()) + ")";
    return {std::move(key), std::move(report)};
}

DeviceKeyStart closedStart(std::unique_ptr<SealingChip> chip, std::string reason,
                           const Paths& paths) {
    return tpmStart(std::make_unique<TpmKey>(std::move(chip), std::move(reason)), paths, "sealed");
}

DeviceKeyStart noStart(const std::string& why) { return {nullptr, "device key: none: " + why}; }

// Uses the sealed key in place; `fileToo` when the file key it was moved from is still there.
DeviceKeyStart openSealed(const Paths& paths, std::unique_ptr<SealingChip> chip,
                          const std::string& noChip, bool fileToo) {
    const std::optional<std::vector<std::uint8_t>> sealed =
        readPrivateFile(paths.sealed, kSealedFileLimit);
    if (!sealed) return closedStart(std::move(chip), "the sealed key cannot be read", paths);
    if (!chip) return closedStart(nullptr, noChip, paths);
    std::optional<SecretBytes> key = chip->unseal(*sealed);
    if (!key) {
        std::string why = "the TPM does not unseal it (" + chip->lastFailure() + ")";
        return closedStart(std::move(chip), std::move(why), paths);
    }
    std::string note = "unsealed";
    if (fileToo) {
        // A start after a move that ended before the file was removed: the file goes only
        // when it holds the very key the TPM unsealed.
        const std::optional<SecretBytes> fileKey = readKeyFile(paths.file);
        if (fileKey && sameKey(*fileKey, *key)) {
            note += removeFile(paths.file) ? "; the file key it was moved from is now removed"
                                           : "; " + paths.file + " cannot be removed";
        } else {
            note += "; " + paths.file + " is not the same key and is kept";
        }
    }
    return tpmStart(std::make_unique<TpmKey>(std::move(chip), std::move(*key)), paths, note);
}

enum class Sealed { inPlace, alreadyThere, failed };

// Puts `key` sealed by `chip` in place: written under the partial name, read back, unsealed
// and compared, and only then linked into place. `unsealed` receives the key as the TPM gave
// it back, and `why` what failed.
Sealed sealInPlace(const Paths& paths, SealingChip& chip, const SecretBytes& key,
                   std::optional<SecretBytes>& unsealed, std::string& why) {
    const std::optional<std::vector<std::uint8_t>> sealed = chip.seal(key);
    if (!sealed) {
        why = chip.lastFailure();
        return Sealed::failed;
    }
    if (!writePartialFile(paths.partial, *sealed)) {
        why = paths.partial + " cannot be written";
        return Sealed::failed;
    }
    const std::optional<std::vector<std::uint8_t>> written =
        readPrivateFile(paths.partial, kSealedFileLimit);
    unsealed = written ? chip.unseal(*written) : std::nullopt;
    if (!unsealed || !sameKey(*unsealed, key)) {
        why = unsealed ? "the sealed copy unsealed to another key"
                       : "the sealed copy does not unseal (" + chip.lastFailure() + ")";
        unsealed.reset();
        removeFile(paths.partial);
        return Sealed::failed;
    }
    switch (commitFile(paths.partial, paths.sealed)) {
        case Commit::done:
            return Sealed::inPlace;
        case Commit::exists:
            unsealed.reset();
            return Sealed::alreadyThere;
        case Commit::failed:
            break;
    }
    unsealed.reset();
    why = paths.sealed + " cannot be written";
    return Sealed::failed;
}

DeviceKeyStart moveIntoTpm(const Paths& paths, const ChipConnector& connect) {
    std::optional<SecretBytes> fileKey = readKeyFile(paths.file);
    if (!fileKey) return noStart(paths.file + " is damaged or not the guard's; it is kept");
    std::string why;
    std::unique_ptr<SealingChip> chip = connect(why);
    // The file key stays in use until its sealed copy is known to work; the next start tries
    // again.
    if (!chip) return fileStart(std::move(*fileKey), paths, "not moved into the TPM: " + why);
    std::optional<SecretBytes> unsealed;
    switch (sealInPlace(paths, *chip, *fileKey, unsealed, why)) {
        case Sealed::inPlace:
            break;
        case Sealed::alreadyThere:
            return openSealed(paths, std::move(chip), {}, true);
        case Sealed::failed:
            return fileStart(std::move(*fileKey), paths, "not moved into the TPM: " + why);
    }
    std::string note = "moved from " + paths.file;
    note += removeFile(paths.file) ? ", now removed" : ", which cannot be removed yet";
    return tpmStart(std::make_unique<TpmKey>(std::move(chip), std::move(*unsealed)), paths, note);
}

DeviceKeyStart makeInTpm(const Paths& paths, const ChipConnector& connect) {
    std::string why;
    std::unique_ptr<SealingChip> chip = connect(why);
    // Not a file key instead: on a machine with a TPM the key is made there or not at all.
    if (!chip) return noStart("no key is made while the TPM does not answer: " + why);
    SecretBytes key(kDeviceKeyBytes);
    if (!fillRandom(std::span(key.data(), key.size()))) return noStart("no randomness");
    std::optional<SecretBytes> unsealed;
    switch (sealInPlace(paths, *chip, key, unsealed, why)) {
        case Sealed::inPlace:
            break;
        case Sealed::alreadyThere:
            return openSealed(paths, std::move(chip), {}, false);
        case Sealed::failed:
            return noStart("the TPM did not take a new key: " + why);
    }
    return tpmStart(std::make_unique<TpmKey>(std::move(chip), std::move(*unsealed)), paths,
                    "made now");
}

}  // namespace

DeviceKeyStart openDeviceKey(const std::string& directory, const ChipConnector& connect) {
    if (!prepareStateDirectory(directory)) {
        return noStart("the state folder " + directory + " cannot be made or is not root's");
    }
    const Paths paths(directory);
    const Presence file = presenceOf(paths.file);
    const Presence sealed = presenceOf(paths.sealed);
    if (file == Presence::unknown || sealed == Presence::unknown) {
        return noStart("the state folder " + directory + " cannot be read");
    }
    // Left by a start that ended before its commit: never in use.
    removeFile(paths.partial);
    if (sealed == Presence::present) {
        std::string why = "no TPM on this machine";
        std::unique_ptr<SealingChip> chip = connect ? connect(why) : nullptr;
        if (connect && !chip) why = "the TPM does not answer (" + why + ")";
        return openSealed(paths, std::move(chip), why, file == Presence::present);
    }
    if (file == Presence::present) {
        if (connect) return moveIntoTpm(paths, connect);
        std::optional<SecretBytes> key = readKeyFile(paths.file);
        if (!key) return noStart(paths.file + " is damaged or not the guard's; it is kept");
        return fileStart(std::move(*key), paths, {});
    }
    if (connect) return makeInTpm(paths, connect);
    std::optional<SecretBytes> key = createKeyFile(paths.file);
    if (!key) return noStart(paths.file + " cannot be made");
    return fileStart(std::move(*key), paths, "made now");
}

}  // namespace quorlen::guard
