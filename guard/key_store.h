#pragma once
// Where the guard keeps its device key, and the key itself for the life of the guard.
//
// Two stores: a root-only file in the state folder, or, on a machine with a TPM, a sealed
// object that only this machine's TPM unseals, kept as a file in the state folder. A key
// held by the TPM never goes back to a file: without the TPM it stays closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

namespace quorlen::guard {

// The state folder's file names: the root-only key, and the TPM's sealed object.
inline constexpr std::string_view kDeviceKeyFile = "device-key";
inline constexpr std::string_view kSealedDeviceKeyFile = "device-key.tpm";

// A TPM as the key store uses it. Implemented over the TPM Software Stack (guard/tpm.h) and
// by the tests' fake.
class SealingChip {
  public:
    virtual ~SealingChip() = default;
    // Returns `key` sealed by this chip, as bytes to keep in the state folder; nothing when
    // the chip fails.
    virtual std::optional<std::vector<std::uint8_t>> seal(const SecretBytes& key) = 0;
    // Returns the key in `sealed`; nothing when this chip does not unseal it: bytes sealed by
    // another chip or damaged, or a chip that does not answer.
    virtual std::optional<SecretBytes> unseal(std::span<const std::uint8_t> sealed) = 0;
    // True when the chip answers a query that involves no key.
    virtual bool answers() = 0;
    // The number of unseal commands sent to the chip so far.
    virtual std::uint64_t unseals() const = 0;
    // Why the last call failed, for the log; never holds a key.
    virtual std::string lastFailure() const = 0;
};

// Connects to the machine's TPM, or returns null with `why` set.
using ChipConnector = std::function<std::unique_ptr<SealingChip>(std::string& why)>;

enum class KeyStoreKind { file, tpm };

// The device key the guard serves with, held in locked, zeroed memory until the guard ends.
class DeviceKey {
  public:
    virtual ~DeviceKey() = default;
    // Where the key is kept.
    virtual KeyStoreKind kind() const = 0;
    // Returns the key when it may be used now; null when it is held by a TPM that did not
    // unseal it at start or has stopped answering, and then for good (the key is wiped):
    // every seal and open answers unavailable until the guard starts again.
    virtual const SecretBytes* use() = 0;
    // Why use() answers null, for the log; empty while it does not.
    virtual std::string closedReason() const = 0;
    // The unseal commands sent to the TPM since the guard started; 0 for the file.
    virtual std::uint64_t unseals() const = 0;
};

struct DeviceKeyStart {
    // Null when the guard must not start: the state folder cannot be used, the file key is
    // damaged (it is left as it is), or a new key cannot be made.
    std::unique_ptr<DeviceKey> key;
    // One line for the log and --status: the store, where it is, and what was done.
    std::string report;
};

// Opens the device key kept in `directory` (made root-only if missing). `connect` is empty
// on a machine without a TPM. A sealed key in the folder is used through the TPM only; a file
// key is moved into the TPM when there is one (sealed, written, unsealed and compared, and
// only then the file removed, so a crash at any point leaves one working copy); a new key is
// made in the TPM when there is one, else in a file. An existing key is never replaced.
DeviceKeyStart openDeviceKey(const std::string& directory, const ChipConnector& connect);

}  // namespace quorlen::guard
