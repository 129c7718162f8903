// Device-binding rows, their map and the sealed "vault.device-bindings".
#include "protocol/device_binding_blob.h"

#include <algorithm>
#include <cstring>

#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

// The length is compared first, so a text of the wrong size is refused before its digits are
// looked at. Uppercase digits are refused too, which leaves one accepted spelling per value.
bool lower_hex_of_length(std::string_view text, size_t length) { return text.size() == length && is_lower_hex(text); }

// Writes from the last byte back to the first, taking the low eight bits each round. For v = 258,
// out[7] becomes 2, v shrinks to 1, out[6] becomes 1 and the other six bytes become 0. The caller
// must provide eight writable bytes.
void put_u64be(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// N counts bytes, so the text must hold 2 * N lowercase digits: 32 for a device id, 64 for a
// fingerprint. The heap buffer used on the way is wiped before it is freed; the array handed back
// is the caller's to look after.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_fixed(std::string_view text) {
  auto bytes = decode_lower_hex(text, N);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  secure_wipe(bytes->data(), bytes->size());
  return out;
}

// Consumes the signature, because encode_binding_signature wipes it while producing the hex. Both
// device keys stay absent, which marks a first-form row; sign_device_binding_v2 fills them in
// afterwards.
DeviceBindingEntry entry_from_signature(std::span<const uint8_t, 32> fingerprint, uint64_t version, bool tombstone,
                                        PersonSignature& signature) {
  DeviceBindingEntry row;
  row.person_fingerprint = hex_lower(fingerprint);
  row.version = version;
  row.tombstone = tombstone;
  row.signature_hex = encode_binding_signature(signature);
  return row;
}

// Rebuilds the signed message from the row itself and checks it against the given keys. The
// fingerprint goes into the message but is not compared with those keys, so a caller that needs
// the signer to be the named person must compare them first, as verify_device_binding_entry does.
bool verify_row_under(const PersonPublicKeys& keys, const DeviceId& device_id, const DeviceBindingEntry& row,
                      std::span<const uint8_t, 32> fingerprint) {
  auto signature = decode_binding_signature(row.signature_hex);
  if (!signature) return false;
  auto message = device_binding_message(device_id, fingerprint, row);
  if (!message) return false;
  return verify_person_signature(keys, *message, *signature).has_value();
}

JsonReadError duplicate(JsonReader& r, std::string_view field) {
  return r.error(JsonReadErrorKind::DuplicateField, "duplicate field `" + std::string(field) + "`");
}
JsonReadError missing(JsonReader& r, std::string_view field) {
  return r.error(JsonReadErrorKind::InvalidType, "missing field `" + std::string(field) + "`");
}

// Null and an absent member both end up as an empty optional, so a caller that must notice repeats
// has to track them separately.
Result<std::optional<std::string>, JsonReadError> read_optional_text(JsonReader& r) {
  if (r.next_is_null()) {
    TRY_VOID(r.read_null());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(TRY(r.read_string()));
}

// Members may come in any order, so each one is collected in an optional and the required four are
// checked after the object ends. This reader checks JSON types but not hex lengths;
// binding_row_keys_well_formed does that later.
Result<DeviceBindingEntry, JsonReadError> read_entry_object(JsonReader& r) {
  TRY_VOID(r.begin_object());
  std::optional<std::string> fingerprint, signature;
  std::optional<uint64_t> version;
  std::optional<bool> tombstone;
  std::optional<std::string> ed_pk, mldsa_vk;
  // A null device key leaves its optional empty, so the optional cannot show that the member was
  // already read. Without these flags, a null followed by a second value for the same key would
  // pass as a single member.
  bool seen_ed = false, seen_mldsa = false;
  while (auto key = TRY(r.next_member())) {
    if (*key == "person_fingerprint") {
      if (fingerprint) return std::unexpected(duplicate(r, *key));
      fingerprint = TRY(r.read_string());
    } else if (*key == "version") {
      if (version) return std::unexpected(duplicate(r, *key));
      version = TRY(r.read_u64());
    } else if (*key == "tombstone") {
      if (tombstone) return std::unexpected(duplicate(r, *key));
      tombstone = TRY(r.read_bool());
    } else if (*key == "device_ed_pk") {
      if (seen_ed) return std::unexpected(duplicate(r, *key));
      seen_ed = true;
      ed_pk = TRY(read_optional_text(r));
    } else if (*key == "device_mldsa_vk") {
      if (seen_mldsa) return std::unexpected(duplicate(r, *key));
      seen_mldsa = true;
      mldsa_vk = TRY(read_optional_text(r));
    } else if (*key == "signature_hex") {
      if (signature) return std::unexpected(duplicate(r, *key));
      signature = TRY(r.read_string());
    } else {
      // The value has to be consumed even though it is ignored, or the reader would not stand at
      // the next member name.
      TRY_VOID(r.skip_value());
    }
  }
  if (!fingerprint) return std::unexpected(missing(r, "person_fingerprint"));
  if (!version) return std::unexpected(missing(r, "version"));
  if (!tombstone) return std::unexpected(missing(r, "tombstone"));
  if (!signature) return std::unexpected(missing(r, "signature_hex"));
  return DeviceBindingEntry{std::move(*fingerprint), *version, *tombstone, std::move(ed_pk), std::move(mldsa_vk),
                            std::move(*signature)};
}

// Positions stand in for names here, so the order of reads is the format: fingerprint, version,
// tombstone, two device keys, signature. An absent device key still takes its place as null, since
// leaving it out would shift the signature into its slot.
Result<DeviceBindingEntry, JsonReadError> read_entry_array(JsonReader& r) {
  TRY_VOID(r.begin_array());
  DeviceBindingEntry row;
  TRY_VOID(r.next_element("person_fingerprint"));
  row.person_fingerprint = TRY(r.read_string());
  TRY_VOID(r.next_element("version"));
  row.version = TRY(r.read_u64());
  TRY_VOID(r.next_element("tombstone"));
  row.tombstone = TRY(r.read_bool());
  TRY_VOID(r.next_element("device_ed_pk"));
  row.device_ed_pk = TRY(read_optional_text(r));
  TRY_VOID(r.next_element("device_mldsa_vk"));
  row.device_mldsa_vk = TRY(read_optional_text(r));
  TRY_VOID(r.next_element("signature_hex"));
  row.signature_hex = TRY(r.read_string());
  // A seventh element is refused rather than skipped, unlike an unknown member in the object form.
  if (TRY(r.has_next_element()))
    return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "trailing elements in row"));
  return row;
}

bool device_id_key_well_formed(std::string_view key) { return lower_hex_of_length(key, kBindingDeviceIdHexSize); }

// Checks the spelling of keys and rows, not the signatures. An empty map passes. Sealing and
// parsing both use this check, so they agree on what a storable map is.
bool rows_well_formed(const DeviceBindingMap& map) {
  for (const auto& [key, row] : map)
    if (!device_id_key_well_formed(key) || !binding_row_keys_well_formed(row)) return false;
  return true;
}

// One key is enough for true. seal_device_binding_blob asks this after encoding has refused rows
// that hold just one of the two, so there it means both are present.
bool has_device_keys(const DeviceBindingEntry& row) { return row.device_ed_pk || row.device_mldsa_vk; }

}  // namespace

const char* group_blob_error_name(GroupBlobError e) {
  switch (e) {
    case GroupBlobError::TooShort: return "TooShort";
    case GroupBlobError::MagicMismatch: return "MagicMismatch";
    case GroupBlobError::VersionMismatch: return "VersionMismatch";
    case GroupBlobError::KindMismatch: return "KindMismatch";
    case GroupBlobError::LengthOverCap: return "LengthOverCap";
    case GroupBlobError::LengthMismatch: return "LengthMismatch";
    case GroupBlobError::AeadFailed: return "AeadFailed";
    case GroupBlobError::RandomUnavailable: return "RandomUnavailable";
    case GroupBlobError::Malformed: return "Malformed";
    case GroupBlobError::NotCanonical: return "NotCanonical";
    case GroupBlobError::ZeroEpoch: return "ZeroEpoch";
    case GroupBlobError::SigningFailed: return "SigningFailed";
    case GroupBlobError::ConflictingBinding: return "ConflictingBinding";
  }
  // Reached when the value matches no enumerator, for example after a cast from a raw number. With
  // no default case in the switch, compilers can warn when a new enumerator lacks a name.
  return "Malformed";
}

// ---------------------------------------------------------------- hex forms

std::optional<Bytes> decode_lower_hex(std::string_view text, size_t n) {
  // The size is tested against 2 * n, so an odd number of digits can never match. Lowercase is
  // required because rows are compared as strings elsewhere, and two spellings of the same bytes
  // would look different.
  if (text.size() != 2 * n || !is_lower_hex(text)) return std::nullopt;
  return decode_hex_exact(text, n);
}

std::optional<DeviceId> parse_hex_id16(std::string_view text) { return decode_fixed<16>(text); }

// The caller's signature is unusable afterwards, so anything else that needs it must happen first.
// The result has two digits per byte: 64 + 3309 bytes give the 6746 digits that
// kBindingSignatureHexSize demands.
std::string encode_binding_signature(PersonSignature& signature) {
  // Reserved to its final size: growing would free a copy unwiped.
  Bytes joined;
  joined.reserve(signature.ed25519.size() + signature.ml_dsa.size());
  joined.insert(joined.end(), signature.ed25519.begin(), signature.ed25519.end());
  joined.insert(joined.end(), signature.ml_dsa.begin(), signature.ml_dsa.end());
  std::string hex = hex_lower(joined);
  secure_wipe(joined.data(), joined.size());
  secure_wipe(signature.ed25519.data(), signature.ed25519.size());
  secure_wipe(signature.ml_dsa.data(), signature.ml_dsa.size());
  return hex;
}

std::optional<HybridSignature> decode_binding_signature(std::string_view text) {
  auto bytes = decode_lower_hex(text, kHybridSignatureSize);
  if (!bytes) return std::nullopt;
  HybridSignature signature;
  // Both copies rely on the exact length enforced above: the first 64 bytes are the Ed25519 part
  // and the remainder is the ML-DSA part, the same order encode_binding_signature writes.
  std::memcpy(signature.ed25519.data(), bytes->data(), kEd25519SignatureSize);
  std::memcpy(signature.ml_dsa.data(), bytes->data() + kEd25519SignatureSize, kMlDsaSignatureSize);
  secure_wipe(bytes->data(), bytes->size());
  return signature;
}

std::string device_ed_pk_hex(const DeviceSigningPublicKeys& keys) { return hex_lower(keys.ed25519_public_key); }
std::string device_mldsa_vk_hex(const DeviceSigningPublicKeys& keys) { return hex_lower(keys.ml_dsa_verifying_key); }

bool binding_row_keys_well_formed(const DeviceBindingEntry& entry) {
  if (!lower_hex_of_length(entry.person_fingerprint, kBindingFingerprintHexSize)) return false;
  if (!lower_hex_of_length(entry.signature_hex, kBindingSignatureHexSize)) return false;
  // Having neither device key is the valid first form. The next test then refuses a row with
  // exactly one, since neither message form can describe it.
  if (!entry.device_ed_pk && !entry.device_mldsa_vk) return true;
  if (!entry.device_ed_pk || !entry.device_mldsa_vk) return false;
  return lower_hex_of_length(*entry.device_ed_pk, kBindingEd25519HexSize) &&
         lower_hex_of_length(*entry.device_mldsa_vk, kBindingMlDsaHexSize);
}

// ---------------------------------------------------------------- messages

namespace {
// Fills the 80 bytes both forms share. Each offset is the sum of the sizes before it: 23 + 16 =
// 39, + 32 = 71, + 8 = 79, and the tombstone byte ends the head at 80. The output must have room
// for 80 bytes and the label must supply at least 23. Changing any offset would invalidate
// existing signatures.
void write_message_head(uint8_t* out, std::string_view label, const DeviceId& device_id,
                        std::span<const uint8_t, 32> fingerprint, uint64_t version, bool tombstone) {
  std::memcpy(out, label.data(), kDeviceBindingLabelSize);
  std::memcpy(out + 23, device_id.data(), 16);
  std::memcpy(out + 39, fingerprint.data(), 32);
  put_u64be(out + 71, version);
  out[79] = tombstone ? 1 : 0;
}
}  // namespace

std::array<uint8_t, kDeviceBindingMessageV1Size> device_binding_message_v1(const DeviceId& device_id,
                                                                            std::span<const uint8_t, 32> fingerprint,
                                                                            uint64_t version, bool tombstone) {
  std::array<uint8_t, kDeviceBindingMessageV1Size> out{};
  write_message_head(out.data(), labels::kSignDeviceBindingV1, device_id, fingerprint, version, tombstone);
  return out;
}

// Appends the raw device keys after the shared head: 80 + 32 = 112, then 1952 more bytes reach
// 2064. The form has its own label, so its head differs from a first-form head even when all the
// other fields match.
Bytes device_binding_message_v2(const DeviceId& device_id, std::span<const uint8_t, 32> fingerprint, uint64_t version,
                                bool tombstone, const DeviceSigningPublicKeys& keys) {
  Bytes out(kDeviceBindingMessageV2Size);
  write_message_head(out.data(), labels::kSignDeviceBindingV2, device_id, fingerprint, version, tombstone);
  std::memcpy(out.data() + 80, keys.ed25519_public_key.data(), 32);
  std::memcpy(out.data() + 112, keys.ml_dsa_verifying_key.data(), kMlDsaPublicKeySize);
  return out;
}

// The form is chosen by which device keys the row holds, not by a stored marker. Removing both
// keys from a second-form row therefore yields an 80-byte first-form message, which the original
// signature does not cover. The fingerprint comes from the caller and is not read from the row.
std::optional<Bytes> device_binding_message(const DeviceId& device_id, std::span<const uint8_t, 32> fingerprint,
                                            const DeviceBindingEntry& row) {
  if (!row.device_ed_pk && !row.device_mldsa_vk) {
    auto m = device_binding_message_v1(device_id, fingerprint, row.version, row.tombstone);
    return Bytes(m.begin(), m.end());
  }
  if (!row.device_ed_pk || !row.device_mldsa_vk) return std::nullopt;
  // The keys are signed as raw bytes but stored as hex, so they are decoded before the message is
  // built. A wrong length or an uppercase digit gives no message, and verification then fails.
  auto ed = decode_fixed<32>(*row.device_ed_pk);
  auto vk = decode_fixed<kMlDsaPublicKeySize>(*row.device_mldsa_vk);
  if (!ed || !vk) return std::nullopt;
  DeviceSigningPublicKeys keys{*ed, *vk};
  return device_binding_message_v2(device_id, fingerprint, row.version, row.tombstone, keys);
}

// The fingerprint is not compared with the signer, which is what lets an owner sign a tombstone
// naming somebody else. A live row signed under another person's fingerprint will fail
// verify_device_binding_entry.
Result<DeviceBindingEntry, GroupBlobError> sign_device_binding_v1(const PersonKeypair& signer,
                                                                  const DeviceId& device_id,
                                                                  std::span<const uint8_t, 32> fingerprint,
                                                                  uint64_t version, bool tombstone) {
  auto message = device_binding_message_v1(device_id, fingerprint, version, tombstone);
  auto signature = sign_as_person(signer, message);
  if (!signature) return std::unexpected(GroupBlobError::SigningFailed);
  return entry_from_signature(fingerprint, version, tombstone, *signature);
}

Result<DeviceBindingEntry, GroupBlobError> sign_device_binding_v2(const PersonKeypair& signer,
                                                                  const DeviceId& device_id,
                                                                  std::span<const uint8_t, 32> fingerprint,
                                                                  uint64_t version, bool tombstone,
                                                                  const DeviceSigningPublicKeys& device_keys) {
  Bytes message = device_binding_message_v2(device_id, fingerprint, version, tombstone, device_keys);
  auto signature = sign_as_person(signer, message);
  if (!signature) return std::unexpected(GroupBlobError::SigningFailed);
  // The signature is wiped by this call, so it comes after signing has succeeded. The device keys
  // are then added from the same structure that was signed, so device_binding_message can rebuild
  // identical bytes from the row.
  DeviceBindingEntry row = entry_from_signature(fingerprint, version, tombstone, *signature);
  row.device_ed_pk = device_ed_pk_hex(device_keys);
  row.device_mldsa_vk = device_mldsa_vk_hex(device_keys);
  return row;
}

bool verify_device_binding_entry(const PersonPublicKeys& person, const DeviceId& device_id,
                                 const DeviceBindingEntry& row) {
  auto fingerprint = decode_fixed<32>(row.person_fingerprint);
  // Without this comparison, a person could sign a row that names another person and have it
  // accepted under their own keys. Both sides are raw bytes, so spelling plays no part.
  if (!fingerprint || *fingerprint != person.fingerprint) return false;
  return verify_row_under(person, device_id, row, *fingerprint);
}

// Here the signer and the named person may differ: the row's own fingerprint goes into the message
// while the owner's keys check it. Requiring a tombstone first means an owner's signature can
// retire a binding but cannot make a live one pass for someone else.
bool verify_owner_tombstone(const PersonPublicKeys& owner, const DeviceId& device_id, const DeviceBindingEntry& row) {
  if (!row.tombstone) return false;
  auto fingerprint = decode_fixed<32>(row.person_fingerprint);
  if (!fingerprint) return false;
  return verify_row_under(owner, device_id, row, *fingerprint);
}

// ---------------------------------------------------------------- JSON

void write_device_binding_entry_canonical_json(const DeviceBindingEntry& row, std::string& out) {
  out += "{\"person_fingerprint\":";
  write_canonical_json_string(out, row.person_fingerprint);
  out += ",\"version\":";
  write_json_u64(out, row.version);
  out += row.tombstone ? ",\"tombstone\":true" : ",\"tombstone\":false";
  // An absent key is left out instead of being written as null. A stored row that spells it as
  // null is readable, yet it is rewritten differently and so is not canonical.
  if (row.device_ed_pk) {
    out += ",\"device_ed_pk\":";
    write_canonical_json_string(out, *row.device_ed_pk);
  }
  if (row.device_mldsa_vk) {
    out += ",\"device_mldsa_vk\":";
    write_canonical_json_string(out, *row.device_mldsa_vk);
  }
  out += ",\"signature_hex\":";
  write_canonical_json_string(out, row.signature_hex);
  out += '}';
}

std::string write_device_binding_map_canonical_json(const DeviceBindingMap& map) {
  std::string out = "{";
  bool first = true;
  // The std::map iterates in ascending key order, which makes the output independent of the order
  // in which rows were inserted.
  for (const auto& [key, row] : map) {
    if (!first) out += ',';
    first = false;
    write_canonical_json_string(out, key);
    out += ':';
    write_device_binding_entry_canonical_json(row, out);
  }
  out += '}';
  return out;
}

// One look at the next character picks the form. Anything other than an opening bracket goes to
// the object reader, which reports the error if no object starts there.
Result<DeviceBindingEntry, JsonReadError> read_device_binding_entry(JsonReader& reader) {
  if (reader.peek() == '[') return read_entry_array(reader);
  return read_entry_object(reader);
}

// Lenient on purpose of reading: key spelling and repeated ids are not refused here. With a
// repeated id the map ends up with one row, so parse_device_binding_rows finds that the rewritten
// text is shorter than its input and refuses it.
Result<DeviceBindingMap, JsonReadError> read_device_binding_map(std::string_view text) {
  JsonReader r(text);
  TRY_VOID(r.begin_object());
  DeviceBindingMap map;
  while (auto key = TRY(r.next_member())) map.insert_or_assign(std::move(*key), TRY(read_device_binding_entry(r)));
  if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
  return map;
}

// ---------------------------------------------------------------- maps

Result<DeviceBindingMap, GroupBlobError> union_device_binding_maps(const DeviceBindingMap& base,
                                                                   const DeviceBindingMap& other) {
  DeviceBindingMap result = base;
  for (const auto& [key, row] : other) {
    auto it = result.find(key);
    if (it == result.end()) {
      result.emplace(key, row);
      continue;
    }
    DeviceBindingEntry& present = it->second;
    if (present.version != row.version) {
      // The higher version wins outright, whatever person or tombstone it carries. A live row at
      // version 5 replaces a tombstone at version 4, while the reverse arrival keeps the version 5
      // row.
      if (row.version > present.version) present = row;
      continue;
    }
    // Two persons claiming one device at the same version cannot be ranked, so the whole merge
    // stops. conflicting_binding_ids lists such ids.
    if (present.person_fingerprint != row.person_fingerprint) return std::unexpected(GroupBlobError::ConflictingBinding);
    if (present.tombstone != row.tombstone) {
      // At equal version and person the tombstone wins from either side, so merging in an older
      // copy cannot undo a removal made at that version.
      if (row.tombstone) present = row;
      continue;
    }
    // The comparison is an arbitrary but fixed tie-break: two differing signatures give the same
    // winner whichever map is the base. Signing again can produce different bytes for one message
    // because ML-DSA signing is hedged.
    if (row.signature_hex > present.signature_hex) present = row;
  }
  return result;
}

// Returns the rows that are not tombstones and leaves the input alone. Sealing or merging this
// result instead of the full map would lose the removals, and an older live row could then return
// through a union.
DeviceBindingMap collect_binding_rows(const DeviceBindingMap& map) {
  DeviceBindingMap live;
  for (const auto& [key, row] : map)
    if (!row.tombstone) live.emplace(key, row);
  return live;
}

// Uses the same test that makes union_device_binding_maps fail, but gathers every such id instead
// of stopping at the first. Tombstones count as well, and the ids come out in ascending order.
std::vector<std::string> conflicting_binding_ids(const DeviceBindingMap& first, const DeviceBindingMap& second) {
  std::vector<std::string> ids;
  for (const auto& [key, row] : first) {
    auto it = second.find(key);
    if (it != second.end() && it->second.version == row.version &&
        it->second.person_fingerprint != row.person_fingerprint)
      ids.push_back(key);
  }
  return ids;
}

// ---------------------------------------------------------------- the sealed file

DeviceBindingContext device_binding_context(std::span<const uint8_t, 32> group_key, const AccountHash& vault_id,
                                            uint64_t epoch) {
  Key32 working(group_key);
  DeviceBindingContext ctx{derive_subkey_v2_for(working.span(), group_subkey::kDeviceBindings), vault_id, epoch};
  return ctx;
}

// Ties the ciphertext to one vault and one epoch, so a file moved to another vault or replayed
// under another epoch fails to open. The head must be 48 bytes: 10 + 1 + 2 + 19 + 16. The epoch
// fills the last eight, reaching 56.
std::array<uint8_t, kDeviceBindingAadSize> device_binding_aad(const AccountHash& vault_id, uint64_t epoch) {
  Bytes head = blob_aad_v2(labels::kAadDeviceBindings, vault_id.span());
  std::array<uint8_t, kDeviceBindingAadSize> aad{};
  std::copy(head.begin(), head.end(), aad.begin());
  put_u64be(aad.data() + 48, epoch);
  return aad;
}

Result<std::string, GroupBlobError> encode_device_binding_rows(const DeviceBindingMap& map) {
  // Checked before writing so that sealing does not produce a file that parse_device_binding_rows
  // would later reject for its form.
  if (!rows_well_formed(map)) return std::unexpected(GroupBlobError::Malformed);
  return write_device_binding_map_canonical_json(map);
}

Result<DeviceBindingMap, GroupBlobError> parse_device_binding_rows(std::string_view plaintext) {
  auto map = read_device_binding_map(plaintext);
  if (!map || !rows_well_formed(*map)) return std::unexpected(GroupBlobError::Malformed);
  // Writing the map again and comparing catches everything the reader tolerates: added spaces,
  // reordered or unknown members, null keys, array rows and repeated ids. A map with no rows must
  // be exactly "{}".
  if (write_device_binding_map_canonical_json(*map) != plaintext) return std::unexpected(GroupBlobError::NotCanonical);
  return std::move(*map);
}

Result<Bytes, GroupBlobError> seal_device_binding_blob(std::span<const uint8_t, 32> key, const AccountHash& vault_id,
                                                       uint64_t epoch, const DeviceBindingMap& map) {
  if (epoch == 0) return std::unexpected(GroupBlobError::ZeroEpoch);
  std::string plaintext = TRY(encode_device_binding_rows(map));
  auto aad = device_binding_aad(vault_id, epoch);
  // A single row with device keys makes the whole file kind 2. An empty map, or one with
  // first-form rows alone, gives kind 1.
  uint8_t kind = std::any_of(map.begin(), map.end(), [](const auto& kv) { return has_device_keys(kv.second); }) ? 2 : 1;
  Nonce24 nonce{};
  // Sealing stops if no random bytes are available, since continuing with the zero-filled nonce
  // would repeat it under the same key.
  if (!secure_random(nonce)) return std::unexpected(GroupBlobError::RandomUnavailable);
  ByteView text(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size());
  auto sealed = write_sealed_blob(key, kDeviceBindingMagic, kind, aad, kDeviceBindingPlaintextCap, text, nonce);
  secure_wipe(nonce.data(), nonce.size());
  if (!sealed) {
    // Too much plaintext gets its own error so a caller can tell an oversized map from other
    // sealing failures, which are reported together as AeadFailed.
    return std::unexpected(sealed.error() == BlobOpenError::PlaintextTooLarge ? GroupBlobError::LengthOverCap
                                                                              : GroupBlobError::AeadFailed);
  }
  return std::move(*sealed);
}

Result<DeviceBindingMap, GroupBlobError> open_device_binding_blob(std::span<const uint8_t, 32> key,
                                                                  const AccountHash& vault_id, uint64_t epoch,
                                                                  ByteView sealed) {
  if (epoch == 0) return std::unexpected(GroupBlobError::ZeroEpoch);
  auto aad = device_binding_aad(vault_id, epoch);
  // Six bytes are needed to read the kind at index 5. Because the kind is judged before the full
  // header length, a 10-byte input with kind 7 gives KindMismatch, while one with kind 1 gives
  // TooShort.
  if (sealed.size() < 6) return std::unexpected(GroupBlobError::TooShort);
  if (sealed[5] != 1 && sealed[5] != 2) return std::unexpected(GroupBlobError::KindMismatch);
  if (sealed.size() < kBlobHeaderBytes) return std::unexpected(GroupBlobError::TooShort);
  if (!std::equal(kDeviceBindingMagic.begin(), kDeviceBindingMagic.end(), sealed.begin()))
    return std::unexpected(GroupBlobError::MagicMismatch);
  if (sealed[4] != kBlobVersion) return std::unexpected(GroupBlobError::VersionMismatch);
  uint64_t n = blob_declared_length(sealed);
  // The declared length is untrusted input, so it is capped at 4,194,336 before being added to the
  // header size. After this the sum below cannot wrap around.
  if (n > kDeviceBindingCiphertextCap) return std::unexpected(GroupBlobError::LengthOverCap);
  if (sealed.size() < kBlobHeaderBytes + n) return std::unexpected(GroupBlobError::LengthMismatch);
  NonceView nonce(sealed.data() + 6, kAeadNonceBytes);
  // Just the declared n bytes are opened. With n = 100 the input must have at least 34 + 100 = 134
  // bytes.
  auto plaintext = aead_open(key, nonce, sealed.subspan(kBlobHeaderBytes, n), aad);
  if (!plaintext) return std::unexpected(GroupBlobError::AeadFailed);
  // Surplus bytes are reported after decryption, so a file that is both damaged and too long gives
  // AeadFailed, whereas an intact one with extra bytes gives LengthMismatch.
  if (sealed.size() > kBlobHeaderBytes + n) return std::unexpected(GroupBlobError::LengthMismatch);
  // Authentic plaintext still has to pass the form and canonical checks. The signature of each row
  // is not verified by opening; that remains a separate step through the verify functions.
  return parse_device_binding_rows(plaintext->text());
}

}  // namespace zuvo
