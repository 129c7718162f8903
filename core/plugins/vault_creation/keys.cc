#include "core/plugins/vault_creation/keys.h"

#include "core/vault_registry.h"
#include "protocol/aead.h"
#include "protocol/subkey.h"

namespace zuvo::vault_creation {

Result<AccountNumber, ProtocolError> generate_account_number() {
  SecretArray<12> raw;
  if (!secure_random(raw.span())) return std::unexpected(ProtocolError::Csprng);
  raw.data()[0] &= 0x7f;
  uint32_t high = 0;
  uint64_t low = 0;
  for (size_t i = 0; i < 4; ++i) high = (high << 8) | raw.data()[i];
  for (size_t i = 4; i < 12; ++i) low = (low << 8) | raw.data()[i];
  return format_account_number(high, low);
}

Result<Key32, ProtocolError> random_key() {
  Key32 k;
  if (!secure_random(k.span())) return std::unexpected(ProtocolError::Csprng);
  return k;
}

Result<PendingCreation, ProtocolError> derive_creation_keys(const VaultId& vault_id, ByteView password,
                                                            const KdfParams& kdf) {
  PendingCreation p;
  p.account = TRY(generate_account_number());
  {
    SecretArray<32> entropy;
    if (!secure_random(entropy.span())) return std::unexpected(ProtocolError::Csprng);
    p.phrase.emplace(bip39_mnemonic_from_entropy(entropy.span()));
  }
  p.root_key = TRY(random_key());
  if (!secure_random(p.password_salt)) return std::unexpected(ProtocolError::Csprng);
  if (!secure_random(p.recovery_salt)) return std::unexpected(ProtocolError::Csprng);
  p.vault_id = vault_id;
  p.account_hash = p.account.hash;
  p.kdf = kdf;
  p.password_key = TRY(derive_password_key_v2(password, p.account_hash.span(), p.password_salt, kdf));
  p.recovery_key.emplace(TRY(derive_recovery_key_v2_from_phrase(p.phrase->words(), p.recovery_salt,
                                                                 p.account_hash.span(), kdf)));
  return p;
}

Result<KeyWrap, ProtocolError> seal_key_wrap(KeyView wrapping_key, KeyView key, ByteView aad) {
  KeyWrap w;
  if (!secure_random(w.nonce)) return std::unexpected(ProtocolError::Csprng);
  auto sealed = aead_seal(wrapping_key, w.nonce, ByteView(key.data(), key.size()), aad);
  if (!sealed) return std::unexpected(ProtocolError::AeadFailure);
  if (sealed->size() != 64) detail::programming_error("32-byte plaintext + 32-byte CTX tag = 64 bytes");
  std::copy(sealed->begin(), sealed->end(), w.sealed.begin());
  return w;
}

Result<VaultMeta, ProtocolError> build_meta_wraps(const PendingCreation& p,
                                                  const std::optional<MembershipWrap>& membership) {
  VaultMeta m;
  auto password = TRY(seal_key_wrap(p.password_key.span(), p.root_key.span(), password_wrap_aad_v2(p.kdf)));
  if (!p.recovery_key) return std::unexpected(ProtocolError::InvalidVaultMeta);
  auto recovery = TRY(seal_key_wrap(p.recovery_key->span(), p.root_key.span(), recovery_wrap_aad(BlobForm::V2, p.kdf)));
  Key32 wrap_key = derive_subkey(true, p.root_key.span(), SubkeyLabel::ItemsKeyWrap);
  Key32 items_key = TRY(random_key());
  VaultId meta_id = TRY(new_uuid_v7());
  m.items_key_id = ItemsKeyId::from(meta_id.span());
  auto items = TRY(seal_key_wrap(wrap_key.span(), items_key.span(), items_key_wrap_aad(BlobForm::V2, m.items_key_id)));
  m.vault_id = p.account_hash;
  m.kdf = p.kdf;
  m.password_salt = p.password_salt;
  m.recovery_salt = p.recovery_salt;
  m.password_wrap_nonce = password.nonce;
  m.password_wrap = password.sealed;
  m.recovery_wrap_nonce = recovery.nonce;
  m.recovery_wrap = recovery.sealed;
  m.items_key_wrap_nonce = items.nonce;
  m.items_key_wrap = items.sealed;
  if (membership) m.membership = *membership;
  return m;
}

Result<Bytes, ProtocolError> write_initial_vault_meta(const PendingCreation& p,
                                                      const std::optional<MembershipWrap>& membership) {
  VaultMeta m = TRY(build_meta_wraps(p, membership));
  Bytes bytes = encode_vault_meta_v2(m);
  if (!membership && bytes.size() != kVaultMetaBaseBytes)
    detail::programming_error("creation path always emits the 345-byte base layout (membership: None)");
  return bytes;
}

}  // namespace zuvo::vault_creation
