// The six "ai_" members of the preferences document. They stand right after
// "active_workspace" and are read anchored: a member counts only when its
// key token stands exactly at the cursor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/canonical_json.h"
#include "protocol/prefs_text.h"
#include "protocol/secure.h"

namespace zuvo {

struct Prefs;

struct AiMembers {
  bool ai_enabled = false;
  std::vector<std::string> ai_excluded_folders;
  std::optional<std::string> ai_provider;
  std::optional<std::string> ai_provider_consent;
  std::optional<SecretText> ai_provider_key;
  std::optional<std::string> ai_provider_model;
  bool operator==(const AiMembers&) const = default;
};

// Appends the members to be written, each followed by ",".
void write_ai_members_canonical_json(JsonBuffer& out, const Prefs& prefs);

// Reads the members standing at the cursor in their order; values as read.
PrefsResult<MemberRead<AiMembers>> read_ai_members(std::string_view inner, size_t cursor);

}  // namespace zuvo
