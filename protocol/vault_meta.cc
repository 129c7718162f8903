// Encodes, decodes and unwraps the base "vault.meta" layout.
#include "protocol/vault_meta.h"

#include <cstring>

#include "protocol/context_labels.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

using detail::append;
using detail::append_u32be;
using detail::read_u32be;

// Converts "vault.meta" records between bytes and VaultMeta, and opens or creates some of the
// wraps they hold. Every accepted generation ends in the version-1 parser, which alone reads the
// 345-byte base; the version-2 parser first settles flags and lengths, then adds the optional
// membership and person binding. Both encoders share one base writer, whose field order must match
// the offsets in that parser. Password checking derives a key from the record's own salt and KDF
// parameters and tries to open the password wrap. A malformed layout gives one error value,
// whichever check failed.
constexpr auto kInvalid = ProtocolError::InvalidVaultMeta;

// The size test comes first so that memcmp never reads past a short input; `m` must hold at least
// four characters.
bool magic_is(ByteView b, const char* m) { return b.size() >= 4 && std::memcmp(b.data(), m, 4) == 0; }

template <size_t N>
void take(std::array<uint8_t, N>& out, const uint8_t* p) {
  std::memcpy(out.data(), p, N);
}

// Appends the fields in the order parse_vault_meta_v1 reads them, with no padding. A field added,
// resized or moved here shifts each later offset there.
void put_base(Bytes& out, const char* magic, uint8_t version, uint8_t flags, const VaultMeta& m) {
  out.reserve(out.size() + kVaultMetaBaseBytes);
  out.insert(out.end(), magic, magic + 4);
  out.push_back(version);
  out.push_back(flags);
  append(out, ByteView(m.vault_id.bytes));
  out.push_back(kKdfKindArgon2id);
  append_u32be(out, m.kdf.memory_kib);
  append_u32be(out, m.kdf.iterations);
  out.push_back(m.kdf.lanes);
  out.push_back(m.kdf.version);
  append(out, ByteView(m.password_salt));
  append(out, ByteView(m.recovery_salt));
  append(out, ByteView(m.password_wrap_nonce));
  append(out, ByteView(m.password_wrap));
  append(out, ByteView(m.recovery_wrap_nonce));
  append(out, ByteView(m.recovery_wrap));
  append(out, ByteView(m.items_key_id.bytes));
  append(out, ByteView(m.items_key_wrap_nonce));
  append(out, ByteView(m.items_key_wrap));
}

// Decodes the base of an extended or version-2 record: bytes 0..344 with the
// magic and version rewritten to "ZUV1"/1 (and the flags to 0 when asked).
Result<VaultMeta, ProtocolError> parse_base_as_v1(ByteView bytes, bool clear_flags) {
  // Works on a copy because the input is a read-only view. Exactly 345 bytes are read, so the
  // caller must have checked that many are present; whatever follows is ignored here.
  std::array<uint8_t, kVaultMetaBaseBytes> copy{};
  std::memcpy(copy.data(), bytes.data(), copy.size());
  std::memcpy(copy.data(), "ZUV1", 4);
  copy[4] = 1;
  if (clear_flags) copy[5] = 0;
  return parse_vault_meta_v1(copy);
}

Result<Bytes, ProtocolError> seal16(KeyView root_key, std::span<const uint8_t, 16> value,
                                    ByteView aad, NonceView nonce) {
  // Membership and person-binding wraps share this subkey and are told apart by their AAD alone. A
  // nonce must therefore not repeat across the two kinds under one root key.
  Key32 subkey = derive_subkey_v2(root_key, SubkeyLabel::Membership);
  auto sealed = aead_seal(subkey.span(), nonce, ByteView(value), aad);
  if (!sealed) return std::unexpected(ProtocolError::AeadFailure);
  return std::move(*sealed);
}

}  // namespace

Result<VaultMeta, ProtocolError> parse_vault_meta_v1(ByteView b) {
  // The size test is first in the chain, so the byte reads after it are in range. The size must
  // match exactly: a longer record has to come through parse_base_as_v1.
  if (b.size() != kVaultMetaBaseBytes || !magic_is(b, "ZUV1") || b[4] != 1 || b[5] != 0 ||
      b[22] != kKdfKindArgon2id || b[32] != kArgon2Version13)
    return std::unexpected(kInvalid);
  VaultMeta m;
  take(m.vault_id.bytes, b.data() + 6);
  m.kdf.memory_kib = read_u32be(b.data() + 23);
  m.kdf.iterations = read_u32be(b.data() + 27);
  m.kdf.lanes = b[31];
  m.kdf.version = b[32];
  take(m.password_salt, b.data() + 33);
  take(m.recovery_salt, b.data() + 49);
  take(m.password_wrap_nonce, b.data() + 65);
  take(m.password_wrap, b.data() + 89);
  take(m.recovery_wrap_nonce, b.data() + 153);
  take(m.recovery_wrap, b.data() + 177);
  take(m.items_key_id.bytes, b.data() + 241);
  take(m.items_key_wrap_nonce, b.data() + 257);
  take(m.items_key_wrap, b.data() + 281);
  return m;
}

Result<VaultMeta, ProtocolError> parse_vault_meta_v2(ByteView b) {
  const size_t len = b.size();
  // The smallest addition to the base is a nonce and a wrap, 24 + 48 = 72 bytes, so 345 + 72 = 417
  // and no length in between can be valid.
  if (len != kVaultMetaBaseBytes && len < 417) return std::unexpected(kInvalid);
  if (!magic_is(b, "ZUV5") || b[4] != 2) return std::unexpected(kInvalid);
  const uint8_t flags = b[5];
  // Leaves only bits 0 and 1 (the membership variant) and bit 4 (the person binding); a record
  // with another bit set is refused.
  if (flags & 0xEC) return std::unexpected(kInvalid);
  const uint8_t variant = flags & 3;
  const bool binding = (flags & 0x10) != 0;
  if (variant == 3) return std::unexpected(kInvalid);
  if (len < 417 && variant != 0) return std::unexpected(kInvalid);
  // Bytes after the base must be announced by a flag, so flags of 0 go with exactly 345 bytes.
  if (len != kVaultMetaBaseBytes && flags == 0) return std::unexpected(kInvalid);
  if (binding && variant == 0 && len != 417) return std::unexpected(kInvalid);
  const size_t extra = binding ? 72 : 0;
  size_t roster_len = 0;
  if (variant == 2) {
    if (len < 445) return std::unexpected(kInvalid);
    // The roster length sits after the membership wrap (345 to 416) and the 24-byte roster nonce
    // (417 to 440), hence the 445-byte minimum tested first.
    roster_len = read_u32be(b.data() + 441);
    // The total must match to the byte: a 100-byte roster with a person binding makes 445 + 100 +
    // 72 = 617.
    if (roster_len < 1 || roster_len > kRosterMaxBytes || len != 445 + roster_len + extra)
      return std::unexpected(kInvalid);
  } else if (variant == 1) {
    if (len != 417 + extra) return std::unexpected(kInvalid);
  }
  // The flags have to be cleared, since the version-1 parser refuses a nonzero flags byte. Their
  // meaning is already held in `variant` and `binding`.
  VaultMeta m = TRY(parse_base_as_v1(b, true));
  if (variant != 0) {
    MembershipWrap w;
    take(w.membership_nonce, b.data() + 345);
    take(w.membership_wrap, b.data() + 369);
    if (variant == 1) {
      m.membership = w;
    } else {
      MembershipWithRoster r;
      r.wrap = w;
      take(r.roster_nonce, b.data() + 417);
      r.roster_ciphertext.assign(b.begin() + 445, b.begin() + 445 + roster_len);
      m.membership = std::move(r);
    }
  }
  if (binding) {
    PersonBinding pb;
    // The binding is the last part of the record, so it is located from the end, whatever
    // membership form comes before it. With no membership the length is 417 and the nonce starts
    // at 345.
    take(pb.binding_nonce, b.data() + len - 72);
    take(pb.binding_wrap, b.data() + len - 48);
    m.person_binding = pb;
  }
  return m;
}

Result<VaultMeta, ProtocolError> parse_vault_meta(ByteView b) {
  if (b.size() < 4) return std::unexpected(kInvalid);
  if (magic_is(b, "ZUV5")) return parse_vault_meta_v2(b);
  if (magic_is(b, "ZUV1")) return parse_vault_meta_v1(b);
  // These generations are read for their base alone. The flags byte is kept as it is, so the
  // version-1 parser refuses the record unless that byte is 0.
  if ((magic_is(b, "ZUV6") || magic_is(b, "ZUV7") || magic_is(b, "ZUV8")) &&
      b.size() >= kVaultMetaBaseBytes)
    return parse_base_as_v1(b, false);
  return std::unexpected(kInvalid);
}

Bytes encode_vault_meta_v2(const VaultMeta& m) {
  // The variant's index is written straight into the flag bits, so the order of the alternatives
  // in `membership` is part of the file format: 0 none, 1 wrap, 2 wrap with roster.
  uint8_t variant = static_cast<uint8_t>(m.membership.index());
  uint8_t flags = static_cast<uint8_t>(variant | (m.person_binding ? 0x10 : 0));
  Bytes out;
  put_base(out, "ZUV5", 2, flags, m);
  auto put_wrap = [&](const MembershipWrap& w) {
    append(out, ByteView(w.membership_nonce));
    append(out, ByteView(w.membership_wrap));
  };
  if (const auto* w = std::get_if<MembershipWrap>(&m.membership)) {
    put_wrap(*w);
  } else if (const auto* r = std::get_if<MembershipWithRoster>(&m.membership)) {
    put_wrap(r->wrap);
    append(out, ByteView(r->roster_nonce));
    append_u32be(out, static_cast<uint32_t>(r->roster_ciphertext.size()));
    append(out, r->roster_ciphertext);
  }
  // Must stay last, because the parser looks for the binding in the final 72 bytes.
  if (m.person_binding) {
    append(out, ByteView(m.person_binding->binding_nonce));
    append(out, ByteView(m.person_binding->binding_wrap));
  }
  return out;
}

Bytes encode_vault_meta_v1(const VaultMeta& m) {
  Bytes out;
  put_base(out, "ZUV1", 1, 0, m);
  return out;
}

Result<Key32, ProtocolError> unwrap_with_password_v2(const VaultMeta& meta, ByteView password,
                                                     const AccountHash& vault_id) {
  Key32 key = TRY(derive_password_key_v2(password, vault_id.span(), meta.password_salt, meta.kdf));
  // The AAD is built from the same KDF parameters that derived the key, so the wrap opens only
  // with the parameters it was sealed under.
  Bytes aad = password_wrap_aad_v2(meta.kdf);
  auto plain = aead_open(key.span(), meta.password_wrap_nonce, meta.password_wrap, aad);
  // A plaintext of the wrong length is reported like a failed open, which keeps the fixed 32-byte
  // view below within bounds.
  if (!plain || plain->size() != 32) return std::unexpected(ProtocolError::AeadFailure);
  return Key32(std::span<const uint8_t, 32>(plain->data(), 32));
}

Result<Key32, PasswordCheckFailure> check_password_v2(ByteView password, const VaultMeta& meta) {
  // Checked before any derivation, so out-of-range cost parameters from a record are never run.
  if (!kdf_params_in_range(meta.kdf)) return std::unexpected(PasswordCheckFailure::UnusableRecord);
  auto root = unwrap_with_password_v2(meta, password, meta.vault_id);
  if (root) return std::move(*root);
  // Only a failed open counts as a wrong password; an error from the key derivation means the
  // record cannot be used. A damaged wrap also fails to open, so it is reported as a wrong
  // password too.
  return std::unexpected(root.error() == ProtocolError::AeadFailure
                             ? PasswordCheckFailure::WrongCredential
                             : PasswordCheckFailure::UnusableRecord);
}

Bytes items_key_wrap_aad(BlobForm form, const ItemsKeyId& id) {
  Bytes aad;
  append(aad, form == BlobForm::V2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  // The form is bound twice, through the prefix and through this byte, and the id ties the wrap to
  // one items key.
  aad.push_back(static_cast<uint8_t>(form));
  append(aad, ByteView(id.bytes));
  return aad;
}

Bytes membership_wrap_aad(Id16View vault_id) { return blob_aad_v2(labels::kAadMembership, vault_id); }
Bytes person_binding_aad(Id16View vault_id) {
  return blob_aad_v2(labels::kAadPersonBinding, vault_id);
}

Result<MembershipWrap, ProtocolError> wrap_membership_key(KeyView root_key,
                                                          std::span<const uint8_t, 16> value,
                                                          Id16View vault_id, NonceView nonce) {
  // The AAD holds the vault id, so a wrap copied into another vault's record does not open there.
  Bytes sealed = TRY(seal16(root_key, value, membership_wrap_aad(vault_id), nonce));
  MembershipWrap w;
  std::memcpy(w.membership_nonce.data(), nonce.data(), 24);
  // 48 bytes is the sealed size of a 16-byte value, matching the field the parser reads at offset
  // 369.
  std::memcpy(w.membership_wrap.data(), sealed.data(), 48);
  return w;
}

Result<PersonBinding, ProtocolError> seal_person_binding(KeyView root_key,
                                                         std::span<const uint8_t, 16> value,
                                                         Id16View vault_id, NonceView nonce) {
  // Differs from wrap_membership_key only in the AAD label, which stops one kind of wrap from
  // being opened as the other.
  Bytes sealed = TRY(seal16(root_key, value, person_binding_aad(vault_id), nonce));
  PersonBinding pb;
  std::memcpy(pb.binding_nonce.data(), nonce.data(), 24);
  std::memcpy(pb.binding_wrap.data(), sealed.data(), 48);
  return pb;
}

}  // namespace zuvo
