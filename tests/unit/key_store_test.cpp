/*
 * Tests openDeviceKey, which at each start finds or makes the device key in a state folder, kept
 * either as a plain file or sealed by a TPM that is reached through a ChipConnector. A fake chip
 * seals by prefixing an identity byte and inverting each byte, and a ChipState shared with the
 * test can make the chip absent, refuse to unseal or stop answering. One table covers each mix of
 * file key, sealed key, leftover partial file and TPM behaviour, checking the kind of start, the
 * key, which files remain and their modes, and that a second start finds the same key. Two further
 * tests cover a TPM that stops answering during a run and a damaged file key.
 */
#include "guard/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorlen::guard {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// What the test makes a fake TPM do; shared with the chips it hands out, so that it can be
// changed while the key store holds one.
struct ChipState {
    std::uint8_t identity = 0x71;  // only bytes sealed under this identity unseal
    // false makes the connector fail, so the store gets no chip at all.
    bool connects = true;
    // false makes every unseal fail while the chip still connects and answers.
    bool unseals = true;
    bool answers = true;
    // Counts every unseal call, failed ones included; unseals() reports it so tests can see how
    // often the store unsealed.
    std::uint64_t unsealCount = 0;
};

// Seals by prefixing its identity and inverting the bytes: enough to tell "sealed by this
// chip" from "by another" or "damaged", without a TPM.
class FakeChip final : public SealingChip {
  public:
    explicit FakeChip(std::shared_ptr<ChipState> state) : state_(std::move(state)) {}

    // Sealing never fails: a key starting 10 11 under identity 0x71 seals to 71 ef ee.
    std::optional<Bytes> seal(const SecretBytes& key) override {
        Bytes sealed{state_->identity};
        for (const std::uint8_t byte : key.bytes()) sealed.push_back(byte ^ 0xff);
        return sealed;
    }
    std::optional<SecretBytes> unseal(std::span<const std::uint8_t> sealed) override {
        ++state_->unsealCount;
        // Fails for another chip's identity, when unsealing is switched off, or for fewer than 2
        // bytes, which is how the one-byte damaged file fails.
        if (!state_->unseals || sealed.size() < 2 || sealed[0] != state_->identity) {
            return std::nullopt;
        }
        SecretBytes key(sealed.size() - 1);
        for (std::size_t i = 1; i < sealed.size(); ++i) {
            key.data()[i - 1] = static_cast<std::uint8_t>(sealed[i] ^ 0xff);
        }
        return key;
    }
    bool answers() override { return state_->answers; }
    std::uint64_t unseals() const override { return state_->unsealCount; }
    std::string lastFailure() const override { return "fake failure"; }

  private:
    std::shared_ptr<ChipState> state_;
};

ChipConnector connectorTo(const std::shared_ptr<ChipState>& state) {
    // The lambda keeps the shared state alive; each call hands out a new chip over the same state,
    // or fills why and returns null when connects is false.
    return [state](std::string& why) -> std::unique_ptr<SealingChip> {
        if (!state->connects) {
            why = "fake TPM absent";
            return nullptr;
        }
        return std::make_unique<FakeChip>(state);
    };
}

// 32 bytes counting up from first, so keyOf(0x10) runs from 10 to 2f.
Bytes keyOf(std::uint8_t first) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// Mirrors FakeChip::seal, so the test can lay down sealed files that this chip or another one will
// or won't unseal.
Bytes sealedBy(std::uint8_t identity, const Bytes& key) {
    Bytes sealed{identity};
    for (const std::uint8_t byte : key) sealed.push_back(byte ^ 0xff);
    return sealed;
}

Bytes bytesOf(const SecretBytes& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

class StateFolder {
  public:
    // mkdtemp makes a unique base, but base/state is not created here, so a case that writes
    // nothing starts without a state folder.
    StateFolder() {
        std::string pattern = (fs::temp_directory_path() / "quorlen-key-store.XXXXXX").string();
        base_ = ::mkdtemp(pattern.data());
        folder_ = base_ + "/state";
    }
    ~StateFolder() { fs::remove_all(base_); }
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::string& path() const { return folder_; }
    std::string file(std::string_view name) const { return folder_ + "/" + std::string(name); }

    void write(std::string_view name, const Bytes& bytes) const {
        fs::create_directories(folder_);
        // The folder is made owner-only (0700) and each file written 0600.
        fs::permissions(folder_, fs::perms::owner_all);
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        fs::permissions(file(name), fs::perms::owner_read | fs::perms::owner_write);
    }
    bool has(std::string_view name) const { return fs::exists(file(name)); }
    Bytes read(std::string_view name) const {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string base_;
    std::string folder_;
};

constexpr std::uint8_t kThisChip = 0x71;
constexpr std::uint8_t kOtherChip = 0x72;
const Bytes kFileKey = keyOf(0x10);
const Bytes kOtherKey = keyOf(0x80);
// The name of a partially written sealed file; no start may leave it behind.
constexpr std::string_view kPartial = "device-key.tpm.new";

// none passes no connector at all, absent makes the connector fail, and doesNotUnseal connects a
// chip whose unseals fail.
enum class Tpm { none, works, absent, doesNotUnseal };
enum class Sealed { none, fileKey, otherKey, byOtherChip, damaged };
// refused gives no key, file a file-kind key, tpmOpen a TPM key in use, and tpmClosed a TPM key
// whose use() returns null.
enum class Start { refused, file, tpmOpen, tpmClosed };
enum class Key { fileKey, otherKey, fresh, none };

struct Case {
    const char* what;
    bool fileKey;
    Sealed sealed;
    bool partialLeft;  // a crash left a partial sealed file behind
    Tpm tpm;
    Start start;
    Key key;
    // Whether the file key and the sealed file exist after the start.
    bool fileAfter;
    bool sealedAfter;
};

// Every way the state folder and the TPM can meet at a start, crash leftovers included.
const Case kCases[] = {
    {"new machine without a TPM", false, Sealed::none, false, Tpm::none, Start::file, Key::fresh,
     true, false},
    {"new machine with a TPM", false, Sealed::none, false, Tpm::works, Start::tpmOpen, Key::fresh,
     false, true},
    {"new machine whose TPM is absent", false, Sealed::none, false, Tpm::absent, Start::refused,
     Key::none, false, false},
    {"new machine whose TPM does not unseal", false, Sealed::none, false, Tpm::doesNotUnseal,
     Start::refused, Key::none, false, false},
    {"file key, no TPM", true, Sealed::none, false, Tpm::none, Start::file, Key::fileKey, true,
     false},
    {"file key moved into the TPM", true, Sealed::none, false, Tpm::works, Start::tpmOpen,
     Key::fileKey, false, true},
    {"file key, TPM absent", true, Sealed::none, false, Tpm::absent, Start::file, Key::fileKey,
     true, false},
    {"file key, sealed copy does not unseal", true, Sealed::none, false, Tpm::doesNotUnseal,
     Start::file, Key::fileKey, true, false},
    {"sealed key", false, Sealed::fileKey, false, Tpm::works, Start::tpmOpen, Key::fileKey, false,
     true},
    {"sealed key, no TPM", false, Sealed::fileKey, false, Tpm::none, Start::tpmClosed, Key::none,
     false, true},
    {"sealed key, TPM absent", false, Sealed::fileKey, false, Tpm::absent, Start::tpmClosed,
     Key::none, false, true},
    {"sealed key from another TPM", false, Sealed::byOtherChip, false, Tpm::works, Start::tpmClosed,
     Key::none, false, true},
    {"damaged sealed key", false, Sealed::damaged, false, Tpm::works, Start::tpmClosed, Key::none,
     false, true},
    {"crash before the sealed copy was in place", true, Sealed::none, true, Tpm::works,
     Start::tpmOpen, Key::fileKey, false, true},
    {"crash before the file key was removed", true, Sealed::fileKey, false, Tpm::works,
     Start::tpmOpen, Key::fileKey, false, true},
    {"file key unlike the sealed key", true, Sealed::otherKey, false, Tpm::works, Start::tpmOpen,
     Key::otherKey, true, true},
    {"file key beside a sealed key the TPM does not unseal", true, Sealed::byOtherChip, false,
     Tpm::works, Start::tpmClosed, Key::none, true, true},
};

// Every state has the identity kThisChip; Tpm::none still gets a working state, but it is never
// connected because no connector is passed.
std::shared_ptr<ChipState> chipFor(Tpm tpm) {
    auto state = std::make_shared<ChipState>();
    state->identity = kThisChip;
    state->connects = tpm != Tpm::absent;
    state->unseals = tpm != Tpm::doesNotUnseal;
    return state;
}

TEST(KeyStore, OpensTheKeyTheFolderAndTheTpmHoldAndLosesNone) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const StateFolder folder;
        if (c.fileKey) folder.write(kDeviceKeyFile, kFileKey);
        if (c.partialLeft) folder.write(kPartial, {1, 2, 3});
        switch (c.sealed) {
            case Sealed::none:
                break;
            case Sealed::fileKey:
                folder.write(kSealedDeviceKeyFile, sealedBy(kThisChip, kFileKey));
                break;
            case Sealed::otherKey:
                folder.write(kSealedDeviceKeyFile, sealedBy(kThisChip, kOtherKey));
                break;
            case Sealed::byOtherChip:
                folder.write(kSealedDeviceKeyFile, sealedBy(kOtherChip, kFileKey));
                break;
            case Sealed::damaged:
                // One byte only, below the two unseal needs, so the chip refuses it.
                folder.write(kSealedDeviceKeyFile, {kThisChip});
                break;
        }
        // Kept so the checks below can show that a sealed file found at start is left unchanged.
        const Bytes sealedBefore =
            c.sealed == Sealed::none ? Bytes{} : folder.read(kSealedDeviceKeyFile);
        const std::shared_ptr<ChipState> chip = chipFor(c.tpm);
        // An empty ChipConnector stands for a machine without a TPM.
        const ChipConnector connect = c.tpm == Tpm::none ? ChipConnector{} : connectorTo(chip);

        DeviceKeyStart start = openDeviceKey(folder.path(), connect);

        EXPECT_EQ(start.report.find("device key: "), 0u) << start.report;
        // An assertion, since the checks after it dereference the key.
        ASSERT_EQ(start.key == nullptr, c.start == Start::refused) << start.report;
        EXPECT_EQ(folder.has(kDeviceKeyFile), c.fileAfter);
        EXPECT_EQ(folder.has(kSealedDeviceKeyFile), c.sealedAfter);
        EXPECT_FALSE(folder.has(kPartial));
        // A refused start leaves an existing file key as it was.
        if (c.fileKey && c.start == Start::refused) {
            EXPECT_EQ(folder.read(kDeviceKeyFile), kFileKey);
        }
        // A sealed key found at start is never rewritten.
        if (!sealedBefore.empty()) {
            EXPECT_EQ(folder.read(kSealedDeviceKeyFile), sealedBefore);
        }
        if (c.start == Start::refused) continue;

        EXPECT_EQ(start.key->kind(),
                  c.start == Start::file ? KeyStoreKind::file : KeyStoreKind::tpm);
        const SecretBytes* key = start.key->use();
        // A closed TPM key is still returned, but use() yields nothing and closedReason says why.
        ASSERT_EQ(key == nullptr, c.start == Start::tpmClosed) << start.report;
        if (c.start == Start::tpmClosed) {
            EXPECT_FALSE(start.key->closedReason().empty());
            EXPECT_NE(start.report.find("closed: "), std::string::npos) << start.report;
            continue;
        }
        // The TPM unseals once per start: to open the key, or to check its new sealed copy.
        EXPECT_EQ(start.key->unseals(), c.start == Start::tpmOpen ? 1u : 0u);
        switch (c.key) {
            case Key::fileKey:
                EXPECT_EQ(bytesOf(*key), kFileKey);
                break;
            case Key::otherKey:
                EXPECT_EQ(bytesOf(*key), kOtherKey);
                break;
            case Key::fresh:
                EXPECT_EQ(key->size(), 32u);
                EXPECT_NE(bytesOf(*key), kFileKey);
                break;
            case Key::none:
                // A key that opened where the table expects none means the table and the store
                // disagree.
                ADD_FAILURE();
                break;
        }
        for (const std::string_view name : {kDeviceKeyFile, kSealedDeviceKeyFile}) {
            struct stat info {};
            // Files that don't exist are skipped; those that do must be 0600.
            if (::stat(folder.file(name).c_str(), &info) != 0) continue;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        }
        // The next start, with the same TPM, finds the very same key.
        const Bytes first = bytesOf(*key);
        // Reuses the same connector, so the chip state, including its identity, is unchanged.
        DeviceKeyStart again = openDeviceKey(folder.path(), connect);
        ASSERT_TRUE(again.key);
        ASSERT_NE(again.key->use(), nullptr) << again.report;
        EXPECT_EQ(bytesOf(*again.key->use()), first);
        EXPECT_EQ(again.key->kind(), start.key->kind());
    }
}

TEST(KeyStore, ATpmThatStopsAnsweringClosesTheKeyUntilTheNextStart) {
    const StateFolder folder;
    const std::shared_ptr<ChipState> chip = chipFor(Tpm::works);
    const DeviceKeyStart start = openDeviceKey(folder.path(), connectorTo(chip));
    ASSERT_TRUE(start.key);
    // Three uses in a row must all yield the key without closing it.
    for (int i = 0; i < 3; ++i) ASSERT_NE(start.key->use(), nullptr);
    // Using the key asks whether the TPM answers, and never unseals again.
    EXPECT_EQ(start.key->unseals(), 1u);

    chip->answers = false;
    // Once the chip stops answering, the next use() closes the key.
    EXPECT_EQ(start.key->use(), nullptr);
    EXPECT_NE(start.key->closedReason().find("stopped answering"), std::string::npos);
    chip->answers = true;
    // Answering again does not reopen the key, and no file key is written as a fallback.
    EXPECT_EQ(start.key->use(), nullptr);
    EXPECT_FALSE(folder.has(kDeviceKeyFile));

    // A fresh start with the same chip unseals the sealed file again and opens the key.
    const DeviceKeyStart next = openDeviceKey(folder.path(), connectorTo(chip));
    ASSERT_TRUE(next.key);
    EXPECT_NE(next.key->use(), nullptr);
}

// With or without a TPM, a 31-byte file key, one byte short of 32, is refused, left byte for byte
// as it was, and nothing is sealed.
TEST(KeyStore, ADamagedFileKeyIsKeptAndNothingStarts) {
    for (const Tpm tpm : {Tpm::none, Tpm::works}) {
        SCOPED_TRACE(tpm == Tpm::none ? "no TPM" : "TPM");
        const StateFolder folder;
        const Bytes shortKey(31, 0x42);
        folder.write(kDeviceKeyFile, shortKey);
        const ChipConnector connect =
            tpm == Tpm::none ? ChipConnector{} : connectorTo(chipFor(tpm));
        EXPECT_FALSE(openDeviceKey(folder.path(), connect).key);
        EXPECT_EQ(folder.read(kDeviceKeyFile), shortKey);
        EXPECT_FALSE(folder.has(kSealedDeviceKeyFile));
    }
}

}  // namespace
}  // namespace quorlen::guard
