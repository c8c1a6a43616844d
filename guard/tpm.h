#pragma once
// The machine's TPM as the keeper of the device key, over the TPM Software Stack's system
// API: the key is sealed as a data object under a storage key of the owner hierarchy, so its
// sealed bytes unseal only inside the TPM that sealed them. No PCR policy: a firmware update
// must not lock the owner out of every stored key.

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guard/key_store.h"
#include "guard/tss_handles.h"

namespace quorlen::guard {

// The TCTI of the kernel's TPM resource manager, used when that device exists.
inline constexpr std::string_view kTpmDevice = "/dev/tpmrm0";

// True when `tcti` names a TCTI the guard may load: the kernel device ("device:PATH") or a
// software TPM for tests ("swtpm:path=SOCKET").
bool acceptedTcti(std::string_view tcti);

class Tpm final : public SealingChip {
  public:
    // Returns the TPM that `tcti` names, connected and answering; null with `why` set when it
    // cannot be loaded or does not answer.
    static std::unique_ptr<Tpm> connect(const std::string& tcti, std::string& why);

    std::optional<std::vector<std::uint8_t>> seal(const SecretBytes& key) override;
    std::optional<SecretBytes> unseal(std::span<const std::uint8_t> sealed) override;
    bool answers() override;
    std::uint64_t unseals() const override { return unseals_; }
    std::string lastFailure() const override { return failure_; }

  private:
    Tpm(tss::Tcti tcti, tss::SysContext sys) : tcti_(std::move(tcti)), sys_(std::move(sys)) {}
    std::optional<tss::Transient> storageKey();
    bool fail(const char* step, TSS2_RC rc);

    tss::Tcti tcti_;  // declared first: it must outlive the context speaking through it
    tss::SysContext sys_;
    std::uint64_t unseals_ = 0;
    std::string failure_;
};

// Returns the bytes the state folder keeps for a sealed object: a tag, then its public and
// private parts as the TPM marshals them; empty when the parts do not marshal.
std::vector<std::uint8_t> encodeSealedObject(const TPM2B_PUBLIC& objectPublic,
                                             const TPM2B_PRIVATE& objectPrivate);

// Reads bytes made by encodeSealedObject into its two parts; false for anything else (another
// tag, a part cut short or malformed, bytes left over).
bool decodeSealedObject(std::span<const std::uint8_t> bytes, TPM2B_PUBLIC& objectPublic,
                        TPM2B_PRIVATE& objectPrivate);

}  // namespace quorlen::guard
