// The person profile record.
#include "core/plugins/person_ai/state.h"

#include <set>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::person_ai {
namespace {

// Converts the person profile record between JSON text and PersonAiState, and maps vault paths to
// the keys of its files map. Decoding is all or nothing: a malformed value, a repeated member or
// text that is not hex discards the whole record. The values stay hex text in the state, and
// person_ai_hex_decode turns them into bytes on demand. Callers that change the record share the
// one process-wide lock at the end.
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
    // emplace refuses a key that is already present, so a repeated file name fails the record
    // instead of one value silently winning.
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
    // Covers unknown names too, since every member passes here before it is told apart.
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
      // An unknown member must still be well-formed JSON, but its value is not kept in the state.
      ok = r.skip_value().has_value();
    }
    if (!ok) return std::nullopt;
  }
  // An empty optional never equals 1, so this one comparison rejects both a missing version and
  // any other number.
  if (!r.at_end() || v != 1u) return std::nullopt;
  s.v = 1;
  if (s.personality_hex && !hex_text(*s.personality_hex)) return std::nullopt;
  for (const auto& [k, value] : s.files)
    if (!hex_text(value)) return std::nullopt;
  return s;
}

std::string encode_person_ai_state(const PersonAiState& state) {
  std::string out = "{\"v\":";
  write_json_u64(out, state.v);
  if (state.personality_hex) {
    out += ",\"personality_hex\":";
    write_canonical_json_string(out, *state.personality_hex);
  }
  // An empty map writes no member at all. The map iterates in key order, so equal states encode to
  // the same text.
  if (!state.files.empty()) {
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [key, value] : state.files) {
      if (!first) out += ',';
      first = false;
      write_canonical_json_string(out, key);
      out += ':';
      write_canonical_json_string(out, value);
    }
    out += '}';
  }
  if (state.owner_identity_code) {
    out += ",\"owner_identity_code\":";
    write_canonical_json_string(out, *state.owner_identity_code);
  }
  out += '}';
  return out;
}

std::optional<Bytes> person_ai_hex_decode(std::string_view text) { return decode_hex_vec(text); }

bool is_person_ai_file(std::string_view key) {
  // Six is the length of "chats/", the shortest text accepted below.
  if (key.size() < 6) return false;
  return key == "vault.chats" || key == "vault.agent-memory" || key == "pending-chats-tombstones" ||
         key == "pending-memory-tombstones" || key.starts_with("chats/") || key.starts_with("memories/");
}

std::optional<std::string> person_ai_relative_key(const std::filesystem::path& vault_dir,
                                                  const std::filesystem::path& path) {
  auto it = path.begin();
  for (const auto& part : vault_dir) {
    if (part.empty()) continue;  // a trailing separator of the folder
    // Compares whole components, so "/a/v2/x" is not under "/a/v". For "/a/v/chats/01" the rest
    // gives "chats/01", and the folder itself gives an empty key, not none.
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string out;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += it->string();
  }
  std::string text = lossy_utf8_per_byte(out);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

AsyncMutex& person_ai_state_lock() {
  static auto* lock = new AsyncMutex();  // lives for the whole process
  return *lock;
}

}  // namespace zuvo::person_ai
