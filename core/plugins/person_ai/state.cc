// The person profile record.
#include "core/plugins/person_ai/state.h"

#include <set>

#include "protocol/json_reader.h"

namespace zuvo::person_ai {
namespace {

bool hex_text(std::string_view s) {
  if (s.size() % 2) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A text, or null for none.
bool optional_text(JsonReader& r, std::optional<std::string>& out) {
  if (r.next_is_null()) {
    out.reset();
    return r.read_null().has_value();
  }
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool read_files(JsonReader& r, std::map<std::string, std::string>& out) {
  if (!r.begin_object()) return false;
  for (;;) {
    auto key = r.next_member();
    if (!key) return false;
    if (!*key) return true;
    auto value = r.read_string();
    if (!value || !out.emplace(std::move(**key), std::move(*value)).second) return false;
  }
}

}  // namespace

std::optional<PersonAiState> decode_person_ai_state(std::string_view text) {
  PersonAiState s;
  std::optional<uint64_t> v;
  std::set<std::string> seen;
  JsonReader r(text);
  if (!r.begin_object()) return std::nullopt;
  for (;;) {
    auto key = r.next_member();
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string name = std::move(**key);
    if (!seen.insert(name).second) return std::nullopt;
    bool ok = true;
    if (name == "v") {
      auto n = r.read_u64();
      ok = n.has_value() && *n <= UINT32_MAX;
      if (ok) v = *n;
    } else if (name == "personality_hex") {
      ok = optional_text(r, s.personality_hex);
    } else if (name == "files") {
      ok = read_files(r, s.files);
    } else if (name == "owner_identity_code") {
      ok = optional_text(r, s.owner_identity_code);
    } else {
      ok = r.skip_value().has_value();
    }
    if (!ok) return std::nullopt;
  }
  if (!r.at_end() || v != 1u) return std::nullopt;
  s.v = 1;
  if (s.personality_hex && !hex_text(*s.personality_hex)) return std::nullopt;
  for (const auto& [k, value] : s.files)
    if (!hex_text(value)) return std::nullopt;
  return s;
}

}  // namespace zuvo::person_ai
