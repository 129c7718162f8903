// Member names of a shared vault: one signed row per person, the map of
// rows and the sealed file "vault.member-names" that carries it.
//
// Row message: label (20) | person id (16) | version u64be | tombstone (1) | name.
// Row JSON, compact, in this order:
//   {"name":"...","version":N,"tombstone":B,"signature_hex":"<6746 hex>"}
// Map JSON: {"<32 hex person id>":row,...} in ascending key order.
//
// Sealed file: "ZUO5" | 1 | kind 1 | nonce (24) | u32be ciphertext length |
// ciphertext (plaintext + 32). Associated data (54): form-2 prefix (10) | 2 |
// u16be 17 | kind label (17) | vault id (16) | group key epoch u64be (8).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/device_binding_blob.h"
#include "protocol/hybrid_signature.h"
#include "protocol/person_key.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {

inline constexpr std::string_view kMemberNamesMagic = "ZUO5";
inline constexpr size_t kMemberNameMaxBytes = 64;
inline constexpr size_t kMemberNamesAadSize = 54;
inline constexpr uint64_t kMemberNamesPlaintextCap = 4'194'304;

using PersonId16 = std::array<uint8_t, 16>;

struct MemberNameEntry {
  std::string name;
  uint64_t version = 0;
  bool tombstone = false;
  std::string signature_hex;
  bool operator==(const MemberNameEntry&) const = default;
};

// Keyed by the person id as 32 lowercase hex digits, in byte order.
using MemberNameMap = std::map<std::string, MemberNameEntry>;

struct MemberNamesContext {
  Key32 key;
  AccountHash vault_id;
  uint64_t epoch = 0;
};
MemberNamesContext member_names_context(std::span<const uint8_t, 32> group_key, const AccountHash& vault_id,
                                        uint64_t epoch);

void write_member_name_entry_canonical_json(std::string& out, const MemberNameEntry& entry);
void write_member_names_map_canonical_json(std::string& out, const MemberNameMap& map);
// Every row checked first (Malformed), then the map written.
Result<std::string, GroupBlobError> write_member_names_canonical_json(const MemberNameMap& map);
// Malformed or NotCanonical; only the exact canonical text is accepted.
Result<MemberNameMap, GroupBlobError> parse_member_names_map(std::string_view plaintext);

std::array<uint8_t, kMemberNamesAadSize> member_names_aad(const AccountHash& vault_id, uint64_t epoch);
Result<Bytes, GroupBlobError> seal_member_names_blob(std::span<const uint8_t, 32> key, const AccountHash& vault_id,
                                                     uint64_t epoch, const MemberNameMap& map);
// Bytes after the declared ciphertext are not read.
Result<MemberNameMap, GroupBlobError> open_member_names_blob(std::span<const uint8_t, 32> key,
                                                             const AccountHash& vault_id, uint64_t epoch,
                                                             ByteView sealed);

Bytes member_name_message(const PersonId16& person_id, uint64_t version, bool tombstone, std::string_view name);
std::optional<HybridSignature> decode_member_name_signature(std::string_view signature_hex);
Result<MemberNameEntry, GroupBlobError> sign_member_name_entry(const PersonKeypair& signer, const PersonId16& person_id,
                                                               uint64_t version, bool tombstone, std::string name);
bool verify_member_name_entry(const PersonPublicKeys& keys, const PersonId16& person_id, const MemberNameEntry& entry);
bool verify_member_name_tombstone(const PersonPublicKeys& keys, const PersonId16& person_id,
                                  const MemberNameEntry& entry);

// The greater row of each person (version, tombstone, name, signature);
// no signature is looked at.
MemberNameMap union_member_name_maps(const MemberNameMap& base, const MemberNameMap& other);
MemberNameMap live_member_name_rows(const MemberNameMap& map);

}  // namespace zuvo
