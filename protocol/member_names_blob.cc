// Member-name rows, their map and the sealed "vault.member-names".
#include "protocol/member_names_blob.h"

#include <cstring>
#include <tuple>

#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

// Writes, reads, seals, signs and merges the map of member-name rows. Sealing checks the rows,
// writes canonical JSON and encrypts it with the vault id and epoch as associated data; opening
// reverses this and accepts only text that the writer would reproduce byte for byte. Rows also
// carry their own signatures, which neither parsing nor merging verifies, so callers use
// verify_member_name_entry for that. Deleted names stay in the map as tombstones until
// live_member_name_rows filters them out.
bool lower_hex_of(std::string_view text, size_t digits) { return text.size() == digits && is_lower_hex(text); }

bool row_well_formed(const std::string& key, const MemberNameEntry& row) {
  // Lower case only, so that one id cannot appear under two spellings of its key.
  if (!lower_hex_of(key, 32)) return false;
  // A tombstone must have an empty name; a live row needs 1 to kMemberNameMaxBytes bytes, counted
  // in bytes and not characters.
  if (row.tombstone ? !row.name.empty() : (row.name.empty() || row.name.size() > kMemberNameMaxBytes)) return false;
  return lower_hex_of(row.signature_hex, kBindingSignatureHexSize);
}

// The positional form: the four fields in their declared order.
Result<MemberNameEntry, JsonReadError> read_row_array(JsonReader& r) {
  TRY_VOID(r.begin_array());
  MemberNameEntry row;
  TRY_VOID(r.next_element("name"));
  row.name = TRY(r.read_string());
  TRY_VOID(r.next_element("version"));
  row.version = TRY(r.read_u64());
  TRY_VOID(r.next_element("tombstone"));
  row.tombstone = TRY(r.read_bool());
  TRY_VOID(r.next_element("signature_hex"));
  row.signature_hex = TRY(r.read_string());
  // Refuses a fifth element; has_next_element is to be asked until it answers false, which ends
  // the array.
  if (TRY(r.has_next_element()))
    return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "trailing elements in row"));
  return row;
}

// Takes a row as an array or as an object with members in any order and unknown ones skipped. This
// is looser than what parse_member_names_map finally accepts: its write-back produces only the
// plain object form, so the other shapes end there as NotCanonical.
Result<MemberNameEntry, JsonReadError> read_row(JsonReader& r) {
  if (r.peek() == '[') return read_row_array(r);
  TRY_VOID(r.begin_object());
  // Optionals tell a missing member from an empty one: a tombstone has name "" present, while a
  // row without name is refused.
  std::optional<std::string> name, signature;
  std::optional<uint64_t> version;
  std::optional<bool> tombstone;
  auto dup = [&](std::string_view f) {
    return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate field `" + std::string(f) + "`"));
  };
  while (auto key = TRY(r.next_member())) {
    if (*key == "name") {
      if (name) return dup(*key);
      name = TRY(r.read_string());
    } else if (*key == "version") {
      if (version) return dup(*key);
      version = TRY(r.read_u64());
    } else if (*key == "tombstone") {
      if (tombstone) return dup(*key);
      tombstone = TRY(r.read_bool());
    } else if (*key == "signature_hex") {
      if (signature) return dup(*key);
      signature = TRY(r.read_string());
    } else {
      TRY_VOID(r.skip_value());
    }
  }
  if (!name || !version || !tombstone || !signature)
    return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "missing field"));
  return MemberNameEntry{std::move(*name), *version, *tombstone, std::move(*signature)};
}

// Compares version first, then tombstone, so at equal versions a deletion beats a live name:
// version 5 deleted wins over version 5 live, but version 6 live wins over both. Name and
// signature only break remaining ties, so that the choice never depends on which side a row came
// from.
bool greater(const MemberNameEntry& a, const MemberNameEntry& b) {
  return std::tie(a.version, a.tombstone, a.name, a.signature_hex) >
         std::tie(b.version, b.tombstone, b.name, b.signature_hex);
}

}  // namespace

MemberNamesContext member_names_context(std::span<const uint8_t, 32> group_key, const AccountHash& vault_id,
                                        uint64_t epoch) {
  Key32 working(group_key);
  return MemberNamesContext{derive_subkey_v2_for(working.span(), group_subkey::kMemberNames), vault_id, epoch};
}

// Member order and the lack of white space are part of the format: parse_member_names_map compares
// against this output, so any change here makes existing blobs fail as NotCanonical.
void write_member_name_entry_canonical_json(std::string& out, const MemberNameEntry& entry) {
  out += "{\"name\":";
  write_canonical_json_string(out, entry.name);
  out += ",\"version\":";
  write_json_u64(out, entry.version);
  out += entry.tombstone ? ",\"tombstone\":true" : ",\"tombstone\":false";
  out += ",\"signature_hex\":";
  write_canonical_json_string(out, entry.signature_hex);
  out += '}';
}

void write_member_names_map_canonical_json(std::string& out, const MemberNameMap& map) {
  out += '{';
  bool first = true;
  // Rows follow the map's iteration order, which is thereby part of the canonical text.
  for (const auto& [key, row] : map) {
    if (!first) out += ',';
    first = false;
    write_canonical_json_string(out, key);
    out += ':';
    write_member_name_entry_canonical_json(out, row);
  }
  out += '}';
}

Result<std::string, GroupBlobError> write_member_names_canonical_json(const MemberNameMap& map) {
  // Checked before anything is written, so one bad row refuses the whole map.
  for (const auto& [key, row] : map)
    if (!row_well_formed(key, row)) return std::unexpected(GroupBlobError::Malformed);
  std::string out;
  write_member_names_map_canonical_json(out, map);
  return out;
}

Result<MemberNameMap, GroupBlobError> parse_member_names_map(std::string_view plaintext) {
  auto read = [&]() -> Result<MemberNameMap, JsonReadError> {
    JsonReader r(plaintext);
    TRY_VOID(r.begin_object());
    // A repeated key replaces the earlier row here; the text written back then has one row fewer
    // and does not match.
    MemberNameMap map;
    while (auto key = TRY(r.next_member())) map.insert_or_assign(std::move(*key), TRY(read_row(r)));
    if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
    return map;
  }();
  if (!read) return std::unexpected(GroupBlobError::Malformed);
  for (const auto& [key, row] : *read)
    if (!row_well_formed(key, row)) return std::unexpected(GroupBlobError::Malformed);
  std::string again;
  write_member_names_map_canonical_json(again, *read);
  // This one comparison refuses white space, reordered or unknown members, repeated keys and other
  // escape spellings.
  if (again != plaintext) return std::unexpected(GroupBlobError::NotCanonical);
  return std::move(*read);
}

std::array<uint8_t, kMemberNamesAadSize> member_names_aad(const AccountHash& vault_id, uint64_t epoch) {
  Bytes head = blob_aad_v2(labels::kAadMemberNames, vault_id.span());
  std::array<uint8_t, kMemberNamesAadSize> aad{};
  std::copy(head.begin(), head.end(), aad.begin());
  // The epoch takes bytes 46 to 53, most significant first: epoch 258 ends in 01 02. If the length
  // of head changes, this offset has to move with it.
  for (int i = 0; i < 8; ++i) aad[46 + i] = static_cast<uint8_t>(epoch >> (56 - 8 * i));
  return aad;
}

Result<Bytes, GroupBlobError> seal_member_names_blob(std::span<const uint8_t, 32> key, const AccountHash& vault_id,
                                                     uint64_t epoch, const MemberNameMap& map) {
  if (epoch == 0) return std::unexpected(GroupBlobError::ZeroEpoch);
  std::string plaintext = TRY(write_member_names_canonical_json(map));
  auto aad = member_names_aad(vault_id, epoch);
  // Drawn anew for each seal, since using a nonce twice under one key breaks the cipher's
  // protection.
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(GroupBlobError::RandomUnavailable);
  ByteView text(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size());
  // The result is kept and its error mapped only after the two wipes, so they run whether or not
  // sealing worked.
  auto sealed = write_sealed_blob(key, kMemberNamesMagic, 1, aad, kMemberNamesPlaintextCap, text, nonce);
  secure_wipe(nonce.data(), nonce.size());
  secure_wipe(plaintext.data(), plaintext.size());
  if (!sealed)
    return std::unexpected(sealed.error() == BlobOpenError::PlaintextTooLarge ? GroupBlobError::LengthOverCap
                                                                              : GroupBlobError::AeadFailed);
  return std::move(*sealed);
}

Result<MemberNameMap, GroupBlobError> open_member_names_blob(std::span<const uint8_t, 32> key,
                                                             const AccountHash& vault_id, uint64_t epoch,
                                                             ByteView sealed) {
  if (epoch == 0) return std::unexpected(GroupBlobError::ZeroEpoch);
  // Has to come first: the reads of magic, version, kind, length and nonce below rely on a whole
  // header.
  if (sealed.size() < kBlobHeaderBytes) return std::unexpected(GroupBlobError::TooShort);
  if (!std::equal(kMemberNamesMagic.begin(), kMemberNamesMagic.end(), sealed.begin()))
    return std::unexpected(GroupBlobError::MagicMismatch);
  if (sealed[4] != kBlobVersion) return std::unexpected(GroupBlobError::VersionMismatch);
  if (sealed[5] != 1) return std::unexpected(GroupBlobError::KindMismatch);
  const uint64_t n = blob_declared_length(sealed);
  // Capping n first keeps the sum in the next check from wrapping; a declared length near 2^64
  // would otherwise add up to a small total and pass.
  if (n > kMemberNamesPlaintextCap + 32) return std::unexpected(GroupBlobError::LengthOverCap);
  if (sealed.size() < kBlobHeaderBytes + n) return std::unexpected(GroupBlobError::LengthMismatch);
  // Built from the caller's vault id and epoch, not from the blob, so a blob sealed for another
  // vault or epoch ends as AeadFailed.
  auto aad = member_names_aad(vault_id, epoch);
  NonceView nonce(sealed.data() + 6, kAeadNonceBytes);
  auto plaintext = aead_open(key, nonce, sealed.subspan(kBlobHeaderBytes, n), aad);
  if (!plaintext) return std::unexpected(GroupBlobError::AeadFailed);
  return parse_member_names_map(plaintext->text());
}

Bytes member_name_message(const PersonId16& person_id, uint64_t version, bool tombstone, std::string_view name) {
  const auto& label = labels::kSignMemberNameV1;
  // The parts are label, person id, version (big-endian), tombstone flag and name. The name needs
  // no length because it comes last, after parts of fixed size: "Ann" gives the label plus 16 + 8
  // + 1 + 3 = 28 bytes.
  Bytes out(label.size() + 16 + 8 + 1 + name.size());
  uint8_t* p = out.data();
  std::memcpy(p, label.data(), label.size());
  p += label.size();
  std::memcpy(p, person_id.data(), 16);
  p += 16;
  for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(version >> (56 - 8 * i));
  *p++ = tombstone ? 1 : 0;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  return out;
}

std::optional<HybridSignature> decode_member_name_signature(std::string_view signature_hex) {
  return decode_binding_signature(signature_hex);
}

Result<MemberNameEntry, GroupBlobError> sign_member_name_entry(const PersonKeypair& signer, const PersonId16& person_id,
                                                               uint64_t version, bool tombstone, std::string name) {
  // Must run before name is moved into the entry below. The row rules are not applied here; a live
  // row with an empty name is signed but refused when the map is written.
  auto signature = sign_as_person(signer, member_name_message(person_id, version, tombstone, name));
  if (!signature) return std::unexpected(GroupBlobError::SigningFailed);
  std::string signature_hex = encode_binding_signature(*signature);
  return MemberNameEntry{std::move(name), version, tombstone, std::move(signature_hex)};
}

// The person id is part of the signed message, so a row copied under another person's id does not
// verify. A signature that cannot be decoded counts as false.
bool verify_member_name_entry(const PersonPublicKeys& keys, const PersonId16& person_id, const MemberNameEntry& entry) {
  auto signature = decode_member_name_signature(entry.signature_hex);
  if (!signature) return false;
  return verify_person_signature(keys, member_name_message(person_id, entry.version, entry.tombstone, entry.name),
                                 *signature)
      .has_value();
}

bool verify_member_name_tombstone(const PersonPublicKeys& keys, const PersonId16& person_id,
                                  const MemberNameEntry& entry) {
  // Without the flag test, a validly signed live row would pass as proof of a deletion.
  return entry.tombstone && verify_member_name_entry(keys, person_id, entry);
}

MemberNameMap union_member_name_maps(const MemberNameMap& base, const MemberNameMap& other) {
  MemberNameMap result = base;
  for (const auto& [key, row] : other) {
    auto [it, inserted] = result.try_emplace(key, row);
    // try_emplace leaves an existing row alone, so the larger one is chosen here: version 3 in
    // base gives way to version 4 in other. Since greater orders rows totally, swapping base and
    // other gives the same map.
    if (!inserted && greater(row, it->second)) it->second = row;
  }
  return result;
}

// For display or lookup rather than for sealing or merging: with the tombstones gone, a later
// union could bring back an older live row.
MemberNameMap live_member_name_rows(const MemberNameMap& map) {
  MemberNameMap live;
  for (const auto& [key, row] : map)
    if (!row.tombstone) live.emplace(key, row);
  return live;
}

}  // namespace zuvo
