// The group-key package and the owner-device attestation.
#include "protocol/group_package.h"

#include <algorithm>

#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

// Reads, writes, signs and opens the package that hands a wrapped group key to one person, and
// builds the full set of records for a key rotation. The readers are lenient about form (object or
// array, unknown keys, spacing), while the writers produce one exact spelling. open_group_package
// joins the two: it checks the signature, parses, writes the result again and demands the same
// bytes. sign_group_package runs the other way, from wrap to payload to signature over label and
// payload. build_rotation_records calls it for each remaining live member and copies the wrapped
// key from the package into the new roster. Errors leave through TRY at the first failure, so no
// partial result is returned.
JsonReadError duplicate(JsonReader& r, std::string_view field) {
  return r.error(JsonReadErrorKind::DuplicateField, "duplicate field `" + std::string(field) + "`");
}
// A missing field is reported as InvalidType, while a repeated one has a kind of its own.
JsonReadError missing(JsonReader& r, std::string_view field) {
  return r.error(JsonReadErrorKind::InvalidType, "missing field `" + std::string(field) + "`");
}
// Called after the last known element of a positional array; one more element is an InvalidLength
// error.
Result<void, JsonReadError> end_array(JsonReader& r) {
  if (TRY(r.has_next_element())) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "trailing elements"));
  return {};
}
// Guards the end of a whole document, so a second value after the first is a syntax error.
Result<void, JsonReadError> only_whitespace_after(JsonReader& r) {
  if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
  return {};
}

Result<std::optional<OwnerDeviceAttestation>, JsonReadError> read_optional_attestation_value(JsonReader& r) {
  // null has to be tested before read_owner_attestation, which expects an array or an object.
  if (r.next_is_null()) {
    TRY_VOID(r.read_null());
    return std::optional<OwnerDeviceAttestation>();
  }
  return std::optional<OwnerDeviceAttestation>(TRY(read_owner_attestation(r)));
}

// Positional form: the values must come in exactly this order, as there are no names to sort them
// by.
Result<GroupPackagePayload, JsonReadError> read_package_array(JsonReader& r) {
  TRY_VOID(r.begin_array());
  GroupPackagePayload p;
  TRY_VOID(r.next_element("account_number_hash_hex"));
  p.account_number_hash_hex = TRY(r.read_string());
  TRY_VOID(r.next_element("group_key_epoch"));
  p.group_key_epoch = TRY(r.read_u64());
  TRY_VOID(r.next_element("recipient_fingerprint_hex"));
  p.recipient_fingerprint_hex = TRY(r.read_string());
  TRY_VOID(r.next_element("wrapped_group_key_hex"));
  p.wrapped_group_key_hex = TRY(r.read_string());
  // The fifth element may be left out, so arrays of four or five values are accepted. A fifth
  // element of null reads the same as none; a sixth is refused by end_array.
  if (TRY(r.has_next_element())) {
    p.owner_device = TRY(read_optional_attestation_value(r));
    TRY_VOID(end_array(r));
  }
  return p;
}

// Members may come in any order. They are gathered in optionals, where an empty one means "not
// seen yet"; that serves both the duplicate check and the check for missing fields.
Result<GroupPackagePayload, JsonReadError> read_package_object(JsonReader& r) {
  TRY_VOID(r.begin_object());
  std::optional<std::string> account, recipient, wrapped;
  std::optional<uint64_t> epoch;
  std::optional<OwnerDeviceAttestation> owner_device;
  // owner_device cannot show by itself that its key was seen, because null leaves it empty.
  // Without this flag, a null followed by an attestation under the same key would pass as a single
  // field.
  bool seen_owner_device = false;
  while (auto key = TRY(r.next_member())) {
    if (*key == "account_number_hash_hex") {
      if (account) return std::unexpected(duplicate(r, *key));
      account = TRY(r.read_string());
    } else if (*key == "group_key_epoch") {
      if (epoch) return std::unexpected(duplicate(r, *key));
      epoch = TRY(r.read_u64());
    } else if (*key == "recipient_fingerprint_hex") {
      if (recipient) return std::unexpected(duplicate(r, *key));
      recipient = TRY(r.read_string());
    } else if (*key == "wrapped_group_key_hex") {
      if (wrapped) return std::unexpected(duplicate(r, *key));
      wrapped = TRY(r.read_string());
    } else if (*key == "owner_device") {
      if (seen_owner_device) return std::unexpected(duplicate(r, *key));
      seen_owner_device = true;
      owner_device = TRY(read_optional_attestation_value(r));
    } else {
      // The value has to be consumed even when the key is unknown, or the next next_member call
      // would start in the middle of it.
      TRY_VOID(r.skip_value());
    }
  }
  // Checked in a fixed order, so the error names the first absent field of this list. owner_device
  // is not among them, being optional.
  if (!account) return std::unexpected(missing(r, "account_number_hash_hex"));
  if (!epoch) return std::unexpected(missing(r, "group_key_epoch"));
  if (!recipient) return std::unexpected(missing(r, "recipient_fingerprint_hex"));
  if (!wrapped) return std::unexpected(missing(r, "wrapped_group_key_hex"));
  return GroupPackagePayload{std::move(*account), *epoch, std::move(*recipient), std::move(*wrapped),
                             std::move(owner_device)};
}

bool lower_hex_of(std::string_view text, size_t digits) { return text.size() == digits && is_lower_hex(text); }

}  // namespace

// Appends to out without clearing it, which lets write_group_package_canonical_json nest the
// result. Key order and the lack of spaces are part of the signed bytes, so a change here would
// make open_group_package refuse packages already issued.
void write_owner_attestation_canonical_json(const OwnerDeviceAttestation& attestation, std::string& out) {
  out += "{\"device_id_hex\":";
  write_canonical_json_string(out, attestation.device_id_hex);
  out += ",\"entry\":";
  write_device_binding_entry_canonical_json(attestation.entry, out);
  out += '}';
}

void write_group_package_canonical_json(const GroupPackagePayload& payload, std::string& out) {
  out += "{\"account_number_hash_hex\":";
  write_canonical_json_string(out, payload.account_number_hash_hex);
  out += ",\"group_key_epoch\":";
  write_json_u64(out, payload.group_key_epoch);
  out += ",\"recipient_fingerprint_hex\":";
  write_canonical_json_string(out, payload.recipient_fingerprint_hex);
  out += ",\"wrapped_group_key_hex\":";
  write_canonical_json_string(out, payload.wrapped_group_key_hex);
  // An absent attestation drops the key altogether. A package that spells it as null therefore
  // parses, but differs from its rewritten form and fails in open_group_package.
  if (payload.owner_device) {
    out += ",\"owner_device\":";
    write_owner_attestation_canonical_json(*payload.owner_device, out);
  }
  out += '}';
}

Result<OwnerDeviceAttestation, JsonReadError> read_owner_attestation(JsonReader& r) {
  // The first character picks the form: '[' is the positional pair, anything else must be an
  // object.
  if (r.peek() == '[') {
    TRY_VOID(r.begin_array());
    OwnerDeviceAttestation a;
    TRY_VOID(r.next_element("device_id_hex"));
    a.device_id_hex = TRY(r.read_string());
    TRY_VOID(r.next_element("entry"));
    a.entry = TRY(read_device_binding_entry(r));
    TRY_VOID(end_array(r));
    return a;
  }
  TRY_VOID(r.begin_object());
  std::optional<std::string> id;
  std::optional<DeviceBindingEntry> entry;
  while (auto key = TRY(r.next_member())) {
    if (*key == "device_id_hex") {
      if (id) return std::unexpected(duplicate(r, *key));
      id = TRY(r.read_string());
    } else if (*key == "entry") {
      if (entry) return std::unexpected(duplicate(r, *key));
      entry = TRY(read_device_binding_entry(r));
    } else {
      TRY_VOID(r.skip_value());
    }
  }
  // Both fields are required here; only the attestation as a whole can be absent, and
  // read_optional_attestation_value deals with that.
  if (!id) return std::unexpected(missing(r, "device_id_hex"));
  if (!entry) return std::unexpected(missing(r, "entry"));
  return OwnerDeviceAttestation{std::move(*id), std::move(*entry)};
}

Result<std::optional<OwnerDeviceAttestation>, JsonReadError> read_optional_owner_attestation(std::string_view text) {
  JsonReader r(text);
  auto value = TRY(read_optional_attestation_value(r));
  TRY_VOID(only_whitespace_after(r));
  return value;
}

Result<GroupPackagePayload, JsonReadError> read_group_package_payload(std::string_view text) {
  JsonReader r(text);
  // Only a leading '[' selects the array reader, so any other wrong start is reported by the
  // object reader.
  auto payload = r.peek() == '[' ? TRY(read_package_array(r)) : TRY(read_package_object(r));
  TRY_VOID(only_whitespace_after(r));
  return payload;
}

Result<GroupPackagePayload, PersonKeyError> open_group_package(const PersonPublicKeys& sender,
                                                               const SignedRecord& package) {
  const auto& label = labels::kSignGroupPackageV1;
  // The signature covers the label followed by the payload, so a signature made over the same
  // payload under another label does not verify.
  Bytes message = concat_bytes(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), package.payload);
  // Nothing in the payload is parsed until its signature holds under the sender's keys.
  TRY_VOID(verify_person_signature(sender, message, package.signature));
  const auto malformed = std::unexpected(PersonKeyError::MalformedRecord);
  std::string_view text(reinterpret_cast<const char*>(package.payload.data()), package.payload.size());
  auto payload = read_group_package_payload(text);
  if (!payload) return malformed;
  std::string canonical;
  write_group_package_canonical_json(*payload, canonical);
  // Byte comparison with the rewritten form refuses what the reader lets through: the array form,
  // unknown keys, other key orders, extra spaces and a null owner_device. One payload thus has one
  // accepted spelling.
  if (canonical != text) return malformed;
  // Well-signed content can still be out of form: epochs start at 1, and sign_group_package
  // refuses 0 too.
  if (payload->group_key_epoch == 0) return malformed;
  // is_lower_hex is paired with an exact digit count, so an empty or shortened field fails.
  if (!lower_hex_of(payload->account_number_hash_hex, 32) || !lower_hex_of(payload->recipient_fingerprint_hex, 64) ||
      !lower_hex_of(payload->wrapped_group_key_hex, kGroupWrapHexDigits))
    return malformed;
  // The attestation has only been parsed at this point; member_device_binding_valid is the check
  // to run before relying on it.
  return std::move(*payload);
}

bool member_device_binding_valid(const OwnerDeviceAttestation& attestation, const PersonPublicKeys& owner) {
  const std::string& id_text = attestation.device_id_hex;
  // The text form is checked before parsing, so that an id spelled with capitals is refused.
  if (id_text.size() != 32 || !is_lower_hex(id_text)) return false;
  auto device_id = parse_hex_id16(id_text);
  if (!device_id) return false;
  // The row needs a device Ed25519 key and must not be a tombstone, whatever its signature says.
  if (!attestation.entry.device_ed_pk || attestation.entry.tombstone) return false;
  // The device id is handed in beside the row, so the check covers this id together with this
  // entry and owner.
  return verify_device_binding_entry(owner, *device_id, attestation.entry);
}

Result<SignedRecord, GroupRecordError> sign_group_package(const PersonKeypair& owner,
                                                          const PersonPublicKeys& recipient,
                                                          std::span<const uint8_t, 32> group_key,
                                                          std::span<const uint8_t, 16> account_hash, uint64_t epoch,
                                                          std::optional<OwnerDeviceAttestation> owner_device) {
  // Refused before any key is wrapped, as open_group_package would turn such a package away.
  if (epoch == 0) return std::unexpected(GroupRecordError::CryptoFailure);
  // An attestation is optional, but one that is given must verify under the same owner who signs
  // the package.
  if (owner_device && !member_device_binding_valid(*owner_device, owner.public_keys()))
    return std::unexpected(GroupRecordError::InvalidRecord);
  // The wrap is made for this recipient and this account hash. The payload repeats both in hex
  // below.
  auto wrap = TRY(wrap_key_for_person(recipient, group_key, account_hash));
  GroupPackagePayload payload;
  payload.account_number_hash_hex = hex_lower(ByteView(account_hash.data(), account_hash.size()));
  payload.group_key_epoch = epoch;
  payload.recipient_fingerprint_hex = hex_lower(ByteView(recipient.fingerprint.data(), recipient.fingerprint.size()));
  payload.wrapped_group_key_hex = encode_group_package(wrap);
  payload.owner_device = std::move(owner_device);
  std::string text;
  write_group_package_canonical_json(payload, text);
  SignedRecord record;
  // These exact bytes are both signed and sent. Serialising again at a later stage would risk a
  // mismatch with the signature.
  record.payload = Bytes(text.begin(), text.end());
  const auto& label = labels::kSignGroupPackageV1;
  record.signature =
      TRY(hybrid_sign(owner, concat_bytes(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                                          record.payload)));
  return record;
}

Result<RotationRecords, GroupRecordError> build_rotation_records(
    const PersonKeypair& owner, const std::optional<DeviceSigningSeeds>& device,
    const std::optional<OwnerDeviceAttestation>& owner_device, const GroupRosterPayload& roster,
    std::string_view removed_fingerprint_hex, std::span<const uint8_t, 32> new_group_key,
    std::span<const uint8_t, 16> account_hash, std::span<const uint8_t, 16> vault_id) {
  const auto invalid = std::unexpected(GroupRecordError::InvalidRecord);
  // Device key and attestation come as a pair: the key signs the roster and the attestation
  // travels in each package.
  if (device.has_value() != owner_device.has_value()) return invalid;
  if (owner_device && !member_device_binding_valid(*owner_device, owner.public_keys())) return invalid;
  // A tombstone does not match, so removing the same member twice gives InvalidRecord.
  auto removed = std::find_if(roster.members.begin(), roster.members.end(), [&](const GroupRosterMember& m) {
    return m.fingerprint_hex == removed_fingerprint_hex && m.state == RosterMemberState::Live;
  });
  if (removed == roster.members.end() || removed->role == GroupRosterRole::Owner) return invalid;
  // Tested before the addition, which would otherwise wrap to epoch 0.
  if (roster.group_key_epoch == UINT64_MAX) return std::unexpected(GroupRecordError::CryptoFailure);
  const uint64_t new_epoch = roster.group_key_epoch + 1;

  RotationRecords out;
  GroupRosterPayload next;
  next.account_number_hash_hex = roster.account_number_hash_hex;
  next.owner_fingerprint_hex = roster.owner_fingerprint_hex;
  next.group_key_epoch = new_epoch;
  for (const auto& m : roster.members) {
    GroupRosterMember copy = m;
    // The test is on the fingerprint alone; the search above has already shown that it belongs to
    // a live member who is not the owner. The row stays in the roster with its key and name.
    if (m.fingerprint_hex == removed_fingerprint_hex) {
      copy.state = RosterMemberState::Tombstone;
      // A tombstone that still held a wrapped key would fail validate_roster_member when the
      // roster is signed.
      copy.wrapped_group_key_hex.reset();
    } else if (m.role != GroupRosterRole::Owner && m.state == RosterMemberState::Live) {
      auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
      if (!keys) return std::unexpected(GroupRecordError::KeyEncoding);
      auto package = TRY(sign_group_package(owner, *keys, new_group_key, account_hash, new_epoch, owner_device));
      std::string_view text(reinterpret_cast<const char*>(package.payload.data()), package.payload.size());
      // The wrapped key is read back from the signed payload rather than wrapped a second time, so
      // roster row and package hold the same text.
      auto payload = read_group_package_payload(text);
      if (!payload) return std::unexpected(GroupRecordError::CryptoFailure);
      copy.wrapped_group_key_hex = payload->wrapped_group_key_hex;
      // Moved only now, because text above is a view into this package's payload.
      out.packages.push_back(std::move(package));
    }
    next.members.push_back(std::move(copy));
  }
  // Both signers sort and validate the roster first, so a source roster that breaks the rules
  // fails here, after the packages were built.
  out.roster = device ? TRY(sign_group_roster_v2(*device, next)) : TRY(sign_group_roster_v1(owner, next));
  const std::pair<RetirementIdKind, std::span<const uint8_t, 16>> ids[] = {
      {RetirementIdKind::AccountHash, account_hash}, {RetirementIdKind::VaultId, vault_id}};
  for (const auto& [kind, id] : ids) {
    // Rotating from epoch 5 gives a statement "5 replaced by 6" for each id. A roster at epoch 0
    // gets this far with new epoch 1, but encode_retirement_statement refuses 0 and the whole
    // rotation ends as InvalidRecord.
    auto statement = encode_retirement_statement(roster.group_key_epoch, new_epoch, kind, id);
    if (!statement) return invalid;
    out.retirements.push_back(TRY(sign_retirement_statement(owner, *statement)));
  }
  out.new_epoch = new_epoch;
  return out;
}

}  // namespace zuvo
