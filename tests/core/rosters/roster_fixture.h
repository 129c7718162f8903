// A shared ("ZUV8") vault whose "vault.meta" carries a roster sealed and
// signed here, a settable device key store, and the rows and heads the
// roster tests sign.
#pragma once

#include <memory>
#include <optional>

#include "core/device_binding/binding_fixture.h"
#include "core/plugins/device_binding/device_key.h"
#include "protocol/aead.h"
#include "protocol/group_records.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::roster_test {

namespace fs = std::filesystem;

using binding_test::person;
using binding_test::read_file;
using binding_test::write_file;

// The fingerprint and the three public keys all come from one key pair, so a member built here is
// consistent with itself. The display name is not set; a test that wants one must set it on the
// payload before signing.
inline GroupRosterMember roster_member(const PersonKeypair& kp, GroupRosterRole role) {
  GroupRosterMember m;
  m.fingerprint_hex = hex_lower(kp.fingerprint());
  m.role = role;
  m.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  m.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  m.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  return m;
}

// A device key store holding one key, or none, or failing.
class FixedKeyProvider final : public device_binding::DeviceKeyProvider {
 public:
  enum class Mode { Present, Absent, Broken };
  FixedKeyProvider(Mode mode, std::optional<device_binding::DeviceSigningKey> key) : mode_(mode), key_(std::move(key)) {}
  // Absent is a successful read with an empty optional, while Broken is an error, so callers can
  // be tested on both. Present dereferences key_ and therefore needs a key in the constructor. It
  // hands out a copy, which lets the provider be read again.
  Result<std::optional<device_binding::DeviceSigningKey>, device_binding::DeviceKeyError> read() override {
    if (mode_ == Mode::Broken) return std::unexpected(device_binding::DeviceKeyError::Backend);
    if (mode_ == Mode::Absent) return std::optional<device_binding::DeviceSigningKey>{};
    return std::optional<device_binding::DeviceSigningKey>(key_->copy());
  }
  // Reports success but keeps nothing: a later read still answers from mode_ and key_.
  Result<void, device_binding::DeviceKeyError> store(const device_binding::DeviceSigningKey&) override { return {}; }
  bool wipe() override { return false; }

 private:
  Mode mode_;
  std::optional<device_binding::DeviceSigningKey> key_;
};

// One byte determines both seeds: device_key(0x31) fills the Ed25519 seed with 0x31 and the ML-DSA
// seed with 0x32. The cast wraps, so 0xff gives 0x00 for the second.
inline device_binding::DeviceSigningKey device_key(uint8_t b) {
  std::array<uint8_t, 32> ed{}, dsa{};
  ed.fill(b);
  dsa.fill(uint8_t(b + 1));
  return device_binding::expand_key_material(ed, dsa);
}

inline DeviceSigningPublicKeys public_half(const device_binding::DeviceSigningKey& key) {
  DeviceSigningPublicKeys out;
  out.ed25519_public_key = key.ed25519_public_key;
  out.ml_dsa_verifying_key = key.ml_dsa_verifying_key;
  return out;
}

// Resetting first lets a test swap providers midway, for example from Present to Absent. The
// default empty key suits Absent and Broken only, since Present dereferences it. The provider
// stays registered after the call, so the test has to reset it when done.
inline void install_key(FixedKeyProvider::Mode mode, std::optional<device_binding::DeviceSigningKey> key = std::nullopt) {
  device_binding::reset_device_key_provider_for_testing();
  device_binding::register_device_key_provider(std::make_unique<FixedKeyProvider>(mode, std::move(key)));
}

struct RosterVault : binding_test::VaultFixture {
  RosterVault() : VaultFixture(true) {}

  // A view into meta_id, valid only while the fixture lives.
  std::span<const uint8_t, 16> vault_id() const { return std::span<const uint8_t, 16>(meta_id.bytes); }

  // The payload carries the fixture's own vault id and epoch, the same values that seal uses by
  // default, and has the owner as its sole member.
  GroupRosterPayload owner_roster(const PersonKeypair& owner) const {
    GroupRosterPayload p;
    p.account_number_hash_hex = hex_lower(vault_id());
    p.group_key_epoch = epoch;
    p.owner_fingerprint_hex = hex_lower(owner.fingerprint());
    p.members.push_back(roster_member(owner, GroupRosterRole::Owner));
    return p;
  }

  // The sealed roster of `record` under this vault's group key and epoch.
  Bytes seal(const SignedRecord& record, std::optional<uint64_t> at_epoch = std::nullopt) const {
    Nonce24 nonce{};
    nonce.fill(0x24);
    // at_epoch changes only the epoch given to the sealing call; the epoch inside the signed
    // payload stays as it was signed.
    auto sealed = seal_group_roster_blob(group_key.span(), vault_id(), at_epoch.value_or(epoch), nonce, record);
    EXPECT_TRUE(sealed);
    // A function that returns a value cannot use ASSERT, so a failed seal marks the test as failed
    // and yields empty bytes instead of dereferencing an error.
    return sealed ? *sealed : Bytes{};
  }

  // Rewrites "vault.meta" with `sealed` as its roster.
  void put_roster(Bytes sealed) {
    // Starting from the parsed file keeps its other fields, so only the roster changes.
    auto ext = parse_vault_meta_ext(read_file(root / "vault.meta"));
    ASSERT_TRUE(ext);
    ext->roster_extension = std::move(sealed);
    auto bytes = encode_vault_meta_gen8(*ext);
    ASSERT_TRUE(bytes);
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the next read. Truncation matters when the new record is shorter than the old
    // one.
    std::ofstream(root / "vault.meta", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  }

  void write_file_text(std::string_view name, std::string_view text) { write_file(root / std::string(name), text); }

  // The signer is also the owner that the roster names, so signature and content agree. If signing
  // fails, the file is left untouched.
  void sign_roster_by(const PersonKeypair& owner) {
    auto record = sign_group_roster_v1(owner, owner_roster(owner));
    ASSERT_TRUE(record);
    put_roster(seal(*record));
  }

  // A row of `signer` for `device` naming `keys` (first form without).
  DeviceBindingEntry row(const PersonKeypair& signer, const DeviceId& device,
                         const std::optional<DeviceSigningPublicKeys>& keys, uint64_t version = 1,
                         bool tombstone = false) const {
    // The row names its signer's own fingerprint in both forms, so a row by person(2) is
    // consistent in itself and can fail only against somebody else's keys.
    auto fp = signer.fingerprint();
    auto r = keys ? sign_device_binding_v2(signer, device, fp, version, tombstone, *keys)
                  : sign_device_binding_v1(signer, device, fp, version, tombstone);
    EXPECT_TRUE(r);
    return r ? *r : DeviceBindingEntry{};
  }
};

}  // namespace zuvo::roster_test
