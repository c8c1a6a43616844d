#pragma once
// Owners of the TPM Software Stack handles the guard holds: the transmission interface
// (TCTI) loaded by name, the system API context, and a transient object in the TPM. Each is
// released in the order the stack needs: objects, then the context, then the TCTI.

#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_bytes.h"

namespace quorlen::tss {

struct TctiFinalize {
    void operator()(TSS2_TCTI_CONTEXT* context) const { Tss2_TctiLdr_Finalize(&context); }
};
using Tcti = std::unique_ptr<TSS2_TCTI_CONTEXT, TctiFinalize>;

// Returns the TCTI that `config` names with its settings ("device:/dev/tpmrm0",
// "swtpm:path=SOCKET"), loaded and connected; null when it cannot be, with `rc` saying why.
inline Tcti loadTcti(const std::string& config, TSS2_RC& rc) {
    TSS2_TCTI_CONTEXT* context = nullptr;
    rc = Tss2_TctiLdr_Initialize(config.c_str(), &context);
    return Tcti(rc == TSS2_RC_SUCCESS ? context : nullptr);
}

// The system API context, in memory the guard owns. That memory holds each command and
// response whole, an unsealed key included, so it is SecretBytes: locked out of swap and
// zeroed when released. (The enhanced API keeps copies of commands and responses in memory
// it frees without zeroing, which is why the guard speaks the system API.)
class SysContext {
  public:
    // Returns a context speaking through `tcti` (which must outlive it); nothing when the
    // stack refuses.
    static std::optional<SysContext> over(TSS2_TCTI_CONTEXT* tcti, TSS2_RC& rc) {
        SysContext sys(SecretBytes(Tss2_Sys_GetContextSize(0)));
        TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
        rc = Tss2_Sys_Initialize(sys.get(), sys.memory_.size(), tcti, &abi);
        if (rc != TSS2_RC_SUCCESS) {
            sys.memory_.release();
            return std::nullopt;
        }
        return sys;
    }

    SysContext(SysContext&&) noexcept = default;
    SysContext& operator=(SysContext&&) = delete;
    SysContext(const SysContext&) = delete;
    SysContext& operator=(const SysContext&) = delete;
    ~SysContext() {
        if (!memory_.empty()) Tss2_Sys_Finalize(get());
    }

    // The context, for the Tss2_Sys_* calls.
    TSS2_SYS_CONTEXT* get() { return reinterpret_cast<TSS2_SYS_CONTEXT*>(memory_.data()); }

  private:
    explicit SysContext(SecretBytes memory) : memory_(std::move(memory)) {}
    SecretBytes memory_;
};

// A transient object loaded in the TPM, flushed when this owner goes, so that nothing the
// guard makes stays in the TPM's memory.
class Transient {
  public:
    Transient() = default;
    // Takes over `handle`, loaded through `sys` (which must outlive this owner).
    Transient(TSS2_SYS_CONTEXT* sys, TPM2_HANDLE handle) : sys_(sys), handle_(handle) {}
    Transient(Transient&& other) noexcept
        : sys_(other.sys_), handle_(std::exchange(other.handle_, 0)) {}
    Transient& operator=(Transient&&) = delete;
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;
    ~Transient() {
        if (handle_ != 0) Tss2_Sys_FlushContext(sys_, handle_);
    }

    // The object's handle; 0 when this owner holds none.
    TPM2_HANDLE get() const { return handle_; }

  private:
    TSS2_SYS_CONTEXT* sys_ = nullptr;
    TPM2_HANDLE handle_ = 0;
};

}  // namespace quorlen::tss
