#include "platform/linux/secret_service/service_session.h"

namespace quorlen::secret_service {
namespace {

// A key whose two's-complement reading has a redundant leading 0xFF byte.
bool misreadAsSigned(const std::vector<std::uint8_t>& key) {
    return key.size() >= 2 && key[0] == 0xFF && (key[1] & 0x80) != 0;
}

}  // namespace

bool ServiceSession::queue(Batch& batch) {
    // KWallet (through QCA) reads the public key as a signed number and drops a leading
    // 0xFF byte that two's complement does not need, so it agrees on another key; its
    // CreateItem then fails after it has filed the new item's attributes, and a read does
    // not decrypt. Such a key (1 in 512) is made again; gnome-keyring reads it right.
    for (int attempt = 0; attempt < 8; ++attempt) {
        crypto_ = SessionCipher::begin();
        if (!crypto_ || !misreadAsSigned(crypto_->publicKey())) break;
    }
    if (!crypto_ || misreadAsSigned(crypto_->publicKey())) return false;
    call_ = batch.call(kServicePath, kServiceInterface, "OpenSession",
                       g_variant_new("(s@v)", SessionCipher::kAlgorithm,
                                     g_variant_new_variant(glib::byteArray(crypto_->publicKey()))),
                       "(vo)");
    return true;
}

std::optional<Status> ServiceSession::take(Batch& batch) {
    if (batch[call_].error) return statusOf(batch[call_].error.get());
    GVariant* boxed = nullptr;
    const gchar* path = nullptr;
    g_variant_get(batch[call_].reply.get(), "(v&o)", &boxed, &path);
    const glib::Variant output(boxed);
    close();
    path_ = path;
    if (!g_variant_is_of_type(output.get(), G_VARIANT_TYPE_BYTESTRING)) {
        return status::notAvailable;
    }
    if (!crypto_->agree(glib::bytesOf(output.get()))) return std::nullopt;
    return status::success;
}

Status ServiceSession::open() {
    // A retry is needed once in 256 sessions; a service whose key never agrees is broken.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Batch batch(bus_, 1);
        if (!queue(batch)) return status::notAvailable;
        batch.wait();
        if (const std::optional<Status> rc = take(batch)) return *rc;
    }
    return status::notAvailable;
}

void ServiceSession::close() {
    if (path_.empty()) return;
    // No reply is needed; the message still goes out.
    g_dbus_connection_call(bus_, kBusName, path_.c_str(), kSessionInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    path_.clear();
}

}  // namespace quorlen::secret_service
