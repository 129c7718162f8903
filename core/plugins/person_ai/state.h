// A person's own data in a shared vault: the record `PersonAiState` sealed
// in the person profile (protocol/person_profile_blob.h), of which a member
// device also reads the owner code the person pinned for the vault
// (pinned_owner_code, load_member_owner_pin in
// core/plugins/sync/membership/member_vault.h). Here: its codec, the person
// AI file keys and person_ai_state_lock(). Its sync across the person's
// devices is core/plugins/sync/person/person_ai_sync.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/singleton_quiesce.h"
#include "protocol/secure.h"

namespace zuvo::person_ai {

struct PersonAiState {
  uint32_t v = 1;
  std::optional<std::string> personality_hex;
  // Relative file key -> hex of the file's bytes, in byte order of the key.
  std::map<std::string, std::string> files;
  // The owner's person code as this person pinned it.
  std::optional<std::string> owner_identity_code;
  bool operator==(const PersonAiState&) const = default;
};

// One JSON object: `v` required and 1; a repeated member, a value of the
// wrong type, trailing text, or a hex value (`personality_hex`, `files`)
// that is not even-length hex refuse the record. Null reads as absent for
// the optional texts; unknown members are skipped.
std::optional<PersonAiState> decode_person_ai_state(std::string_view text);
// Compact: `v`, then `personality_hex` when present, `files` when not empty
// (keys in byte order), `owner_identity_code` when present. The default
// state is {"v":1}.
std::string encode_person_ai_state(const PersonAiState& state);

// Even length, pairs of hex digits of either case (the empty text is valid).
std::optional<Bytes> person_ai_hex_decode(std::string_view text);

// The files a person's profile carries instead of the vault folder: the
// two catalogs, the two deletion queues and everything under "chats/" and
// "memories/". Byte-exact and case-sensitive.
bool is_person_ai_file(std::string_view key);
// The path relative to the vault folder with forward slashes (whole
// components compared); none outside the folder. The folder itself is "".
std::optional<std::string> person_ai_relative_key(const std::filesystem::path& vault_dir,
                                                  const std::filesystem::path& path);

// The one process-wide lock of every read-modify-write of a person profile
// (the commands that change chats, memory or the personality, and the
// per-cycle profile sync). Never released while a profile write is pending.
AsyncMutex& person_ai_state_lock();

}  // namespace zuvo::person_ai
