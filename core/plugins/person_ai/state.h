// A person's own data in a shared vault: the record `PersonAiState` sealed
// in the person profile (protocol/person_profile_blob.h), of which a member
// device also reads the owner code the person pinned for the vault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zuvo::person_ai
