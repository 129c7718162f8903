// Signed group records and the sealed group roster.
#include "protocol/group_records.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <sodium.h>

#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/ml_dsa.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

// Turns group rosters into canonical JSON, signs and verifies them, wraps them in an envelope and
// seals that under a key derived from the group key. Sending goes from roster_canonical_bytes
// through a sign function to seal_group_roster_blob. Receiving goes through open_group_roster,
// which only decrypts and splits, and then verify_group_roster, which checks signature, form,
// owner and account. Signatures cover a label followed by the payload, and each record type has
// its own label. A second, unsigned roster format is a map of versioned entries with its own
// parser, writer, merge and sealing functions.
ByteView label_bytes(std::string_view label) {
  return ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size());
}


// These texts go into signed JSON and must match the tables kRoles, kStates and kContinuities,
// which read them back.
const char* role_text(GroupRosterRole r) { return r == GroupRosterRole::Owner ? "owner" : "member"; }
const char* state_text(RosterMemberState s) { return s == RosterMemberState::Live ? "live" : "tombstone"; }
const char* continuity_text(RosterContinuity c) {
  switch (c) {
    case RosterContinuity::Current: return "current";
    case RosterContinuity::Changed: return "changed";
    case RosterContinuity::OwnerConfirmed: return "owner-confirmed";
  }
  // Reached only for a value outside the enumerators.
  return "current";
}

// Writes the key and its colon but no comma; callers place the separators.
void write_key(std::string& out, std::string_view key) {
  write_canonical_json_string(out, key);
  out.push_back(':');
}

// Writes an absent value as null. Fields that are dropped when absent are tested by the caller
// instead.
void write_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v)
    write_canonical_json_string(out, *v);
  else
    out += "null";
}

// ---- reading ------------------------------------------------------------------

using Value = StrictJsonValue;

std::optional<std::string> read_text(const Value& v) {
  if (!v.is_text()) return std::nullopt;
  return v.as_text();
}

// Absent or null reads as absent; anything but a string is a failure.
bool read_optional_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_text()) return false;
  out = v.as_text();
  return true;
}

// A negative number is refused rather than converted, so -1 cannot turn into a large epoch or
// version.
std::optional<uint64_t> read_u64(const Value& v) {
  if (!v.is_number() || v.as_number().negative) return std::nullopt;
  return v.as_number().magnitude;
}

// A string holding one of the texts, or {"text": null}.
template <typename E, size_t N>
std::optional<E> read_enum(const Value& v, const std::array<std::pair<std::string_view, E>, N>& table) {
  // Both "owner" and {"owner": null} give Owner. An object with two members, or with a value other
  // than null, is refused, as is a name missing from the table.
  std::string_view text;
  if (v.is_text()) {
    text = v.as_text();
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].second.is_null()) {
    text = v.as_object()[0].first;
  } else {
    return std::nullopt;
  }
  for (const auto& [name, value] : table)
    if (name == text) return value;
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, GroupRosterRole>, 2> kRoles{
    {{"owner", GroupRosterRole::Owner}, {"member", GroupRosterRole::Member}}};
constexpr std::array<std::pair<std::string_view, RosterMemberState>, 2> kStates{
    {{"live", RosterMemberState::Live}, {"tombstone", RosterMemberState::Tombstone}}};
constexpr std::array<std::pair<std::string_view, RosterContinuity>, 3> kContinuities{
    {{"current", RosterContinuity::Current},
     {"changed", RosterContinuity::Changed},
     {"owner-confirmed", RosterContinuity::OwnerConfirmed}}};

// read_member addresses these fields by index, and the positional array form uses the same order.
// Moving a name changes both.
constexpr std::array<std::string_view, 12> kMemberFields = {
    "fingerprint_hex",  "person_id_hex",    "display_name",        "role",
    "state",            "wrapped_group_key_hex", "member_kem_ek_hex", "member_ed_pk_hex",
    "member_mldsa_vk_hex", "previous_fingerprint_hex", "continuity", "transition_hex"};
constexpr std::array<std::string_view, 4> kPayloadFields = {"account_number_hash_hex", "group_key_epoch",
                                                            "owner_fingerprint_hex", "members"};

// The field values in declaration order (null pointer: absent), from the
// object form or the positional array form.
template <size_t N>
std::optional<std::array<const Value*, N>> fields_of(const Value& v, const std::array<std::string_view, N>& names) {
  std::array<const Value*, N> out{};
  if (v.is_array()) {
    // The positional form has no way to leave out a field: for members that means exactly 12
    // elements, with null in the optional places.
    if (v.as_array().size() != N) return std::nullopt;
    // The pointers lead into v, so v has to outlive the returned array.
    for (size_t i = 0; i < N; ++i) out[i] = &v.as_array()[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : v.as_object()) {
    // A repeated key fails the whole object, even a key that is not in names. Unknown keys that
    // occur once are ignored.
    if (!seen.insert(key).second) return std::nullopt;
    for (size_t i = 0; i < N; ++i)
      if (names[i] == key) out[i] = &value;
  }
  return out;
}

std::optional<GroupRosterMember> read_member(const Value& v) {
  auto f = fields_of(v, kMemberFields);
  if (!f) return std::nullopt;
  // The other indices, 1, 5, 9 and 11, are the optional ones. This check comes first because the
  // text and read_enum calls below dereference their pointers without a test.
  for (size_t required : {0, 2, 3, 4, 6, 7, 8, 10})
    if ((*f)[required] == nullptr) return std::nullopt;
  GroupRosterMember m;
  auto text = [&](size_t i, std::string& into) {
    auto t = read_text(*(*f)[i]);
    if (!t) return false;
    into = std::move(*t);
    return true;
  };
  // An absent key and a null value both leave the target empty; only a value of another type
  // fails.
  auto optional = [&](size_t i, std::optional<std::string>& into) {
    return (*f)[i] == nullptr || read_optional_text(*(*f)[i], into);
  };
  if (!text(0, m.fingerprint_hex) || !optional(1, m.person_id_hex) || !text(2, m.display_name)) return std::nullopt;
  auto role = read_enum((*(*f)[3]), kRoles);
  auto state = read_enum((*(*f)[4]), kStates);
  auto continuity = read_enum((*(*f)[10]), kContinuities);
  if (!role || !state || !continuity) return std::nullopt;
  m.role = *role;
  m.state = *state;
  m.continuity = *continuity;
  if (!optional(5, m.wrapped_group_key_hex) || !text(6, m.member_kem_ek_hex) || !text(7, m.member_ed_pk_hex) ||
      !text(8, m.member_mldsa_vk_hex) || !optional(9, m.previous_fingerprint_hex) || !optional(11, m.transition_hex))
    return std::nullopt;
  return m;
}

std::optional<GroupRosterPayload> read_payload(const Value& v) {
  auto f = fields_of(v, kPayloadFields);
  if (!f) return std::nullopt;
  // All four payload fields are required, and the dereferences below depend on this loop.
  for (const Value* field : *f)
    if (field == nullptr) return std::nullopt;
  GroupRosterPayload p;
  auto hash = read_text(*(*f)[0]);
  auto epoch = read_u64(*(*f)[1]);
  auto owner = read_text(*(*f)[2]);
  // An empty member list passes here; validate_roster_member is what refuses it.
  if (!hash || !epoch || !owner || !(*f)[3]->is_array()) return std::nullopt;
  p.account_number_hash_hex = std::move(*hash);
  p.group_key_epoch = *epoch;
  p.owner_fingerprint_hex = std::move(*owner);
  // One bad member fails the roster as a whole. Rows are kept in the order of the text, so the
  // order check later sees what was sent.
  for (const Value& element : (*f)[3]->as_array()) {
    auto m = read_member(element);
    if (!m) return std::nullopt;
    p.members.push_back(std::move(*m));
  }
  return p;
}

bool lower_hex_of_length(std::string_view text, size_t digits) { return text.size() == digits && is_lower_hex(text); }

}  // namespace

// Signs with the person's two keys. A failure of either part gives SigningFailure, so a
// half-filled signature is not returned.
Result<HybridSignature, GroupRecordError> hybrid_sign(const PersonKeypair& keypair, ByteView message) {
  auto signed_ = sign_as_person(keypair, message);
  if (!signed_) return std::unexpected(GroupRecordError::SigningFailure);
  HybridSignature sig;
  sig.ed25519 = signed_->ed25519;
  sig.ml_dsa = signed_->ml_dsa;
  return sig;
}

// Same result type from two bare seeds, as used for device keys. Both key pairs are derived anew
// on each call, and both algorithms sign the same message bytes.
Result<HybridSignature, GroupRecordError> hybrid_sign(std::span<const uint8_t, 32> ed25519_seed,
                                                      std::span<const uint8_t, 32> ml_dsa_seed, ByteView message) {
  HybridSignature sig;
  {
    // The inner block ends the life of the expanded Ed25519 secret before the ML-DSA step starts.
    SecretArray<crypto_sign_SECRETKEYBYTES> secret;
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
    crypto_sign_seed_keypair(pub.data(), secret.data(), ed25519_seed.data());
    crypto_sign_detached(sig.ed25519.data(), nullptr, message.data(), message.size(), secret.data());
  }
  const MlDsaKeyPair dsa = ml_dsa_65_keygen(ml_dsa_seed);
  auto ml_dsa = ml_dsa_65_sign_hedged(dsa.secret_key.span(), message);
  // sig already holds the Ed25519 half here, but the error return drops it.
  if (!ml_dsa) return std::unexpected(GroupRecordError::SigningFailure);
  sig.ml_dsa = *ml_dsa;
  return sig;
}

Bytes concat_bytes(ByteView first, ByteView second) {
  Bytes out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// The byte form of one member, which signatures and the comparison in parse_canonical_group_roster
// depend on. Any change to key order, spacing or the treatment of absent fields makes existing
// rosters unreadable.
void write_roster_member_canonical_json(const GroupRosterMember& m, std::string& out) {
  out.push_back('{');
  write_key(out, "fingerprint_hex");
  write_canonical_json_string(out, m.fingerprint_hex);
  // An absent person id leaves the key out, whereas wrapped_group_key_hex and
  // previous_fingerprint_hex are always written, as null if absent. A roster with
  // "person_id_hex":null still parses, but is rewritten without the key and so fails the canonical
  // comparison.
  if (m.person_id_hex) {
    out.push_back(',');
    write_key(out, "person_id_hex");
    write_canonical_json_string(out, *m.person_id_hex);
  }
  out.push_back(',');
  write_key(out, "display_name");
  write_canonical_json_string(out, m.display_name);
  out.push_back(',');
  write_key(out, "role");
  write_canonical_json_string(out, role_text(m.role));
  out.push_back(',');
  write_key(out, "state");
  write_canonical_json_string(out, state_text(m.state));
  out.push_back(',');
  write_key(out, "wrapped_group_key_hex");
  write_optional_text(out, m.wrapped_group_key_hex);
  out.push_back(',');
  write_key(out, "member_kem_ek_hex");
  write_canonical_json_string(out, m.member_kem_ek_hex);
  out.push_back(',');
  write_key(out, "member_ed_pk_hex");
  write_canonical_json_string(out, m.member_ed_pk_hex);
  out.push_back(',');
  write_key(out, "member_mldsa_vk_hex");
  write_canonical_json_string(out, m.member_mldsa_vk_hex);
  out.push_back(',');
  write_key(out, "previous_fingerprint_hex");
  write_optional_text(out, m.previous_fingerprint_hex);
  out.push_back(',');
  write_key(out, "continuity");
  write_canonical_json_string(out, continuity_text(m.continuity));
  // Left out when absent, like person_id_hex.
  if (m.transition_hex) {
    out.push_back(',');
    write_key(out, "transition_hex");
    write_canonical_json_string(out, *m.transition_hex);
  }
  out.push_back('}');
}

// Writes the members in the order given and checks nothing. roster_canonical_bytes sorts and
// validates beforehand.
std::string write_group_roster_canonical_json(const GroupRosterPayload& p) {
  std::string out;
  out.push_back('{');
  write_key(out, "account_number_hash_hex");
  write_canonical_json_string(out, p.account_number_hash_hex);
  out.push_back(',');
  write_key(out, "group_key_epoch");
  write_json_u64(out, p.group_key_epoch);
  out.push_back(',');
  write_key(out, "owner_fingerprint_hex");
  write_canonical_json_string(out, p.owner_fingerprint_hex);
  out.push_back(',');
  write_key(out, "members");
  out.push_back('[');
  for (size_t i = 0; i < p.members.size(); ++i) {
    if (i) out.push_back(',');
    write_roster_member_canonical_json(p.members[i], out);
  }
  out += "]}";
  return out;
}

std::optional<GroupRosterPayload> read_group_roster_payload(std::string_view text) {
  StrictJsonReader reader{text};
  reader.max_depth = 128;
  reader.allow_large_unsigned = true;
  auto value = parse_strict_json_value(reader);
  if (!value) return std::nullopt;
  // Parsing stops after the first value; only the four JSON whitespace characters may follow it.
  for (size_t i = reader.pos; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return std::nullopt;
  return read_payload(*value);
}

// Despite its name this checks a whole roster, with rules inside each row and across rows. Both
// signing and parsing go through it, so a roster this code signs also meets the rules it applies
// on reading.
bool validate_roster_member(const GroupRosterPayload& p) {
  if (p.group_key_epoch == 0) return false;
  if (!lower_hex_of_length(p.account_number_hash_hex, 32) || !lower_hex_of_length(p.owner_fingerprint_hex, 64))
    return false;
  if (p.members.empty()) return false;
  // Points at the preceding row's fingerprint. Demanding strictly ascending order settles two
  // matters at once: the rows have a single valid order, and no fingerprint occurs twice.
  const std::string* previous = nullptr;
  size_t owners = 0;
  for (const auto& m : p.members) {
    if (!lower_hex_of_length(m.fingerprint_hex, 64)) return false;
    if (m.person_id_hex && !lower_hex_of_length(*m.person_id_hex, 32)) return false;
    if (previous && !(*previous < m.fingerprint_hex)) return false;
    previous = &m.fingerprint_hex;
    auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    // The fingerprint is recomputed from the three public keys, so a row cannot pair one person's
    // fingerprint with another's keys.
    if (!keys || hex_lower(ByteView(keys->fingerprint)) != m.fingerprint_hex) return false;
    if (m.role == GroupRosterRole::Member) {
      // A live member needs a wrapped key of the exact length, and a tombstone must have none. A
      // removed member thus cannot keep a usable entry.
      if (m.state == RosterMemberState::Live &&
          (!m.wrapped_group_key_hex || !lower_hex_of_length(*m.wrapped_group_key_hex, kGroupWrapHexDigits)))
        return false;
      if (m.state == RosterMemberState::Tombstone && m.wrapped_group_key_hex) return false;
    } else {
      // The owner row must be live, match the roster's owner fingerprint and carry no wrapped key.
      if (m.state != RosterMemberState::Live || m.fingerprint_hex != p.owner_fingerprint_hex ||
          m.wrapped_group_key_hex)
        return false;
      ++owners;
    }
    // A previous fingerprint and a continuity other than Current go together: either one without
    // the other is refused. The previous fingerprint must also differ from the present one.
    if (m.previous_fingerprint_hex) {
      if (!lower_hex_of_length(*m.previous_fingerprint_hex, 64) || *m.previous_fingerprint_hex == m.fingerprint_hex ||
          m.continuity == RosterContinuity::Current)
        return false;
    } else if (m.continuity != RosterContinuity::Current) {
      return false;
    }
  }
  // A second owner row would have to repeat the owner fingerprint, which the ordering rule
  // excludes; what this catches is a roster with no owner row.
  return owners == 1;
}

std::optional<Bytes> roster_canonical_bytes(const GroupRosterPayload& payload) {
  // Works on a copy, so the caller's roster keeps its order.
  GroupRosterPayload sorted = payload;
  std::stable_sort(sorted.members.begin(), sorted.members.end(),
                   [](const GroupRosterMember& a, const GroupRosterMember& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  // Runs after the sort because it demands ascending order. Two rows with one fingerprint end up
  // side by side and are refused here.
  if (!validate_roster_member(sorted)) return std::nullopt;
  std::string text = write_group_roster_canonical_json(sorted);
  return Bytes(text.begin(), text.end());
}

Result<SignedRecord, GroupRecordError> sign_group_roster_v1(const PersonKeypair& owner,
                                                            const GroupRosterPayload& payload) {
  auto bytes = roster_canonical_bytes(payload);
  if (!bytes) return std::unexpected(GroupRecordError::InvalidRecord);
  SignedRecord record;
  // The signature is made before the bytes are moved into the record; in the other order it would
  // cover an empty payload.
  record.signature = TRY(hybrid_sign(owner, concat_bytes(label_bytes(labels::kSignGroupRosterV1), *bytes)));
  record.payload = std::move(*bytes);
  return record;
}

// Signs with a device's seeds instead of the person key. The label differs from the one in v1,
// which lets verify_group_roster keep the two kinds of signer apart.
Result<SignedRecord, GroupRecordError> sign_group_roster_v2(const DeviceSigningSeeds& device,
                                                            const GroupRosterPayload& payload) {
  auto bytes = roster_canonical_bytes(payload);
  if (!bytes) return std::unexpected(GroupRecordError::InvalidRecord);
  auto signature =
      hybrid_sign(device.ed25519_seed, device.ml_dsa_seed, concat_bytes(label_bytes(labels::kSignGroupRosterV2), *bytes));
  // A signing failure is reported as InvalidRecord here, while v1 hands on the SigningFailure of
  // hybrid_sign.
  if (!signature) return std::unexpected(GroupRecordError::InvalidRecord);
  SignedRecord record;
  record.signature = *signature;
  record.payload = std::move(*bytes);
  return record;
}

// Adds the person id to the live owner row with the given fingerprint. An id already present is
// left alone, even if it differs. The result tells whether anything changed; if so the canonical
// bytes have changed as well, and an earlier signature no longer fits them.
bool fill_owner_person_id(GroupRosterPayload& payload, std::string_view fingerprint_hex,
                          std::span<const uint8_t, 16> person_id) {
  const std::string id = hex_lower(ByteView(person_id.data(), person_id.size()));
  bool changed = false;
  for (auto& m : payload.members) {
    if (m.role != GroupRosterRole::Owner || m.state != RosterMemberState::Live || m.person_id_hex ||
        m.fingerprint_hex != fingerprint_hex)
      continue;
    m.person_id_hex = id;
    changed = true;
  }
  return changed;
}

std::optional<std::array<uint8_t, kRetirementStatementSize>> encode_retirement_statement(
    uint64_t retired, uint64_t replacement, RetirementIdKind kind, std::span<const uint8_t, 16> id) {
  // The replacement must be the direct successor. UINT64_MAX needs its own test because adding 1
  // wraps to 0, and a replacement of 0 would then seem right.
  if (retired == 0 || retired == UINT64_MAX || replacement != retired + 1) return std::nullopt;
  std::array<uint8_t, kRetirementStatementSize> out{};
  // Both epochs are written big-endian: i = 0 shifts by 56 and i = 7 by 0. Epoch 5 fills bytes 0
  // to 7 as seven zeros and a 5, and bytes 8 to 15 end in 6.
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(retired >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(replacement >> (56 - 8 * i));
  }
  // The kind byte keeps statements apart when an account hash and a vault id hold the same 16
  // bytes.
  out[16] = static_cast<uint8_t>(kind);
  std::copy(id.begin(), id.end(), out.begin() + 17);
  return out;
}

// Signs the bytes as given; the epoch rules are those of encode_retirement_statement, which should
// have produced them.
Result<SignedRecord, GroupRecordError> sign_retirement_statement(
    const PersonKeypair& owner, std::span<const uint8_t, kRetirementStatementSize> statement) {
  SignedRecord record;
  record.payload.assign(statement.begin(), statement.end());
  record.signature =
      TRY(hybrid_sign(owner, concat_bytes(label_bytes(labels::kSignGroupRetirementV1), record.payload)));
  return record;
}

// Parses, validates, then writes the roster again and compares. The array form, the {"owner":
// null} spelling, unknown keys and extra spaces get through the reader but fail the comparison.
// Rows out of order fail in validation, since nothing is sorted on this path.
std::optional<GroupRosterPayload> parse_canonical_group_roster(ByteView payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto p = read_group_roster_payload(text);
  if (!p || !validate_roster_member(*p)) return std::nullopt;
  if (write_group_roster_canonical_json(*p) != text) return std::nullopt;
  return p;
}

Result<GroupRosterPayload, GroupRecordError> verify_group_roster(const RosterOwnerTrust& trust,
                                                                 const SignedRecord& record,
                                                                 std::span<const uint8_t, 16> account_hash) {
  const auto invalid = std::unexpected(GroupRecordError::InvalidRecord);
  // The owner's person key is tried first, with the v1 label.
  bool valid = verify_person_signature(
                   trust.owner, concat_bytes(label_bytes(labels::kSignGroupRosterV1), record.payload), record.signature)
                   .has_value();
  if (!valid) {
    // A device signature counts only over the v2 label, so a signature made under one label is not
    // accepted under the other. The first matching device key ends the search; with an empty list
    // the roster is refused.
    Bytes message = concat_bytes(label_bytes(labels::kSignGroupRosterV2), record.payload);
    for (const auto& device : trust.device_keys)
      if ((valid = verify_hybrid_signature(device, message, record.signature))) break;
  }
  if (!valid) return invalid;
  // The payload is parsed only once a signature has held.
  auto payload = parse_canonical_group_roster(record.payload);
  if (!payload) return invalid;
  // A valid signature is not enough. A device-signed roster must still name the trusted owner, and
  // the account hash stops a genuine roster of another account from being used here.
  if (payload->owner_fingerprint_hex != hex_lower(ByteView(trust.owner.fingerprint))) return invalid;
  if (payload->account_number_hash_hex != hex_lower(ByteView(account_hash))) return invalid;
  return std::move(*payload);
}

// Layout: payload length as four big-endian bytes, payload, Ed25519 signature, ML-DSA signature.
// The signatures have fixed sizes and need no length of their own.
std::optional<Bytes> encode_signed_envelope(const SignedRecord& record) {
  const size_t n = record.payload.size();
  // An empty payload is refused on both sides. The upper limit is tested before the length is
  // narrowed to 32 bits.
  if (n < 1 || n > kSignedEnvelopeMaxPayload) return std::nullopt;
  Bytes out;
  out.reserve(n + kSignedEnvelopeOverhead);
  detail::append_u32be(out, static_cast<uint32_t>(n));
  detail::append(out, record.payload);
  detail::append(out, ByteView(record.signature.ed25519));
  detail::append(out, ByteView(record.signature.ml_dsa));
  return out;
}

std::optional<SignedRecord> parse_group_roster_record(ByteView bytes) {
  // The lower bound makes the four-byte read below valid.
  if (bytes.size() < kSignedEnvelopeOverhead || bytes.size() > kSignedEnvelopeMaxBytes) return std::nullopt;
  const uint32_t n = detail::read_u32be(bytes.data());
  // The length must account for each byte, so trailing data and truncation both fail. n is widened
  // before the addition so that it is not summed in 32 bits. This equality is also what keeps the
  // copies below within bytes.
  if (n == 0 || size_t(n) + kSignedEnvelopeOverhead != bytes.size()) return std::nullopt;
  SignedRecord record;
  record.payload.assign(bytes.begin() + 4, bytes.begin() + 4 + n);
  std::memcpy(record.signature.ed25519.data(), bytes.data() + 4 + n, kEd25519SignatureSize);
  std::memcpy(record.signature.ml_dsa.data(), bytes.data() + 4 + n + kEd25519SignatureSize, kMlDsaSignatureSize);
  return record;
}

// Associated data: prefix, a byte 2, the length-prefixed label, the id and the epoch. It is not
// stored in the blob, so sealing and opening must be given the same id and epoch.
std::array<uint8_t, labels::kGroupRosterAadBytes> group_roster_aad(std::span<const uint8_t, 16> id, uint64_t epoch) {
  Bytes aad;
  detail::append(aad, labels::kAadPrefixV2);
  aad.push_back(2);
  detail::append_u16_prefixed(aad, labels::kAadGroupRoster);
  detail::append(aad, ByteView(id));
  detail::append_u64be(aad, epoch);
  std::array<uint8_t, labels::kGroupRosterAadBytes> out{};
  // The size depends on label constants defined elsewhere. A mismatch is a mistake in the program,
  // not bad input, and is caught before the copy into the fixed array.
  if (aad.size() != out.size()) detail::programming_error("group roster associated data is 54 bytes");
  std::copy(aad.begin(), aad.end(), out.begin());
  return out;
}

std::optional<Bytes> seal_group_roster_blob(std::span<const uint8_t, 32> group_key, std::span<const uint8_t, 16> id,
                                            uint64_t epoch, std::span<const uint8_t, 24> nonce,
                                            const SignedRecord& record) {
  // Encoding comes first, so a record with an empty or oversized payload fails before any key is
  // derived.
  auto envelope = encode_signed_envelope(record);
  if (!envelope) return std::nullopt;
  // The roster gets a subkey of its own instead of using the group key directly. It is the same
  // for each roster under one group key, so callers must not repeat a nonce with that key.
  Key32 subkey = derive_subkey_v2_named(group_key, labels::kSubkeyGroupRoster);
  auto aad = group_roster_aad(id, epoch);
  auto sealed = aead_seal(subkey.span(), nonce, *envelope, ByteView(aad));
  if (!sealed) return std::nullopt;
  // The nonce goes in front of the ciphertext in clear, and open_group_roster takes it from there.
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<SignedRecord> open_group_roster(std::span<const uint8_t, 32> group_key, std::span<const uint8_t, 16> id,
                                              uint64_t epoch, ByteView sealed) {
  // Needed before first<24>(), which requires that many bytes to be present.
  if (sealed.size() < kSealedGroupRosterMinBytes) return std::nullopt;
  Key32 subkey = derive_subkey_v2_named(group_key, labels::kSubkeyGroupRoster);
  auto aad = group_roster_aad(id, epoch);
  // A wrong group key, id or epoch fails here in the same way as altered bytes, and the caller
  // sees the same empty result.
  auto plain = aead_open(subkey.span(), sealed.first<24>(), sealed.subspan(24), ByteView(aad));
  if (!plain) return std::nullopt;
  // The record comes back with its signature unchecked. Anyone holding the group key can seal such
  // a blob, so pass the result to verify_group_roster before using it.
  return parse_group_roster_record(plain->view());
}

Result<PersonWrap, GroupRecordError> wrap_key_for_person(const PersonPublicKeys& recipient,
                                                         std::span<const uint8_t, 32> key,
                                                         std::span<const uint8_t, 16> id) {
  // The id is passed on as the account hash of the wrap.
  auto wrap = wrap_items_key_for_person(recipient, key, AccountHash::from(id));
  if (wrap) return std::move(*wrap);
  // Only EnvelopeFailed counts as a crypto failure; other errors are put down to the recipient's
  // key.
  return std::unexpected(wrap.error() == PersonCryptoError::EnvelopeFailed ? GroupRecordError::CryptoFailure
                                                                           : GroupRecordError::InvalidRecipientKey);
}

std::string encode_group_package(const PersonWrap& wrap) {
  Bytes bytes = encode_person_wrap(wrap);
  std::string text = hex_lower(bytes);
  // Wipes the binary encoding once its hex text exists; the text itself goes to the caller.
  secure_wipe(bytes.data(), bytes.size());
  return text;
}

// ---- Membership roster (roster extension) -----------------------------------

namespace {

// As with kMemberFields, read_entry uses the positions. The first six must stay in the order of
// its texts array.
constexpr std::array<std::string_view, 12> kEntryFields = {
    "fingerprint_hex",     "display_name", "wrapped_items_key_hex",    "member_kem_ek_hex",
    "member_ed_pk_hex",    "member_mldsa_vk_hex", "version",           "deleted",
    "role",                "previous_fingerprint_hex", "transition_hex", "joined_at"};

std::optional<RosterMemberEntry> read_entry(const Value& v) {
  auto f = fields_of(v, kEntryFields);
  if (!f) return std::nullopt;
  // Indices 7 to 10 (deleted, role, previous fingerprint, transition) may be missing.
  for (size_t required : {0, 1, 2, 3, 4, 5, 6, 11})
    if ((*f)[required] == nullptr) return std::nullopt;
  RosterMemberEntry e;
  std::string* texts[] = {&e.fingerprint_hex,   &e.display_name,     &e.wrapped_items_key_hex,
                          &e.member_kem_ek_hex, &e.member_ed_pk_hex, &e.member_mldsa_vk_hex};
  for (size_t i = 0; i < 6; ++i) {
    auto t = read_text(*(*f)[i]);
    if (!t) return std::nullopt;
    *texts[i] = std::move(*t);
  }
  auto version = read_u64(*(*f)[6]);
  auto joined = read_u64(*(*f)[11]);
  if (!version || !joined) return std::nullopt;
  e.version = *version;
  e.joined_at = *joined;
  // A missing flag keeps the struct's default, but an explicit null is refused because it is no
  // bool. The role below behaves alike, whereas the two optional texts after it do accept null.
  if (const Value* d = (*f)[7]) {
    if (!d->is_bool()) return std::nullopt;
    e.deleted = d->as_bool();
  }
  if (const Value* r = (*f)[8]) {
    auto role = read_enum(*r, kRoles);
    if (!role) return std::nullopt;
    e.role = *role;
  }
  if ((*f)[9] && !read_optional_text(*(*f)[9], e.previous_fingerprint_hex)) return std::nullopt;
  if ((*f)[10] && !read_optional_text(*(*f)[10], e.transition_hex)) return std::nullopt;
  return e;
}

// The map key has to repeat the entry's own fingerprint. The key lengths are in hex digits, so
// 2368, 64 and 3904 mean 1184, 32 and 1952 bytes. The wrapped items key only has to be non-empty.
bool entry_well_formed(const std::string& key, const RosterMemberEntry& e) {
  return key == e.fingerprint_hex && lower_hex_of_length(key, 64) && !e.wrapped_items_key_hex.empty() &&
         lower_hex_of_length(e.member_kem_ek_hex, 2368) && lower_hex_of_length(e.member_ed_pk_hex, 64) &&
         lower_hex_of_length(e.member_mldsa_vk_hex, 3904);
}

// Absent orders below present, then by bytes.
int compare_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // When just one side is present, that side is the greater.
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  return a->compare(*b) < 0 ? -1 : a->compare(*b) > 0 ? 1 : 0;
}

// Above zero when a is the greater row of equal versions.
int compare_rows(const RosterMemberEntry& a, const RosterMemberEntry& b) {
  // At equal versions a deleted row beats a live one, so a merge does not bring back an entry
  // deleted at that version.
  if (a.deleted != b.deleted) return a.deleted ? 1 : -1;
  // The order of these fields decides which difference counts first. Devices that merge the same
  // rows must use the same order, or they would settle on different winners.
  const std::string RosterMemberEntry::* texts[] = {
      &RosterMemberEntry::display_name,     &RosterMemberEntry::wrapped_items_key_hex,
      &RosterMemberEntry::member_kem_ek_hex, &RosterMemberEntry::member_ed_pk_hex,
      &RosterMemberEntry::member_mldsa_vk_hex};
  for (auto field : texts)
    if (int c = (a.*field).compare(b.*field); c != 0) return c < 0 ? -1 : 1;
  // The later joined_at is the greater.
  if (a.joined_at != b.joined_at) return a.joined_at < b.joined_at ? -1 : 1;
  if (int c = compare_optional(a.previous_fingerprint_hex, b.previous_fingerprint_hex); c != 0) return c;
  if (int c = compare_optional(a.transition_hex, b.transition_hex); c != 0) return c;
  // owner orders below member
  if (a.role != b.role) return a.role == GroupRosterRole::Owner ? -1 : 1;
  // Zero means no compared field differs. Version and fingerprint are not looked at: the caller
  // compares versions first and looks rows up by key.
  return 0;
}

}  // namespace

std::optional<RosterExtension> parse_roster_extension(ByteView plaintext) {
  std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  StrictJsonReader reader{text};
  reader.max_depth = 128;
  reader.allow_large_unsigned = true;
  auto value = parse_strict_json_value(reader);
  if (!value || !value->is_object()) return std::nullopt;
  for (size_t i = reader.pos; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return std::nullopt;
  RosterExtension out;
  for (const auto& [key, entry_value] : value->as_object()) {
    auto entry = read_entry(entry_value);
    if (!entry) return std::nullopt;
    // If the object repeats a key, the last entry wins, though the earlier ones must still parse.
    // Inside an entry, by contrast, fields_of refuses repeated keys.
    out.insert_or_assign(key, std::move(*entry));
  }
  // Runs over the finished map, so an entry replaced by a later one is not checked for form.
  for (const auto& [key, entry] : out)
    if (!entry_well_formed(key, entry)) return std::nullopt;
  return out;
}

// deleted is written only when true, role only for the owner and the two optional texts only when
// present. Reading the output back leaves those fields at their defaults, so equal entries give
// equal bytes.
void write_roster_member_entry_json(const RosterMemberEntry& e, std::string& out) {
  out.push_back('{');
  write_key(out, "fingerprint_hex");
  write_canonical_json_string(out, e.fingerprint_hex);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"display_name", &e.display_name},         {"wrapped_items_key_hex", &e.wrapped_items_key_hex},
      {"member_kem_ek_hex", &e.member_kem_ek_hex}, {"member_ed_pk_hex", &e.member_ed_pk_hex},
      {"member_mldsa_vk_hex", &e.member_mldsa_vk_hex}};
  for (const auto& [name, value] : texts) {
    out.push_back(',');
    write_key(out, name);
    write_canonical_json_string(out, *value);
  }
  out.push_back(',');
  write_key(out, "version");
  write_json_u64(out, e.version);
  if (e.deleted) {
    out.push_back(',');
    write_key(out, "deleted");
    out += "true";
  }
  if (e.role == GroupRosterRole::Owner) {
    out.push_back(',');
    write_key(out, "role");
    write_canonical_json_string(out, "owner");
  }
  if (e.previous_fingerprint_hex) {
    out.push_back(',');
    write_key(out, "previous_fingerprint_hex");
    write_canonical_json_string(out, *e.previous_fingerprint_hex);
  }
  if (e.transition_hex) {
    out.push_back(',');
    write_key(out, "transition_hex");
    write_canonical_json_string(out, *e.transition_hex);
  }
  out.push_back(',');
  write_key(out, "joined_at");
  write_json_u64(out, e.joined_at);
  out.push_back('}');
}

// An empty roster gives "{}", which is still a plaintext that seal_membership_roster_blob accepts.
Bytes roster_canonical_json(const RosterExtension& roster) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, entry] : roster) {  // std::map: ascending byte order
    if (!first) out.push_back(',');
    first = false;
    write_key(out, key);
    write_roster_member_entry_json(entry, out);
  }
  out.push_back('}');
  return Bytes(out.begin(), out.end());
}

// Keeps entries found on either side and settles shared keys row by row: the higher version wins,
// then the greater row by compare_rows. A live row at version 4 beats a deleted one at 3, but at 3
// against 3 the deleted row wins.
RosterExtension merge_roster_entries(const RosterExtension& a, const RosterExtension& b) {
  RosterExtension out = a;
  for (const auto& [key, theirs] : b) {
    auto mine = out.find(key);
    if (mine == out.end()) {
      out.emplace(key, theirs);
      continue;
    }
    const RosterMemberEntry& ours = mine->second;
    const bool take_theirs =
        theirs.version > ours.version || (theirs.version == ours.version && compare_rows(theirs, ours) > 0);
    // Equal rows keep ours. Since the choice rests on the rows' contents and not on their side,
    // merging a into b picks the same winners as b into a.
    if (take_theirs) mine->second = theirs;
  }
  return out;
}

std::array<uint8_t, kMembershipRosterAadSize> membership_roster_aad(std::span<const uint8_t, 16> vault_id) {
  // The same pattern as group_roster_aad, but without an epoch and written straight into the fixed
  // array. The parts must add up to kMembershipRosterAadSize.
  std::array<uint8_t, kMembershipRosterAadSize> aad{};
  auto it = std::copy(labels::kAadPrefixV2.begin(), labels::kAadPrefixV2.end(), aad.begin());
  *it++ = 2;
  *it++ = 0;
  *it++ = static_cast<uint8_t>(labels::kAadMembershipRoster.size());
  // The label's length went in as two bytes with the upper one fixed at 0, so the label has to
  // stay under 256 bytes.
  it = std::copy(labels::kAadMembershipRoster.begin(), labels::kAadMembershipRoster.end(), it);
  std::copy(vault_id.begin(), vault_id.end(), it);
  return aad;
}

Result<Bytes, ProtocolError> seal_membership_roster_blob(std::span<const uint8_t, 32> root_key, ByteView plaintext,
                                                         std::span<const uint8_t, 16> vault_id,
                                                         std::span<const uint8_t, 24> nonce) {
  // Both limits are tested before a key is derived; an empty plaintext is refused although the
  // cipher could seal one.
  if (plaintext.empty() || plaintext.size() > kMembershipRosterMaxPlaintext)
    return std::unexpected(ProtocolError::InvalidVaultMeta);
  const Key32 key = derive_subkey_v2(root_key, SubkeyLabel::Membership);
  // The result does not contain the nonce, unlike seal_group_roster_blob. The caller has to keep
  // it next to the ciphertext and must not use it twice with the same root key.
  auto sealed = aead_seal(key.span(), nonce, plaintext, membership_roster_aad(vault_id));
  if (!sealed) return std::unexpected(ProtocolError::AeadFailure);
  return std::move(*sealed);
}

Result<SecretBytes, ProtocolError> open_membership_roster_blob(std::span<const uint8_t, 32> root_key,
                                                               ByteView ciphertext, std::span<const uint8_t, 24> nonce,
                                                               std::span<const uint8_t, 16> vault_id) {
  const Key32 key = derive_subkey_v2(root_key, SubkeyLabel::Membership);
  // The vault id must be the one used in sealing, or authentication fails. The plaintext is
  // returned unparsed; parse_roster_extension is the next step.
  auto opened = aead_open(key.span(), nonce, ciphertext, membership_roster_aad(vault_id));
  if (!opened) return std::unexpected(ProtocolError::AeadFailure);
  return std::move(*opened);
}

}  // namespace zuvo
