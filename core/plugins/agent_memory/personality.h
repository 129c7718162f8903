// The personality document: the agent's standing directives, stored sealed
// as "vault.personality" under the personality key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/secure.h"

namespace zuvo::agent_memory {

struct PersonalityDirective {
  std::string text;
  uint64_t updated_at = 0;
  bool operator==(const PersonalityDirective&) const = default;
};

// {"directives":[{"text":...,"updated_at":...},...]}, compact, in list order.
std::string encode_personality(const std::vector<PersonalityDirective>& directives);
// None when the bytes are not a readable document: a missing or repeated
// key, another type, a negative or non-integer "updated_at", or anything but
// white space after the object. Other keys are ignored.
std::optional<std::vector<PersonalityDirective>> decode_personality(ByteView bytes);

// The personality as a person profile holds it (hex of the document), read
// by the personality commands and the profile sync alike.
using PersonalityView = std::vector<PersonalityDirective>;
struct PersonalityAbsent {
  bool operator==(const PersonalityAbsent&) const = default;
};
struct PersonalityInvalid {
  bool operator==(const PersonalityInvalid&) const = default;
};
using PersonalityRead = std::variant<PersonalityAbsent, PersonalityInvalid, PersonalityView>;
// Absent: no text, odd length or a pair that is not a hex byte. Invalid:
// the bytes are not a personality document.
PersonalityRead decode_personality_hex(const std::optional<std::string>& personality_hex);

}  // namespace zuvo::agent_memory
