// Argon2id derivation of password, phrase and PIN keys.
#include "protocol/kdf.h"

#include <argon2.h>

#include "protocol/context_labels.h"
#include "protocol/hex.h"

namespace zuvo {

// Derives 32-byte keys from passwords, PINs and phrases with Argon2id. A purpose-specific function
// picks a label and two 16-byte inputs; derive_for hashes them into a salt, runs argon2id_derive
// and wipes the salt. argon2id_derive checks Argon2's own minimums and hands the work to
// detail::argon2id_raw, the one place that calls libargon2. The wider limits of
// kdf_params_in_range are applied here by the two quick-unlock functions only, so other callers
// check them beforehand.
std::array<uint8_t, 11> kdf_params_serial(const KdfParams& p) {
  return {kKdfKindArgon2id,
          static_cast<uint8_t>(p.memory_kib >> 24), static_cast<uint8_t>(p.memory_kib >> 16),
          static_cast<uint8_t>(p.memory_kib >> 8),  static_cast<uint8_t>(p.memory_kib),
          static_cast<uint8_t>(p.iterations >> 24), static_cast<uint8_t>(p.iterations >> 16),
          static_cast<uint8_t>(p.iterations >> 8),  static_cast<uint8_t>(p.iterations),
          p.lanes, p.version};
}

Result<void, ProtocolError> kdf_params_in_range(const KdfParams& p) {
  // Both ends of each range are allowed. Parameters that pass also meet the 8 KiB per lane rule of
  // argon2id_derive: 16 lanes need 128 KiB, far below the 8,192 KiB floor.
  bool ok = p.memory_kib >= kKdfMinMemoryKib && p.memory_kib <= kKdfMaxMemoryKib &&
            p.iterations >= 1 && p.iterations <= kKdfMaxIterations && p.lanes >= 1 &&
            p.lanes <= kKdfMaxLanes;
  if (!ok) return std::unexpected(ProtocolError::InvalidVaultMeta);
  return {};
}

Salt16 argon2_domain_salt(std::string_view label, std::span<const uint8_t, 16> first,
                          std::span<const uint8_t, 16> second) {
  Sha256 h;
  // The label carries no length or separator. It needs none because the last 32 bytes are fixed,
  // so two different labels cannot give the same hash input. Swapping first and second changes the
  // salt.
  h.update(label).update(ByteView(first)).update(ByteView(second));
  auto digest = h.finish();
  Salt16 salt{};
  for (size_t i = 0; i < 16; ++i) salt[i] = digest[i];
  secure_wipe(digest.data(), digest.size());
  return salt;
}

namespace detail {
Result<SecretBytes, ProtocolError> argon2id_raw(ByteView password, ByteView salt, ByteView secret,
                                                ByteView ad, uint32_t memory_kib,
                                                uint32_t iterations, uint32_t lanes,
                                                size_t out_len) {
  SecretBytes out(out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out_len);
  // libargon2 takes non-const pointers but only reads these buffers.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  // An empty secret or ad goes in as null with length 0, which libargon2 takes as absent.
  ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<uint8_t*>(ad.data());
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  // Threads affect speed only; the lane count is what enters the result.
  ctx.threads = lanes;
  // Fixed whatever KdfParams says, which is why argon2id_derive refuses other versions instead of
  // silently deriving with this one.
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  // The default flags leave the password and secret buffers untouched; the clearing flags would
  // write through the const_casts into the caller's memory.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The size tests come before argon2_ctx in the chain, so a password, salt or output length cut
  // short by the casts above never reaches the library.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || out_len > UINT32_MAX ||
      argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    out.clear();
    return std::unexpected(ProtocolError::KdfFailure);
  }
  return out;
}
}  // namespace detail

Result<Key32, ProtocolError> argon2id_derive(ByteView secret, std::span<const uint8_t, 16> salt,
                                             const KdfParams& p) {
  // Argon2 needs 8 KiB per lane: 4 lanes with 31 KiB fail, with 32 KiB they pass.
  if (p.version != kArgon2Version13 || p.lanes == 0 || p.iterations == 0 || p.memory_kib < 8 ||
      p.memory_kib < 8u * p.lanes)
    return std::unexpected(ProtocolError::KdfFailure);
  // Argon2 hashes the output length too, so another value than 32 would give an unrelated key, not
  // a longer or shorter one.
  auto out = TRY(detail::argon2id_raw(secret, ByteView(salt), {}, {}, p.memory_kib, p.iterations,
                                      p.lanes, 32));
  return Key32(std::span<const uint8_t, 32>(out.data(), 32));
}

namespace {
Result<Key32, ProtocolError> derive_for(std::string_view label, ByteView secret, Id16View16 first,
                                        Id16View16 second, const KdfParams& p) {
  Salt16 salt = argon2_domain_salt(label, first, second);
  // Held in a variable rather than unwrapped with TRY, so the salt is wiped after a failure as
  // well.
  auto key = argon2id_derive(secret, salt, p);
  secure_wipe(salt.data(), salt.size());
  return key;
}
constexpr std::array<uint8_t, 16> kZero16{};
}  // namespace

Result<Key32, ProtocolError> derive_password_key_v1(ByteView password, Id16View16 vault_id,
                                                    Id16View16 password_salt, const KdfParams& p) {
  return derive_for(labels::kArgonVaultPasswordV1, password, vault_id, password_salt, p);
}
Result<Key32, ProtocolError> derive_password_key_v2(ByteView password, Id16View16 vault_id,
                                                    Id16View16 password_salt, const KdfParams& p) {
  return derive_for(labels::kArgonVaultPasswordV2, password, vault_id, password_salt, p);
}
Result<Key32, ProtocolError> derive_quick_unlock_pin_key(ByteView pin, Id16View16 first,
                                                         Id16View16 second, const KdfParams& p) {
  return derive_for(labels::kArgonQuickUnlockPin, pin, first, second, p);
}
Result<Key32, ProtocolError> derive_recovery_key_v1(ByteView secret, Id16View16 vault_id,
                                                    Id16View16 recovery_salt, const KdfParams& p) {
  return derive_for(labels::kArgonRecoveryV1, secret, vault_id, recovery_salt, p);
}
Result<Key32, ProtocolError> derive_recovery_key_v2(ByteView secret, Id16View16 vault_id,
                                                    Id16View16 recovery_salt, const KdfParams& p) {
  return derive_for(labels::kArgonRecoveryV2, secret, vault_id, recovery_salt, p);
}

// The salt comes before the vault id here, the reverse of derive_recovery_key_v2. Both have the
// same type, so the compiler does not notice a swap.
Result<Key32, ProtocolError> derive_recovery_key_v2_from_phrase(
    std::span<const std::string> words, Id16View16 recovery_salt, Id16View16 vault_id,
    const KdfParams& p) {
  size_t total = 0;
  // Counts one separator per word, one more than is written: "ab" and "cd" reserve 6 bytes and
  // fill 5.
  for (const auto& w : words) total += w.size() + 1;
  SecretBytes joined(total);
  size_t at = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 0) joined.data()[at++] = ' ';
    for (char c : words[i]) joined.data()[at++] = static_cast<uint8_t>(c);
  }
  // Drops the spare byte, which would otherwise be hashed as part of the phrase and change the
  // key.
  joined.resize(at);
  return derive_recovery_key_v2(joined.view(), vault_id, recovery_salt, p);
}

Result<Key32, ProtocolError> derive_person_identity_key(ByteView secret, Id16View16 person_id,
                                                        const KdfParams& p) {
  return derive_for(labels::kArgonPersonIdentity, secret, person_id, kZero16, p);
}
Result<Key32, ProtocolError> derive_person_keypair_key(ByteView secret, Id16View16 first,
                                                       Id16View16 second, const KdfParams& p) {
  return derive_for(labels::kArgonPersonKeypair, secret, first, second, p);
}

Result<QuickUnlockSetup, ProtocolError> quick_unlock_pin_setup(ByteView pin, Id16View16 record_id,
                                                               const KdfParams& p) {
  QuickUnlockSetup setup;
  if (!secure_random(setup.salt)) return std::unexpected(ProtocolError::InvalidVaultMeta);
  TRY_VOID(kdf_params_in_range(p));
  // The same record id, salt and parameters must be given to quick_unlock_pin_check to get this
  // key again.
  setup.key = TRY(derive_quick_unlock_pin_key(pin, record_id, setup.salt, p));
  return setup;
}

// Compares nothing: a wrong PIN gives a different key, not an error, and shows only when the key
// is used.
Result<Key32, ProtocolError> quick_unlock_pin_check(ByteView pin, Id16View16 record_id,
                                                    const KdfParams& p, Id16View16 stored_salt) {
  // Checked before deriving, so damaged stored parameters cannot ask for more than 4 GiB or 16
  // iterations.
  if (!kdf_params_in_range(p)) return std::unexpected(ProtocolError::InvalidVaultMeta);
  auto key = derive_quick_unlock_pin_key(pin, record_id, stored_salt, p);
  if (!key) return std::unexpected(ProtocolError::InvalidVaultMeta);
  return std::move(*key);
}

}  // namespace zuvo
