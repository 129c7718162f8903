// Signed group records and the sealed group roster.
#include "protocol/group_records.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

ByteView label_bytes(std::string_view label) {
  return ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size());
}


const char* role_text(GroupRosterRole r) { return r == GroupRosterRole::Owner ? "owner" : "member"; }
const char* state_text(RosterMemberState s) { return s == RosterMemberState::Live ? "live" : "tombstone"; }
const char* continuity_text(RosterContinuity c) {
  switch (c) {
    case RosterContinuity::Current: return "current";
    case RosterContinuity::Changed: return "changed";
    case RosterContinuity::OwnerConfirmed: return "owner-confirmed";
  }
  return "current";
}

void write_key(std::string& out, std::string_view key) {
  write_canonical_json_string(out, key);
  out.push_back(':');
}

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

std::optional<uint64_t> read_u64(const Value& v) {
  if (!v.is_number() || v.as_number().negative) return std::nullopt;
  return v.as_number().magnitude;
}

// A string holding one of the texts, or {"text": null}.
template <typename E, size_t N>
std::optional<E> read_enum(const Value& v, const std::array<std::pair<std::string_view, E>, N>& table) {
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
    if (v.as_array().size() != N) return std::nullopt;
    for (size_t i = 0; i < N; ++i) out[i] = &v.as_array()[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : v.as_object()) {
    if (!seen.insert(key).second) return std::nullopt;
    for (size_t i = 0; i < N; ++i)
      if (names[i] == key) out[i] = &value;
  }
  return out;
}

std::optional<GroupRosterMember> read_member(const Value& v) {
  auto f = fields_of(v, kMemberFields);
  if (!f) return std::nullopt;
  for (size_t required : {0, 2, 3, 4, 6, 7, 8, 10})
    if ((*f)[required] == nullptr) return std::nullopt;
  GroupRosterMember m;
  auto text = [&](size_t i, std::string& into) {
    auto t = read_text(*(*f)[i]);
    if (!t) return false;
    into = std::move(*t);
    return true;
  };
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
  for (const Value* field : *f)
    if (field == nullptr) return std::nullopt;
  GroupRosterPayload p;
  auto hash = read_text(*(*f)[0]);
  auto epoch = read_u64(*(*f)[1]);
  auto owner = read_text(*(*f)[2]);
  if (!hash || !epoch || !owner || !(*f)[3]->is_array()) return std::nullopt;
  p.account_number_hash_hex = std::move(*hash);
  p.group_key_epoch = *epoch;
  p.owner_fingerprint_hex = std::move(*owner);
  for (const Value& element : (*f)[3]->as_array()) {
    auto m = read_member(element);
    if (!m) return std::nullopt;
    p.members.push_back(std::move(*m));
  }
  return p;
}

bool lower_hex_of_length(std::string_view text, size_t digits) { return text.size() == digits && is_lower_hex(text); }

}  // namespace

Result<HybridSignature, GroupRecordError> hybrid_sign(const PersonKeypair& keypair, ByteView message) {
  auto signed_ = sign_as_person(keypair, message);
  if (!signed_) return std::unexpected(GroupRecordError::SigningFailure);
  HybridSignature sig;
  sig.ed25519 = signed_->ed25519;
  sig.ml_dsa = signed_->ml_dsa;
  return sig;
}

Bytes concat_bytes(ByteView first, ByteView second) {
  Bytes out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

void write_roster_member_canonical_json(const GroupRosterMember& m, std::string& out) {
  out.push_back('{');
  write_key(out, "fingerprint_hex");
  write_canonical_json_string(out, m.fingerprint_hex);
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
  if (m.transition_hex) {
    out.push_back(',');
    write_key(out, "transition_hex");
    write_canonical_json_string(out, *m.transition_hex);
  }
  out.push_back('}');
}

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
  for (size_t i = reader.pos; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return std::nullopt;
  return read_payload(*value);
}

bool validate_roster_member(const GroupRosterPayload& p) {
  if (p.group_key_epoch == 0) return false;
  if (!lower_hex_of_length(p.account_number_hash_hex, 32) || !lower_hex_of_length(p.owner_fingerprint_hex, 64))
    return false;
  if (p.members.empty()) return false;
  const std::string* previous = nullptr;
  size_t owners = 0;
  for (const auto& m : p.members) {
    if (!lower_hex_of_length(m.fingerprint_hex, 64)) return false;
    if (m.person_id_hex && !lower_hex_of_length(*m.person_id_hex, 32)) return false;
    if (previous && !(*previous < m.fingerprint_hex)) return false;
    previous = &m.fingerprint_hex;
    auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    if (!keys || hex_lower(ByteView(keys->fingerprint)) != m.fingerprint_hex) return false;
    if (m.role == GroupRosterRole::Member) {
      if (m.state == RosterMemberState::Live &&
          (!m.wrapped_group_key_hex || !lower_hex_of_length(*m.wrapped_group_key_hex, kGroupWrapHexDigits)))
        return false;
      if (m.state == RosterMemberState::Tombstone && m.wrapped_group_key_hex) return false;
    } else {
      if (m.state != RosterMemberState::Live || m.fingerprint_hex != p.owner_fingerprint_hex ||
          m.wrapped_group_key_hex)
        return false;
      ++owners;
    }
    if (m.previous_fingerprint_hex) {
      if (!lower_hex_of_length(*m.previous_fingerprint_hex, 64) || *m.previous_fingerprint_hex == m.fingerprint_hex ||
          m.continuity == RosterContinuity::Current)
        return false;
    } else if (m.continuity != RosterContinuity::Current) {
      return false;
    }
  }
  return owners == 1;
}

std::optional<Bytes> roster_canonical_bytes(const GroupRosterPayload& payload) {
  GroupRosterPayload sorted = payload;
  std::stable_sort(sorted.members.begin(), sorted.members.end(),
                   [](const GroupRosterMember& a, const GroupRosterMember& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  if (!validate_roster_member(sorted)) return std::nullopt;
  std::string text = write_group_roster_canonical_json(sorted);
  return Bytes(text.begin(), text.end());
}

Result<SignedRecord, GroupRecordError> sign_group_roster_v1(const PersonKeypair& owner,
                                                            const GroupRosterPayload& payload) {
  auto bytes = roster_canonical_bytes(payload);
  if (!bytes) return std::unexpected(GroupRecordError::InvalidRecord);
  SignedRecord record;
  record.signature = TRY(hybrid_sign(owner, concat_bytes(label_bytes(labels::kSignGroupRosterV1), *bytes)));
  record.payload = std::move(*bytes);
  return record;
}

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
  bool valid = verify_person_signature(
                   trust.owner, concat_bytes(label_bytes(labels::kSignGroupRosterV1), record.payload), record.signature)
                   .has_value();
  if (!valid) {
    Bytes message = concat_bytes(label_bytes(labels::kSignGroupRosterV2), record.payload);
    for (const auto& device : trust.device_keys)
      if ((valid = verify_hybrid_signature(device, message, record.signature))) break;
  }
  if (!valid) return invalid;
  auto payload = parse_canonical_group_roster(record.payload);
  if (!payload) return invalid;
  if (payload->owner_fingerprint_hex != hex_lower(ByteView(trust.owner.fingerprint))) return invalid;
  if (payload->account_number_hash_hex != hex_lower(ByteView(account_hash))) return invalid;
  return std::move(*payload);
}

std::optional<Bytes> encode_signed_envelope(const SignedRecord& record) {
  const size_t n = record.payload.size();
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
  if (bytes.size() < kSignedEnvelopeOverhead || bytes.size() > kSignedEnvelopeMaxBytes) return std::nullopt;
  const uint32_t n = detail::read_u32be(bytes.data());
  if (n == 0 || size_t(n) + kSignedEnvelopeOverhead != bytes.size()) return std::nullopt;
  SignedRecord record;
  record.payload.assign(bytes.begin() + 4, bytes.begin() + 4 + n);
  std::memcpy(record.signature.ed25519.data(), bytes.data() + 4 + n, kEd25519SignatureSize);
  std::memcpy(record.signature.ml_dsa.data(), bytes.data() + 4 + n + kEd25519SignatureSize, kMlDsaSignatureSize);
  return record;
}

std::array<uint8_t, kGroupRosterAadSize> group_roster_aad(std::span<const uint8_t, 16> id, uint64_t epoch) {
  Bytes aad;
  detail::append(aad, labels::kAadPrefixV2);
  aad.push_back(2);
  detail::append_u16_prefixed(aad, labels::kAadGroupRoster);
  detail::append(aad, ByteView(id));
  detail::append_u64be(aad, epoch);
  std::array<uint8_t, kGroupRosterAadSize> out{};
  if (aad.size() != out.size()) detail::programming_error("group roster associated data is 54 bytes");
  std::copy(aad.begin(), aad.end(), out.begin());
  return out;
}

std::optional<Bytes> seal_group_roster_blob(std::span<const uint8_t, 32> group_key, std::span<const uint8_t, 16> id,
                                            uint64_t epoch, std::span<const uint8_t, 24> nonce,
                                            const SignedRecord& record) {
  auto envelope = encode_signed_envelope(record);
  if (!envelope) return std::nullopt;
  Key32 subkey = derive_subkey_v2_named(group_key, labels::kSubkeyGroupRoster);
  auto aad = group_roster_aad(id, epoch);
  auto sealed = aead_seal(subkey.span(), nonce, *envelope, ByteView(aad));
  if (!sealed) return std::nullopt;
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<SignedRecord> open_group_roster(std::span<const uint8_t, 32> group_key, std::span<const uint8_t, 16> id,
                                              uint64_t epoch, ByteView sealed) {
  if (sealed.size() < kSealedGroupRosterMinBytes) return std::nullopt;
  Key32 subkey = derive_subkey_v2_named(group_key, labels::kSubkeyGroupRoster);
  auto aad = group_roster_aad(id, epoch);
  auto plain = aead_open(subkey.span(), sealed.first<24>(), sealed.subspan(24), ByteView(aad));
  if (!plain) return std::nullopt;
  return parse_group_roster_record(plain->view());
}

Result<PersonWrap, GroupRecordError> wrap_key_for_person(const PersonPublicKeys& recipient,
                                                         std::span<const uint8_t, 32> key,
                                                         std::span<const uint8_t, 16> id) {
  auto wrap = wrap_items_key_for_person(recipient, key, AccountHash::from(id));
  if (wrap) return std::move(*wrap);
  return std::unexpected(wrap.error() == PersonCryptoError::EnvelopeFailed ? GroupRecordError::CryptoFailure
                                                                           : GroupRecordError::InvalidRecipientKey);
}

std::string encode_group_package(const PersonWrap& wrap) {
  Bytes bytes = encode_person_wrap(wrap);
  std::string text = hex_lower(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return text;
}

}  // namespace zuvo
