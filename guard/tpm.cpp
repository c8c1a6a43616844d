// The TPM over the system API. Every object the guard makes is transient and flushed at once:
// the storage key is derived again from the owner seed whenever it is needed, so nothing is
// kept in the TPM's own memory and the only record of the device key is its sealed file.
#include "guard/tpm.h"

#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <cstring>
#include <new>
#include <string_view>

namespace quorlen::guard {
namespace {

constexpr std::string_view kSealedObjectTag = "QLTPMSK1";
// Warnings after which the TPM asks for the same command again (a busy resource manager, a
// TPM in its self-test); a few tries are enough in practice.
constexpr int kTries = 5;

// The empty password of the owner hierarchy and of every object the guard makes: the TPM,
// not a secret, is what keeps the device key.
const TSS2L_SYS_AUTH_COMMAND kEmptyPassword{1, {{TPM2_RH_PW, {}, 0, {}}}};

bool worthRetrying(TSS2_RC rc) {
    const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
    const TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
    return (layer == TSS2_TPM_RC_LAYER || layer == TSS2_RESMGR_TPM_RC_LAYER) &&
           (code == TPM2_RC_RETRY || code == TPM2_RC_YIELDED || code == TPM2_RC_TESTING);
}

template <class Command>
TSS2_RC retrying(Command command) {
    TSS2_RC rc = command();
    for (int i = 1; i < kTries && worthRetrying(rc); ++i) rc = command();
    return rc;
}

// A storage key of the owner hierarchy (ECC NIST P-256, AES-128-CFB, restricted decryption).
// The TPM derives it from the owner seed, so the same template gives the same key at every
// start until the TPM is cleared. ECC rather than RSA: a TPM makes an ECC primary key in
// milliseconds, an RSA one can take seconds.
TPM2B_PUBLIC storageKeyTemplate() {
    TPM2B_PUBLIC key{};
    TPMT_PUBLIC& area = key.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                            TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                            TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    return key;
}

// A sealed data object: bound to this TPM and this parent (never duplicated), opened with the
// empty password, and exempt from dictionary-attack lockout, so that a lockout caused by
// anything else on the machine cannot shut the owner out. No policy, so no PCR binding.
TPM2B_PUBLIC sealedObjectTemplate() {
    TPM2B_PUBLIC object{};
    TPMT_PUBLIC& area = object.publicArea;
    area.type = TPM2_ALG_KEYEDHASH;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
    area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    return object;
}

// A TPM structure that holds a key, placed in locked memory that is zeroed when `memory`
// goes. The structures are plain data, so they need no destructor.
template <class T>
T* lockedStructure(SecretBytes& memory) {
    memory = SecretBytes(sizeof(T));
    return new (memory.data()) T{};
}

}  // namespace

bool acceptedTcti(std::string_view tcti) {
    return (tcti.starts_with("device:/dev/") && tcti.size() > 12) ||
           (tcti.starts_with("swtpm:path=/") && tcti.size() > 12);
}

std::unique_ptr<Tpm> Tpm::connect(const std::string& tcti, std::string& why) {
    TSS2_RC rc = TSS2_RC_SUCCESS;
    tss::Tcti transport = tss::loadTcti(tcti, rc);
    if (!transport) {
        why = std::string("no TPM at ") + tcti + ": " + Tss2_RC_Decode(rc);
        return nullptr;
    }
    std::optional<tss::SysContext> sys = tss::SysContext::over(transport.get(), rc);
    if (!sys) {
        why = std::string("the TPM stack refused ") + tcti + ": " + Tss2_RC_Decode(rc);
        return nullptr;
    }
    std::unique_ptr<Tpm> tpm(new Tpm(std::move(transport), std::move(*sys)));
    if (!tpm->answers()) {
        why = tcti + ": " + tpm->lastFailure();
        return nullptr;
    }
    return tpm;
}

bool Tpm::fail(const char* step, TSS2_RC rc) {
    failure_ = std::string(step) + ": " + Tss2_RC_Decode(rc);
    return false;
}

bool Tpm::answers() {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA capability{};
    const TSS2_RC rc = retrying([&] {
        return Tss2_Sys_GetCapability(sys_.get(), nullptr, TPM2_CAP_TPM_PROPERTIES,
                                      TPM2_PT_MANUFACTURER, 1, &more, &capability, nullptr);
    });
    return rc == TSS2_RC_SUCCESS || fail("the TPM does not answer", rc);
}

std::optional<tss::Transient> Tpm::storageKey() {
    const TPM2B_SENSITIVE_CREATE noSensitive{};
    const TPM2B_PUBLIC keyTemplate = storageKeyTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION noPcrs{};
    TPM2_HANDLE handle = 0;
    TSS2L_SYS_AUTH_RESPONSE response{};
    const TSS2_RC rc = retrying([&] {
        return Tss2_Sys_CreatePrimary(sys_.get(), TPM2_RH_OWNER, &kEmptyPassword, &noSensitive,
                                      &keyTemplate, &outsideInfo, &noPcrs, &handle, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, &response);
    });
    if (rc != TSS2_RC_SUCCESS) {
        fail("the TPM made no storage key", rc);
        return std::nullopt;
    }
    return tss::Transient(sys_.get(), handle);
}

std::optional<std::vector<std::uint8_t>> Tpm::seal(const SecretBytes& key) {
    SecretBytes memory;
    auto* sensitive = lockedStructure<TPM2B_SENSITIVE_CREATE>(memory);
    if (key.empty() || key.size() > sizeof(sensitive->sensitive.data.buffer)) {
        failure_ = "a key of an unexpected size";
        return std::nullopt;
    }
    const std::optional<tss::Transient> parent = storageKey();
    if (!parent) return std::nullopt;
    sensitive->sensitive.data.size = static_cast<UINT16>(key.size());
    std::memcpy(sensitive->sensitive.data.buffer, key.data(), key.size());
    const TPM2B_PUBLIC objectTemplate = sealedObjectTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION noPcrs{};
    TPM2B_PRIVATE objectPrivate{};
    TPM2B_PUBLIC objectPublic{};
    TSS2L_SYS_AUTH_RESPONSE response{};
    const TSS2_RC rc = retrying([&] {
        return Tss2_Sys_Create(sys_.get(), parent->get(), &kEmptyPassword, sensitive,
                               &objectTemplate, &outsideInfo, &noPcrs, &objectPrivate,
                               &objectPublic, nullptr, nullptr, nullptr, &response);
    });
    if (rc != TSS2_RC_SUCCESS) {
        fail("the TPM did not seal the key", rc);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes = encodeSealedObject(objectPublic, objectPrivate);
    if (bytes.empty()) {
        failure_ = "the TPM sealed the key into a malformed object";
        return std::nullopt;
    }
    return bytes;
}

std::optional<SecretBytes> Tpm::unseal(std::span<const std::uint8_t> sealed) {
    TPM2B_PUBLIC objectPublic{};
    TPM2B_PRIVATE objectPrivate{};
    if (!decodeSealedObject(sealed, objectPublic, objectPrivate)) {
        failure_ = "the sealed key is damaged";
        return std::nullopt;
    }
    const std::optional<tss::Transient> parent = storageKey();
    if (!parent) return std::nullopt;
    TPM2_HANDLE handle = 0;
    TPM2B_NAME name{};
    TSS2L_SYS_AUTH_RESPONSE response{};
    TSS2_RC rc = retrying([&] {
        return Tss2_Sys_Load(sys_.get(), parent->get(), &kEmptyPassword, &objectPrivate,
                             &objectPublic, &handle, &name, &response);
    });
    // An object sealed by another TPM, or under another owner seed, fails its integrity check
    // here.
    if (rc != TSS2_RC_SUCCESS) {
        fail("the TPM did not load the sealed key", rc);
        return std::nullopt;
    }
    const tss::Transient object(sys_.get(), handle);
    SecretBytes memory;
    auto* data = lockedStructure<TPM2B_SENSITIVE_DATA>(memory);
    ++unseals_;
    rc = retrying([&] {
        return Tss2_Sys_Unseal(sys_.get(), object.get(), &kEmptyPassword, data, &response);
    });
    if (rc != TSS2_RC_SUCCESS) {
        fail("the TPM did not unseal the key", rc);
        return std::nullopt;
    }
    if (data->size == 0 || data->size > sizeof(data->buffer)) {
        failure_ = "the TPM unsealed no key";
        return std::nullopt;
    }
    return SecretBytes::copyOf(std::span<const std::uint8_t>(data->buffer, data->size));
}

std::vector<std::uint8_t> encodeSealedObject(const TPM2B_PUBLIC& objectPublic,
                                             const TPM2B_PRIVATE& objectPrivate) {
    std::vector<std::uint8_t> bytes(kSealedObjectTag.size() + sizeof(TPM2B_PUBLIC) +
                                    sizeof(TPM2B_PRIVATE));
    std::memcpy(bytes.data(), kSealedObjectTag.data(), kSealedObjectTag.size());
    size_t offset = kSealedObjectTag.size();
    if (Tss2_MU_TPM2B_PUBLIC_Marshal(&objectPublic, bytes.data(), bytes.size(), &offset) !=
            TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Marshal(&objectPrivate, bytes.data(), bytes.size(), &offset) !=
            TSS2_RC_SUCCESS) {
        return {};
    }
    bytes.resize(offset);
    return bytes;
}

bool decodeSealedObject(std::span<const std::uint8_t> bytes, TPM2B_PUBLIC& objectPublic,
                        TPM2B_PRIVATE& objectPrivate) {
    if (bytes.size() < kSealedObjectTag.size() ||
        std::memcmp(bytes.data(), kSealedObjectTag.data(), kSealedObjectTag.size()) != 0) {
        return false;
    }
    size_t offset = kSealedObjectTag.size();
    return Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &objectPublic) ==
               TSS2_RC_SUCCESS &&
           Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &objectPrivate) ==
               TSS2_RC_SUCCESS &&
           offset == bytes.size();
}

}  // namespace quorlen::guard
