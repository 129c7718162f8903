// The vault head: version vector, signer set and its MAC.
#include "protocol/vault_head.h"

#include <algorithm>
#include <cstring>

#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

using detail::append;
using detail::append_u32be;
using detail::append_u64be;
using detail::read_u32be;
using detail::read_u64be;

// Writes and reads the canonical body of a vault head and authenticates it with a MAC. The encoder
// sorts copies of the signer keys and version entries, and the decoder refuses a body that is not
// strictly ascending, so one head has one byte form. Making a MAC record runs encode, MAC, append,
// then hash; checking one runs the other way, with the MAC compared before the body is parsed.
// Errors come back as VaultHeadError values and no state is kept between calls.
constexpr size_t kFixedBytes = 69;

std::array<uint8_t, 32> head_mac(std::span<const uint8_t, 32> key, ByteView body) {
  // The vault key never keys the MAC itself; a subkey with its own label does. The HKDF extract
  // step is plain HMAC-SHA256, which is why it serves as the MAC.
  Key32 mac_key = derive_subkey_v1(key, SubkeyLabel::VaultHeadMac);
  return hkdf_sha256_extract(mac_key.view(), body);
}

}  // namespace

Result<Bytes, VaultHeadError> encode_vault_head_body(const VaultHead& head) {
  if (head.signer_keys.size() > 2) return std::unexpected(VaultHeadError::TooManySigners);
  if (head.version_vector.empty()) return std::unexpected(VaultHeadError::VersionVectorEmpty);
  auto keys = head.signer_keys;
  std::sort(keys.begin(), keys.end());
  // Equal keys would give a body that the decoder refuses.
  if (keys.size() == 2 && keys[0] == keys[1])
    return std::unexpected(VaultHeadError::SignersUnsorted);
  auto entries = head.version_vector;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return a.actor_id < b.actor_id; });
  // After sorting, equal actor ids are neighbours, so comparing each entry with the one before
  // finds every repeat.
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].actor_id == entries[i - 1].actor_id)
      return std::unexpected(VaultHeadError::VersionVectorUnsorted);
  Bytes out;
  // The exact final size: one signer and two entries give 77 + 32 + 48 = 157 bytes.
  out.reserve(77 + 32 * keys.size() + 24 * entries.size());
  append(out, labels::kAadPrefixV1);
  out.push_back(1);
  out.push_back(head.kind);
  append(out, ByteView(head.subject_id));
  append(out, ByteView(head.content_digest));
  append_u64be(out, head.head_counter);
  out.push_back(static_cast<uint8_t>(keys.size()));
  for (const auto& k : keys) append(out, ByteView(k));
  // The length counts the 4-byte entry count as well as the entries, so two entries give 52.
  append_u32be(out, static_cast<uint32_t>(4 + 24 * entries.size()));
  append_u32be(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    append(out, ByteView(e.actor_id));
    append_u64be(out, e.counter);
  }
  return out;
}

Result<VaultHead, VaultHeadError> parse_vault_head(ByteView b, uint8_t expected_kind) {
  // Callers pass at least the fixed part; anything shorter is refused whole.
  if (b.size() < kFixedBytes) return std::unexpected(VaultHeadError::TooShort);
  if (std::memcmp(b.data(), labels::kAadPrefixV1.data(), 10) != 0)
    return std::unexpected(VaultHeadError::PrefixMismatch);
  if (b[10] != 1) return std::unexpected(VaultHeadError::VersionMismatch);
  if (b[11] != expected_kind) return std::unexpected(VaultHeadError::KindMismatch);
  const size_t c = b[68];
  if (c > 2) return std::unexpected(VaultHeadError::TooManySigners);
  // Covers the signer keys and the 4-byte length after them, so the reads up to that length stay
  // inside the body.
  if (b.size() < 73 + 32 * c) return std::unexpected(VaultHeadError::TooShort);
  VaultHead h;
  h.kind = expected_kind;
  std::memcpy(h.subject_id.data(), b.data() + 12, 16);
  std::memcpy(h.content_digest.data(), b.data() + 28, 32);
  h.head_counter = read_u64be(b.data() + 60);
  for (size_t i = 0; i < c; ++i) {
    std::array<uint8_t, 32> k{};
    std::memcpy(k.data(), b.data() + 69 + 32 * i, 32);
    // Requiring strictly less refuses both a wrong order and a repeated key in one test.
    if (i > 0 && !(h.signer_keys.back() < k)) return std::unexpected(VaultHeadError::SignersUnsorted);
    h.signer_keys.push_back(k);
  }
  const size_t at = 69 + 32 * c;
  const uint64_t l = read_u32be(b.data() + at);
  // The body must end exactly where the length says, so trailing bytes are refused too.
  if (b.size() != at + 4 + l) return std::unexpected(VaultHeadError::LengthMismatch);
  if (l < 4) return std::unexpected(VaultHeadError::VersionVectorMalformed);
  const uint64_t n = read_u32be(b.data() + at + 4);
  // The arithmetic is 64-bit, so a huge count cannot wrap round to match. Once this holds, the
  // count is bounded by the real body size and the reserve below cannot be inflated.
  if (l != 4 + 24 * n) return std::unexpected(VaultHeadError::VersionVectorMalformed);
  if (n == 0) return std::unexpected(VaultHeadError::VersionVectorEmpty);
  h.version_vector.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* p = b.data() + at + 8 + 24 * i;
    VersionEntry e;
    std::memcpy(e.actor_id.data(), p, 16);
    e.counter = read_u64be(p + 16);
    if (i > 0 && !(h.version_vector.back().actor_id < e.actor_id))
      return std::unexpected(VaultHeadError::VersionVectorUnsorted);
    h.version_vector.push_back(e);
  }
  return h;
}

Result<MacHeadRecord, VaultHeadError> vault_head_digest(const VaultHead& head,
                                                        std::span<const uint8_t, 32> key) {
  // Verification parses with this same kind, so a head of another kind would give a record that
  // could not be read back.
  if (head.kind != kVaultHeadMacKind) return std::unexpected(VaultHeadError::KindMismatch);
  MacHeadRecord r;
  r.record = TRY(encode_vault_head_body(head));
  auto mac = head_mac(key, r.record);
  append(r.record, ByteView(mac));
  // Taken after the MAC is appended, so the id covers body and MAC together.
  r.head_id = sha256_digest(r.record);
  return r;
}

Result<VaultHead, VaultHeadError> verify_vault_head_mac(std::span<const uint8_t, 32> key,
                                                        ByteView record) {
  // Leaves a body of at least 73 bytes and keeps the subtraction below from wrapping. The smallest
  // complete record, with no signers and one entry, is 101 + 32 = 133 bytes; shorter ones that
  // pass here are left to the parser.
  if (record.size() <= 104) return std::unexpected(VaultHeadError::TooShort);
  ByteView body = record.first(record.size() - kVaultHeadMacBytes);
  auto mac = head_mac(key, body);
  if (!ct_equal(ByteView(mac), record.last(kVaultHeadMacBytes)))
    return std::unexpected(VaultHeadError::MacMismatch);
  return parse_vault_head(body, kVaultHeadMacKind);
}

}  // namespace zuvo
