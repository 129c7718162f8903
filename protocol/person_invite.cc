// Vault invites: wrap, seal, sign and open.
#include "protocol/person_invite.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

// Builds a signed invite carrying a vault's items key to another person, writes it as JSON, and
// parses the JSON of a claimed invite. create_vault_invite nests two envelopes for the same
// recipient: the items key is wrapped first, its hex goes into the payload text, and that text is
// sealed again and signed. invite_wire_json only formats the finished struct. parse_claimed_invite
// stands apart from these: it checks shape and types and leaves the texts undecoded.
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes only the key and the colon; callers place commas and braces.
void write_member(std::string& out, std::string_view key) {
  write_canonical_json_string(out, key);
  out.push_back(':');
}

// The order is also that of the positional array form, and must match the fields array in
// parse_claimed_invite.
constexpr std::string_view kClaimedMembers[3] = {"token_hex", "vault_account_hash_hex", "payload_b64"};

}  // namespace

std::array<uint8_t, kVaultInviteBlobAadSize> vault_invite_blob_aad() {
  std::array<uint8_t, kVaultInviteBlobAadSize> aad{};
  static_assert(10 + 1 + 2 + labels::kAadVaultInvite.size() == kVaultInviteBlobAadSize);
  std::memcpy(aad.data(), labels::kAadPrefixV2.data(), 10);
  aad[10] = 2;
  aad[11] = 0;
  // Bytes 11 and 12 are the label length as a big-endian u16; the fixed high byte is right only
  // while the label is shorter than 256 bytes.
  aad[12] = static_cast<uint8_t>(labels::kAadVaultInvite.size());
  std::memcpy(aad.data() + 13, labels::kAadVaultInvite.data(), labels::kAadVaultInvite.size());
  return aad;
}

// Members are written by hand in a fixed order, so equal payloads give identical bytes. created_at
// is a JSON number, the others are strings.
std::string invite_payload_json(const InvitePayload& payload) {
  std::string out = "{";
  write_member(out, "owner_fingerprint_hex");
  write_canonical_json_string(out, payload.owner_fingerprint_hex);
  out.push_back(',');
  write_member(out, "member_fingerprint_hex");
  write_canonical_json_string(out, payload.member_fingerprint_hex);
  out.push_back(',');
  write_member(out, "wrapped_items_key_hex");
  write_canonical_json_string(out, payload.wrapped_items_key_hex);
  out.push_back(',');
  write_member(out, "vault_label");
  write_canonical_json_string(out, payload.vault_label);
  out.push_back(',');
  write_member(out, "created_at");
  write_json_u64(out, payload.created_at);
  out.push_back('}');
  return out;
}

Result<VaultInvite, PersonCryptoError> create_vault_invite(const PersonKeypair& owner,
                                                           const PersonPublicKeys& recipient,
                                                           std::span<const uint8_t, 32> items_key,
                                                           const AccountHash& account_hash,
                                                           std::string_view vault_label, uint64_t created_at) {
  InvitePayload payload;
  {
    // The block limits the life of the wrap and its binary encoding; the payload takes only the
    // hex.
    PersonWrap wrapped = TRY(wrap_items_key_for_person(recipient, items_key, account_hash));
    Bytes blob = encode_person_wrap(wrapped);
    payload.wrapped_items_key_hex = hex_lower(blob);
    secure_wipe(blob.data(), blob.size());
    secure_wipe(wrapped.person_wrapped_key.data(), wrapped.person_wrapped_key.size());
  }
  payload.owner_fingerprint_hex = hex_lower(owner.fingerprint());
  payload.member_fingerprint_hex = hex_lower(recipient.fingerprint);
  payload.vault_label = std::string(vault_label);
  payload.created_at = created_at;
  // The text must be made before the fingerprints are moved out of payload further down.
  const std::string text = invite_payload_json(payload);

  const auto aad = vault_invite_blob_aad();
  // Whoever opens the envelope has to pass the same AAD, so its bytes are part of the format.
  PersonWrap envelope = TRY(seal_to_person(
      recipient, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), aad));

  // The signature covers a label and then the envelope parts back to back, without lengths. A
  // verifier has to join them in this order, and the message must be built before
  // person_wrapped_key is moved into the invite.
  Bytes message(labels::kSignVaultInvite.begin(), labels::kSignVaultInvite.end());
  append(message, envelope.kem_ciphertext);
  append(message, envelope.ephemeral_public_key);
  append(message, envelope.person_wrap_nonce);
  append(message, envelope.person_wrapped_key);
  const PersonSignature signature = TRY(sign_as_person(owner, message));

  VaultInvite invite;
  invite.account_number_hash_hex = hex_lower(account_hash.bytes);
  invite.owner_kem_ek_hex = hex_lower(owner.ml_kem_encapsulation_key());
  invite.owner_mldsa_vk_hex = hex_lower(owner.ml_dsa_verifying_key());
  invite.owner_ed25519_pk_hex = hex_lower(owner.ed25519_public_key());
  invite.owner_fingerprint_hex = std::move(payload.owner_fingerprint_hex);
  invite.member_fingerprint_hex = std::move(payload.member_fingerprint_hex);
  invite.signature_mldsa = signature.ml_dsa;
  invite.signature_ed25519 = signature.ed25519;
  invite.nonce = envelope.person_wrap_nonce;
  invite.env_ml_kem_ct = envelope.kem_ciphertext;
  invite.env_ed_ephemeral_pk = envelope.ephemeral_public_key;
  invite.enc_payload = std::move(envelope.person_wrapped_key);
  return invite;
}

std::string invite_wire_json(const VaultInvite& invite) {
  std::vector<std::pair<std::string_view, std::string>> members = {
      {"account_number_hash_hex", invite.account_number_hash_hex},
      {"enc_payload_hex", hex_lower(invite.enc_payload)},
      {"env_ed_ephemeral_pk_hex", hex_lower(invite.env_ed_ephemeral_pk)},
      {"env_ml_kem_ct_hex", hex_lower(invite.env_ml_kem_ct)},
      {"member_fingerprint_hex", invite.member_fingerprint_hex},
      {"nonce_hex", hex_lower(invite.nonce)},
      {"owner_ed25519_pk_hex", invite.owner_ed25519_pk_hex},
      {"owner_fingerprint_hex", invite.owner_fingerprint_hex},
      {"owner_kem_ek_hex", invite.owner_kem_ek_hex},
      {"owner_mldsa_vk_hex", invite.owner_mldsa_vk_hex},
      {"signature_ed25519_hex", hex_lower(invite.signature_ed25519)},
      {"signature_mldsa_hex", hex_lower(invite.signature_mldsa)},
  };
  // The list above is already in byte order; sorting keeps the output canonical if a member is
  // added elsewhere in it.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return json_byte_less(a.first, b.first); });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_member(out, members[i].first);
    write_canonical_json_string(out, members[i].second);
  }
  out.push_back('}');
  return out;
}

Result<ClaimedInvite, ClaimedInviteError> parse_claimed_invite(std::string_view json) {
  // Repeated top-level keys are seen by the callback before the parser
  // keeps only one of them.
  std::multiset<std::string> top_keys;
  // Depth 1 means keys of the outermost object, so a nested token_hex does not count. Returning
  // true keeps every value in the document.
  auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) top_keys.insert(parsed.get<std::string>());
    return true;
  };
  // With exceptions turned off, bad JSON comes back as a discarded value.
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), note_keys, false);
  if (doc.is_discarded()) return std::unexpected(ClaimedInviteError::NotJson);

  ClaimedInvite out;
  std::string* fields[3] = {&out.token_hex, &out.vault_account_hash_hex, &out.payload_b64};
  if (doc.is_array()) {
    // An array needs exactly three elements, while an object may carry further members, which are
    // ignored.
    if (doc.size() != 3) return std::unexpected(ClaimedInviteError::WrongShape);
    for (size_t i = 0; i < 3; ++i) {
      if (!doc[i].is_string()) return std::unexpected(ClaimedInviteError::WrongType);
      *fields[i] = doc[i].get<std::string>();
    }
    return out;
  }
  if (!doc.is_object()) return std::unexpected(ClaimedInviteError::WrongShape);
  for (size_t i = 0; i < 3; ++i) {
    const std::string key(kClaimedMembers[i]);
    // Counting comes before the type check, so {"token_hex":1,"token_hex":"a"} reports
    // RepeatedMember, not WrongType. A count of one also means that doc.at finds the key.
    const size_t count = top_keys.count(key);
    if (count == 0) return std::unexpected(ClaimedInviteError::MissingMember);
    if (count > 1) return std::unexpected(ClaimedInviteError::RepeatedMember);
    const auto& value = doc.at(key);
    if (!value.is_string()) return std::unexpected(ClaimedInviteError::WrongType);
    *fields[i] = value.get<std::string>();
  }
  return out;
}

}  // namespace zuvo
