// The extended "vault.meta" generations.
#include "protocol/vault_meta_v0_2.h"

#include <algorithm>
#include <cstring>

#include "protocol/context_labels.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

using detail::append;
using detail::append_u32be;
using detail::append_u64be;
using detail::read_u32be;
using detail::read_u64be;

// Decodes and encodes the extended records, and adds a missing block to "ZUV5" ones. Decoders and
// encoders each go through one shared routine, told the magic, the person wrap and whether the
// recovery fields must be zero. Both routines borrow the version-1 codec for the 345-byte base and
// relabel its header. The two upgrades share a template that parses, seals one block and
// re-encodes, handing back the input when a step fails.
constexpr auto kInvalid = ProtocolError::InvalidVaultMeta;

bool magic_is(ByteView b, const char* m) { return b.size() >= 4 && std::memcmp(b.data(), m, 4) == 0; }

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0; });
}

bool recovery_is_zero(const VaultMeta& m) {
  return all_zero(m.recovery_salt) && all_zero(m.recovery_wrap_nonce) && all_zero(m.recovery_wrap);
}

// The steps shared by the three decoders; `tail` is the person wrap size of
// "ZUV7" (0 for the others).
Result<VaultMetaExt, ProtocolError> decode_ext(ByteView b, const char* magic, size_t tail,
                                               bool zero_recovery) {
  // The size test must stay first: it keeps the header reads and the fixed fields up to byte 444
  // inside the buffer.
  if (b.size() < 445 + tail || !magic_is(b, magic) || b[4] != 2 || b[5] != 0)
    return std::unexpected(kInvalid);
  size_t n = read_u32be(b.data() + 441);
  // Every byte must be accounted for: with n = 56 a "ZUV6" record is exactly 501 bytes and a
  // "ZUV7" record 1,709.
  if (n < kRosterExtensionMinBytes || n > kRosterExtensionMaxBytes || b.size() != 445 + n + tail)
    return std::unexpected(kInvalid);
  // The base is laid out like a "ZUV1" record, so a relabelled copy goes to that parser; byte 5
  // was already checked to be 0.
  std::array<uint8_t, kVaultMetaBaseBytes> copy{};
  std::memcpy(copy.data(), b.data(), copy.size());
  std::memcpy(copy.data(), "ZUV1", 4);
  copy[4] = 1;
  VaultMetaExt ext;
  ext.base = TRY(parse_vault_meta_v1(copy));
  if (zero_recovery && !recovery_is_zero(ext.base)) return std::unexpected(kInvalid);
  ext.group_key_epoch = read_u64be(b.data() + 433);
  if (ext.group_key_epoch == 0) return std::unexpected(kInvalid);
  std::memcpy(ext.group_key_wrap_nonce.data(), b.data() + 345, 24);
  std::memcpy(ext.group_key_wrap.data(), b.data() + 369, 64);
  ext.roster_extension.assign(b.begin() + 445, b.begin() + 445 + n);
  return ext;
}

Result<Bytes, ProtocolError> encode_ext(const VaultMetaExt& m, const char* magic,
                                        bool zero_recovery, const PersonWrap* wrap) {
  // A membership block has no place in this layout and is refused, while a person binding is
  // dropped below without an error.
  if (!std::holds_alternative<std::monostate>(m.base.membership) || m.group_key_epoch == 0 ||
      m.roster_extension.size() < kRosterExtensionMinBytes ||
      m.roster_extension.size() > kRosterExtensionMaxBytes)
    return std::unexpected(kInvalid);
  if (zero_recovery && !recovery_is_zero(m.base)) return std::unexpected(kInvalid);
  // This field has a run-time length; any other size would break the 1,208-byte tail (1,088 + 32 +
  // 24 + 64) the decoder expects.
  if (wrap != nullptr && wrap->person_wrapped_key.size() != 64) return std::unexpected(kInvalid);
  VaultMeta base = m.base;
  base.person_binding.reset();
  // These 345 bytes come first so that the appended fields land at 345, 369, 433, 441 and 445,
  // where decode_ext reads them.
  Bytes out = encode_vault_meta_v1(base);
  std::memcpy(out.data(), magic, 4);
  out[4] = 2;
  out[5] = 0;
  append(out, ByteView(m.group_key_wrap_nonce));
  append(out, ByteView(m.group_key_wrap));
  append_u64be(out, m.group_key_epoch);
  append_u32be(out, static_cast<uint32_t>(m.roster_extension.size()));
  append(out, m.roster_extension);
  if (wrap != nullptr) {
    append(out, ByteView(wrap->kem_ciphertext));
    append(out, ByteView(wrap->ephemeral_public_key));
    append(out, ByteView(wrap->person_wrap_nonce));
    append(out, wrap->person_wrapped_key);
  }
  return out;
}

// Steps 1 to 5 of both upgrades; `add` puts the new block into the record.
template <typename Has, typename Add>
Bytes upgrade(ByteView current, Has has_block, Add add) {
  Bytes unchanged(current.begin(), current.end());
  // Must come before the parse, which accepts extended records but returns only their base:
  // re-encoding that would lose the group key wrap and the roster.
  if (is_extended_vault_meta(current)) return unchanged;
  auto meta = parse_vault_meta(current);
  // A block already present ends the upgrade, so running it again on its own output changes
  // nothing.
  if (!meta || has_block(*meta)) return unchanged;
  // The encoder below writes "ZUV5" whatever layout was parsed, so a "ZUV1" record has to be
  // stopped here.
  if (magic_is(current, "ZUV1")) return unchanged;
  Nonce24 nonce{};
  if (!secure_random(nonce)) return unchanged;
  bool ok = add(*meta, nonce);
  secure_wipe(nonce.data(), nonce.size());
  if (!ok) return unchanged;
  return encode_vault_meta_v2(*meta);
}

}  // namespace

// The codes are one lower than those of extended_meta_generation: "ZUV7" is 1 here and 2 there,
// and 0 means "ZUV6" here but not extended there. encode_vault_meta_ext takes this numbering.
uint8_t vault_meta_generation(ByteView b) {
  if (magic_is(b, "ZUV6")) return 0;
  if (magic_is(b, "ZUV7")) return 1;
  if (magic_is(b, "ZUV8")) return 2;
  return 3;
}
uint8_t extended_meta_generation(ByteView b) {
  if (magic_is(b, "ZUV6")) return 1;
  if (magic_is(b, "ZUV7")) return 2;
  if (magic_is(b, "ZUV8")) return 3;
  return 0;
}
bool is_extended_vault_meta(ByteView b) { return extended_meta_generation(b) != 0; }
bool is_meta_v7_or_v8(ByteView b) { return magic_is(b, "ZUV7") || magic_is(b, "ZUV8"); }

Result<VaultMetaExt, ProtocolError> decode_meta_gen6(ByteView b) {
  return decode_ext(b, "ZUV6", 0, false);
}
Result<VaultMetaExt, ProtocolError> decode_meta_gen8(ByteView b) {
  return decode_ext(b, "ZUV8", 0, true);
}
Result<VaultMetaGen7, ProtocolError> decode_meta_gen7(ByteView b) {
  VaultMetaGen7 g;
  g.ext = TRY(decode_ext(b, "ZUV7", kGen7PersonWrapBytes, true));
  // decode_ext has matched the total size, so these reads end exactly at the buffer's end: for n =
  // 56 the fields start at 501, 1,589, 1,621 and 1,645, and the last ends at 1,709.
  const uint8_t* p = b.data() + 445 + g.ext.roster_extension.size();
  std::memcpy(g.person_wrap.kem_ciphertext.data(), p, kMlKem768CiphertextBytes);
  p += kMlKem768CiphertextBytes;
  std::memcpy(g.person_wrap.ephemeral_public_key.data(), p, 32);
  p += 32;
  std::memcpy(g.person_wrap.person_wrap_nonce.data(), p, 24);
  p += 24;
  g.person_wrap.person_wrapped_key.assign(p, p + 64);
  return g;
}

// The result does not say which generation was read, so a caller that rewrites the record must
// classify the bytes as well, and take the person wrap of a "ZUV7" from decode_meta_gen7.
Result<VaultMetaExt, ProtocolError> parse_vault_meta_ext(ByteView b) {
  if (magic_is(b, "ZUV6")) return decode_meta_gen6(b);
  // The "ZUV7" checks without taking out the person wrap.
  if (magic_is(b, "ZUV7")) return decode_ext(b, "ZUV7", kGen7PersonWrapBytes, true);
  if (magic_is(b, "ZUV8")) return decode_meta_gen8(b);
  return std::unexpected(kInvalid);
}

Result<Bytes, ProtocolError> encode_vault_meta_gen6(const VaultMetaExt& m) {
  return encode_ext(m, "ZUV6", false, nullptr);
}
Result<Bytes, ProtocolError> encode_vault_meta_gen8(const VaultMetaExt& m) {
  return encode_ext(m, "ZUV8", true, nullptr);
}
Result<Bytes, ProtocolError> encode_vault_meta_gen7(const VaultMetaExt& m, const PersonWrap& w) {
  return encode_ext(m, "ZUV7", true, &w);
}

Result<Bytes, ProtocolError> encode_vault_meta_ext(uint8_t generation, const VaultMetaExt& m,
                                                   const std::optional<PersonWrap>& w) {
  if (generation == kMetaGeneration6 && !w) return encode_vault_meta_gen6(m);
  if (generation == kMetaGeneration8 && !w) return encode_vault_meta_gen8(m);
  if (generation == kMetaGeneration7 && w) return encode_vault_meta_gen7(m, *w);
  return std::unexpected(kInvalid);
}

// Binds the wrap to its epoch and vault: opened under another epoch or vault id, it fails
// authentication.
Bytes group_key_wrap_aad(uint64_t epoch, Id16View vault_id) {
  Bytes aad;
  aad.reserve(labels::kGroupKeyWrapAadBytes);
  append(aad, labels::kAadPrefixV2);
  aad.push_back(2);
  detail::append_u16_prefixed(aad, labels::kAadGroupKeyWrap);
  append_u64be(aad, epoch);
  append(aad, ByteView(vault_id));
  return aad;
}

Key32 derive_wrap_subkey(KeyView key, WrapSubkeyLabel label) {
  size_t index = static_cast<size_t>(label);
  // The enumerator is used as an index, so an out-of-range value must stop before the lookup.
  if (index >= labels::kWrapSubkeyLabels.size()) detail::programming_error("unknown wrap subkey label");
  return derive_subkey_v2_named(key, labels::kWrapSubkeyLabels[index]);
}

Bytes upgrade_vault_meta_membership(KeyView root_key, std::span<const uint8_t, 16> value,
                                    Id16View vault_id, ByteView current) {
  return upgrade(
      current,
      [](const VaultMeta& m) { return !std::holds_alternative<std::monostate>(m.membership); },
      [&](VaultMeta& m, const Nonce24& nonce) {
        auto w = wrap_membership_key(root_key, value, vault_id, nonce);
        if (!w) return false;
        m.membership = *w;
        return true;
      });
}

Bytes upgrade_vault_meta_person_binding(KeyView root_key, std::span<const uint8_t, 16> value,
                                        Id16View vault_id, ByteView current) {
  return upgrade(
      current, [](const VaultMeta& m) { return m.person_binding.has_value(); },
      [&](VaultMeta& m, const Nonce24& nonce) {
        auto pb = seal_person_binding(root_key, value, vault_id, nonce);
        if (!pb) return false;
        m.person_binding = *pb;
        return true;
      });
}

}  // namespace zuvo
