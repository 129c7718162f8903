// The "ai_" members of the preferences document.
#include "protocol/prefs_ai.h"

#include "protocol/prefs.h"

namespace zuvo {
namespace {

// Takes text that is already in NFC and hands it to the string writer as it stands. The closing
// comma needs no test, because "screen_capture_protection" is in every document and sorts after
// these keys.
void write_text_member(JsonBuffer& out, std::string_view key, std::string_view normal) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  write_canonical_json_string(out, normal);
  out.push_back(',');
}

// Tests presence, not content: an optional holding an empty text is still written, and nullopt
// leaves the key out.
void write_optional_text(JsonBuffer& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) write_text_member(out, key, normalize_nfc(*text));
}

// The token of `key` at the cursor: its value's offset, else nullopt.
std::optional<size_t> anchored(std::string_view inner, size_t cursor, std::string_view key) {
  // The cursor may equal inner.size(), where nothing matches, but must not pass it, since substr
  // would throw.
  const std::string token = key_token(key);
  if (inner.substr(cursor).starts_with(token)) return cursor + token.size();
  return std::nullopt;
}

}  // namespace

// The order here must stay that of read_ai_members, whose cursor moves forward and does not look
// back for a key.
void write_ai_members_canonical_json(JsonBuffer& out, const Prefs& p) {
  if (p.ai_enabled) out.append("\"ai_enabled\":true,");
  if (!p.ai_excluded_folders.empty()) {
    out.append("\"ai_excluded_folders\":");
    write_string_set_canonical_json(out, p.ai_excluded_folders);
    out.push_back(',');
  }
  write_optional_text(out, "ai_provider", p.ai_provider);
  write_optional_text(out, "ai_provider_consent", p.ai_provider_consent);
  if (p.ai_provider_key) {
    const SecretText normal(normalize_nfc(*p.ai_provider_key));
    write_text_member(out, "ai_provider_key", normal);
  }
  write_optional_text(out, "ai_provider_model", p.ai_provider_model);
}

PrefsResult<MemberRead<AiMembers>> read_ai_members(std::string_view inner, size_t cursor) {
  const auto fail = std::unexpected(PrefsParseError::Decode);
  MemberRead<AiMembers> out{{}, cursor};
  // After a present member a "," must follow; the cursor moves past it.
  const auto after_value = [&](size_t end) -> bool {
    // A value that ends at offset 30 needs its comma there, and the cursor becomes 31. As end is
    // below inner.size(), the new cursor stays a valid substr start.
    if (end >= inner.size() || inner[end] != ',') return false;
    out.cursor = end + 1;
    return true;
  };
  if (auto at = anchored(inner, out.cursor, "ai_enabled")) {
    auto b = parse_prefs_bool(inner.substr(*at));
    if (!b || !after_value(*at + b->consumed)) return fail;
    out.value.ai_enabled = b->value;
  }
  if (auto at = anchored(inner, out.cursor, "ai_excluded_folders")) {
    auto l = parse_prefs_string_list(inner.substr(*at));
    if (!l || !after_value(*at + l->consumed)) return fail;
    out.value.ai_excluded_folders = std::move(l->value);
  }
  // The key (no field here) is read into its self-wiping text.
  const std::pair<std::string_view, std::optional<std::string> AiMembers::*> texts[] = {
      {"ai_provider", &AiMembers::ai_provider},
      {"ai_provider_consent", &AiMembers::ai_provider_consent},
      {"ai_provider_key", nullptr},
      {"ai_provider_model", &AiMembers::ai_provider_model},
  };
  // The table order is the document order. An absent key leaves the cursor where it is for the
  // next entry to try.
  for (const auto& [key, field] : texts) {
    if (auto at = anchored(inner, out.cursor, key)) {
      auto s = parse_prefs_string(inner.substr(*at));
      if (!s) return fail;
      // A null field marks the key's entry. Moving the text out leaves s->consumed intact for the
      // comma check below.
      if (!field) out.value.ai_provider_key.emplace(std::move(s->value));
      if (!after_value(*at + s->consumed)) return fail;
      if (field) out.value.*field = std::move(s->value);
    }
  }
  return out;
}

}  // namespace zuvo
