// Writes "vault.meta" records of every generation with the protocol
// library's codecs and key derivations, at the smallest accepted Argon2id
// cost (8 MiB, one pass, one lane), as vault creation would.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/plugins/vault_unlock/commands.h"
#include "unlock_fixtures.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/kdf.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::unlock_test {

// The order is not used; what matters is the split between ZUV1 and ZUV5, whose items key hangs on
// the root key, and the rest, where a group key sits in between.
enum class Gen { ZUV1, ZUV5, ZUV6, ZUV7, ZUV8 };

inline const char* gen_name(Gen g) {
  switch (g) {
    case Gen::ZUV1: return "ZUV1";
    case Gen::ZUV5: return "ZUV5";
    case Gen::ZUV6: return "ZUV6";
    case Gen::ZUV7: return "ZUV7";
    case Gen::ZUV8: return "ZUV8";
  }
  return "?";
}

// The record together with the plain keys sealed in it, so tests can compare them with what an
// unlock installs. group_key is empty for ZUV1 and ZUV5.
struct WrittenVault {
  Bytes meta;
  Key32 root_key;
  Key32 items_key;
  std::optional<Key32> group_key;
  ItemsKeyId items_key_id;
};

inline KdfParams smallest_kdf() { return KdfParams{kKdfMinMemoryKib, 1, 1, 0x13}; }

// Fixed nonces make a record repeatable: equal arguments give equal bytes. The wraps inside one
// record use different fills.
inline Nonce24 nonce_of(uint8_t b) {
  Nonce24 n;
  n.fill(b);
  return n;
}

// The input must not be longer than the array, as the copy has no check of its own. A shorter
// input would leave zeros at the end.
inline Sealed32 sealed32(const Bytes& b) {
  Sealed32 s{};
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// `vault_id`, when given, replaces the id made from the seed (a vault whose
// id is an account's hash, as enrolment needs).
inline WrittenVault write_vault(Gen gen, std::string_view password, KdfParams kdf = smallest_kdf(),
                                uint8_t seed = 1, std::optional<std::array<uint8_t, 16>> vault_id = std::nullopt) {
  WrittenVault v;
  // Keys follow from the seed: 1 gives fills from 1, 2 and 3 for root, items and group key.
  // Records with the same seed share their keys whatever the password, and seeds less than three
  // apart share some.
  v.root_key = key_of(seed);
  v.items_key = key_of(uint8_t(seed + 1));
  VaultMeta m;
  for (size_t i = 0; i < 16; ++i) {
    m.vault_id.bytes[i] = uint8_t(0xA0 + i + seed);
    m.items_key_id.bytes[i] = uint8_t(0x10 + i + seed);
    m.password_salt[i] = uint8_t(0x30 + i);
  }
  // Has to come before any derivation, because the id goes into the password key and into the data
  // authenticated with the group key.
  if (vault_id) m.vault_id.bytes = *vault_id;
  m.kdf = kdf;
  v.items_key_id = m.items_key_id;
  ByteView pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  bool v1 = gen == Gen::ZUV1;
  // Out-of-range costs cannot be derived with; such records carry a wrap
  // made under the smallest cost, which the unlock must refuse to try.
  KdfParams derive_with = kdf_params_in_range(kdf) ? kdf : smallest_kdf();
  auto pk = v1 ? derive_password_key_v1(pw, m.vault_id.span(), m.password_salt, derive_with)
               : derive_password_key_v2(pw, m.vault_id.span(), m.password_salt, derive_with);
  m.password_wrap_nonce = nonce_of(3);
  // The authenticated data names the cost stated in the record, even where the wrap was made under
  // the smallest one.
  m.password_wrap =
      sealed32(*aead_seal(pk->span(), m.password_wrap_nonce, v.root_key.view(),
                          v1 ? password_wrap_aad_v1(kdf) : password_wrap_aad_v2(kdf)));
  if (gen == Gen::ZUV1 || gen == Gen::ZUV5 || gen == Gen::ZUV6) {
    // Filler and not a sealed key, so these records can't be used to test recovery.
    m.recovery_salt.fill(0x44);
    m.recovery_wrap_nonce = nonce_of(5);
    m.recovery_wrap.fill(0x55);
  }
  m.items_key_wrap_nonce = nonce_of(7);
  if (gen == Gen::ZUV1 || gen == Gen::ZUV5) {
    Key32 wrap = v1 ? derive_subkey_v1(v.root_key.span(), SubkeyLabel::ItemsKeyWrap)
                    : derive_subkey_v2(v.root_key.span(), SubkeyLabel::ItemsKeyWrap);
    m.items_key_wrap = sealed32(*aead_seal(wrap.span(), m.items_key_wrap_nonce, v.items_key.view(),
                                           items_key_wrap_aad(v1 ? BlobForm::V1 : BlobForm::V2, m.items_key_id)));
    v.meta = v1 ? encode_vault_meta_v1(m) : encode_vault_meta_v2(m);
    return v;
  }
  v.group_key = key_of(uint8_t(seed + 2));
  // Here the chain runs from root key to group key to items key, so whoever holds the group key
  // reaches the items without the root key.
  Key32 items_wrap = derive_subkey_v2(v.group_key->span(), SubkeyLabel::ItemsKeyWrap);
  m.items_key_wrap = sealed32(*aead_seal(items_wrap.span(), m.items_key_wrap_nonce, v.items_key.view(),
                                         items_key_wrap_aad(BlobForm::V2, m.items_key_id)));
  VaultMetaExt ext;
  ext.base = m;
  // Set before the group key is sealed, since the epoch is part of that wrap's authenticated data.
  ext.group_key_epoch = 3;
  ext.group_key_wrap_nonce = nonce_of(9);
  Key32 gk_wrap = derive_subkey_v2_named(v.root_key.span(), labels::kSubkeyGroupKeyWrap);
  ext.group_key_wrap = sealed32(*aead_seal(gk_wrap.span(), ext.group_key_wrap_nonce, v.group_key->view(),
                                           group_key_wrap_aad(ext.group_key_epoch, m.vault_id.span())));
  ext.roster_extension = Bytes(64, 0x66);
  // Starts as an error, and the branch for the generation replaces it. A new generation needs its
  // own branch, or the dereference at the end has no value to read.
  Result<Bytes, ProtocolError> bytes = std::unexpected(ProtocolError::InvalidVaultMeta);
  if (gen == Gen::ZUV6) bytes = encode_vault_meta_gen6(ext);
  if (gen == Gen::ZUV8) bytes = encode_vault_meta_gen8(ext);
  if (gen == Gen::ZUV7) {
    PersonWrap pwrap;
    // Filler too, so no phrase opens it; tests supply their own phrase job.
    pwrap.person_wrapped_key = Bytes(64, 0x77);
    bytes = encode_vault_meta_gen7(ext, pwrap);
  }
  v.meta = std::move(*bytes);
  return v;
}

}  // namespace zuvo::unlock_test
